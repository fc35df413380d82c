-- Big integers: 5000! by an accumulating recursion, Fibonacci of 10,000 by fast doubling,
-- and 3^100000 by recursive squaring; each is printed in full (the whole output is compared
-- across languages), then a line of residues modulo 1000000007.
--
-- Lua has no big integers, so this uses the small library in limbs.lua: non-negative numbers
-- as arrays of base 10^7 limbs, least significant first, multiplied by schoolbook only. Its
-- limb loops stand in for the big-integer runtime of the other languages; the benchmark code
-- below recurses as everywhere else.
--
-- limbs.lua lies beside this file, which may be started from any directory.
local limbs = dofile((arg[0]:match("^(.*/)") or "") .. "limbs.lua")
local big = limbs.big
local add = limbs.add
local sub = limbs.sub
local mulsmall = limbs.mulsmall
local mul = limbs.schoolbook
local modsmall = limbs.modsmall
local tostr = limbs.tostr

-- The benchmark proper.
local function fact(n, acc) if n == 0 then return acc else return fact(n - 1, mulsmall(acc, n)) end end
-- {a = F(n), b = F(n+1)}
local function fd(n)
  if n == 0 then return {a = big(0), b = big(1)} end
  local p = fd(n // 2)
  local a, b = p.a, p.b
  local c = mul(a, sub(mulsmall(b, 2), a))
  local d = add(mul(a, a), mul(b, b))
  if n % 2 == 0 then return {a = c, b = d} else return {a = d, b = add(c, d)} end
end
local function pow(x, e)
  if e == 0 then return big(1) end
  local h = pow(x, e // 2)
  if e % 2 == 0 then return mul(h, h) else return mul(mul(h, h), x) end
end
local m = 1000000007
local f = fact(5000, big(1))
local g = fd(10000).a
local p = pow(big(3), 100000)
print(tostr(f))
print(tostr(g))
print(tostr(p))
print("bigint " .. modsmall(f, m) .. " " .. modsmall(g, m) .. " " .. modsmall(p, m))
