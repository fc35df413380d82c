-- Digit sums of 1000!, 2000!, ..., 6000! (2,568 to 20,066 digits), each by peeling off one
-- decimal digit per call: digitsum(n) = n % 10 + digitsum(n / 10), a non-tail recursion as
-- deep as the number is long. Every step divides a big integer by a small one, so the time
-- goes into big-by-small division and remainder and into allocating the quotients (the work
-- is quadratic in the number of digits); the factorials themselves are cheap next to it.
--
-- Lua has no big integers: the limb code of bigint.lua (base 10^7, least significant limb
-- first), with the division by a small number added. Its loops stand in for the big-integer
-- runtime of the other languages; the benchmark code below them recurses as elsewhere.
local BASE = 10000000

local function big(n)
  local r = {}
  repeat r[#r + 1] = n % BASE; n = n // BASE until n == 0
  return r
end

local function trim(r)
  local n = #r
  while n > 1 and r[n] == 0 do r[n] = nil; n = n - 1 end
  return r
end

local function iszero(a) return #a == 1 and a[1] == 0 end

local function mulsmall(a, s)
  local r, carry = {}, 0
  for i = 1, #a do
    local t = a[i] * s + carry
    r[i] = t % BASE; carry = t // BASE
  end
  while carry > 0 do r[#r + 1] = carry % BASE; carry = carry // BASE end
  return trim(r)
end

-- a // s for a small s > 0
local function divsmall(a, s)
  local n = #a
  local q = table.move(a, 1, n, 1, {})  -- a table of the right size, filled in order, overwritten below
  local r = 0
  for i = n, 1, -1 do
    local t = r * BASE + a[i]
    q[i] = t // s; r = t % s
  end
  return trim(q)
end

local function modsmall(a, m)
  local r = 0
  for i = #a, 1, -1 do r = (r * BASE + a[i]) % m end
  return r
end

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
