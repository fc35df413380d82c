-- Big multiplication: 100000! as the product of the range 1..100000 by a halving recursion
-- (balanced operands, so that fast multiplication pays off), 7^500000 by recursive squaring,
-- and their product: 456,574, 422,550 and 879,123 digits. Only residues modulo 1000000007 are
-- printed, so the time goes into multiplication and not into decimal conversion; 1000!, from
-- the same product recursion, is printed in full as a readable check.
--
-- Lua has no big integers: the limb code of limbs.lua (base 10^7, least significant limb
-- first), multiplying by its Karatsuba, since the other three languages multiply numbers
-- this long by a subquadratic method too (schoolbook alone would take minutes here). Its
-- loops stand in for the big-integer runtime of the other languages; the benchmark code
-- below recurses as elsewhere.
--
-- limbs.lua lies beside this file, which may be started from any directory.
local limbs = dofile((arg[0]:match("^(.*/)") or "") .. "limbs.lua")
local big = limbs.big
local mul = limbs.karatsuba
local modsmall = limbs.modsmall
local tostr = limbs.tostr

-- The benchmark proper.
local function prod(lo, hi)
  if hi - lo == 1 then return big(lo) end
  local mid = (lo + hi) // 2
  return mul(prod(lo, mid), prod(mid, hi))
end
local function pow(x, e)
  if e == 0 then return big(1) end
  local h = pow(x, e // 2)
  if e % 2 == 0 then return mul(h, h) else return mul(mul(h, h), x) end
end
local m = 1000000007
local f = prod(1, 100001)
local p = pow(big(7), 500000)
local q = mul(f, p)
print(tostr(prod(1, 1001)))
print("bigmul " .. modsmall(f, m) .. " " .. modsmall(p, m) .. " " .. modsmall(q, m))
