-- Digit sums of 1000!, 2000!, ..., 6000! (2,568 to 20,066 digits), each by peeling off one
-- decimal digit per call: digitsum(n) = n % 10 + digitsum(n / 10), a non-tail recursion as
-- deep as the number is long. Every step divides a big integer by a small one, so the time
-- goes into big-by-small division and remainder and into allocating the quotients (the work
-- is quadratic in the number of digits); the factorials themselves are cheap next to it.
--
-- Lua has no big integers: the limb code of limbs.lua (base 10^7, least significant limb
-- first), with its division by a small number. Its loops stand in for the big-integer
-- runtime of the other languages; the benchmark code below recurses as elsewhere.
--
-- limbs.lua lies beside this file, which may be started from any directory.
local limbs = dofile((arg[0]:match("^(.*/)") or "") .. "limbs.lua")
local big = limbs.big
local iszero = limbs.iszero
local mulsmall = limbs.mulsmall
local divsmall = limbs.divsmall
local modsmall = limbs.modsmall

-- The benchmark proper.
local function fact(n, acc) if n == 0 then return acc else return fact(n - 1, mulsmall(acc, n)) end end
local function digitsum(n)
  if iszero(n) then return 0 end
  return modsmall(n, 10) + digitsum(divsmall(n, 10))
end
local function run(k)
  if k > 6000 then return 0 end
  print("digitsum " .. k .. " " .. digitsum(fact(k, big(1))))
  return run(k + 1000)
end
run(1000)
