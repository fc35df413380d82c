-- Big multiplication: 100000! as the product of the range 1..100000 by a halving recursion
-- (balanced operands, so that fast multiplication pays off), 7^500000 by recursive squaring,
-- and their product: 456,574, 422,550 and 879,123 digits. Only residues modulo 1000000007 are
-- printed, so the time goes into multiplication and not into decimal conversion; 1000!, from
-- the same product recursion, is printed in full as a readable check.
--
-- Lua has no big integers: the limb code of bigint.lua (base 10^7, least significant limb
-- first), with Karatsuba multiplication on top of the schoolbook one, since the other three
-- languages multiply numbers this long by a subquadratic method too (schoolbook alone would
-- take minutes here). Its loops stand in for the big-integer runtime of the other languages;
-- the benchmark code below them recurses as elsewhere.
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

local function add(a, b)
  local r, carry = {}, 0
  for i = 1, math.max(#a, #b) do
    local t = (a[i] or 0) + (b[i] or 0) + carry
    if t >= BASE then r[i] = t - BASE; carry = 1 else r[i] = t; carry = 0 end
  end
  if carry > 0 then r[#r + 1] = carry end
  return r
end

-- a - b, for a >= b
local function sub(a, b)
  local r, borrow = {}, 0
  for i = 1, #a do
    local t = a[i] - (b[i] or 0) - borrow
    if t < 0 then r[i] = t + BASE; borrow = 1 else r[i] = t; borrow = 0 end
  end
  return trim(r)
end

-- Schoolbook multiplication, the carries deferred to one pass at the end: mul calls it only
-- when one operand is shorter than KARATSUBA limbs, so a column sums fewer than that many
-- products below 10^14, far below 2^63.
local function schoolbook(a, b)
  local na, nb = #a, #b
  if na > nb then a, b, na, nb = b, a, nb, na end
  local r = {}
  for i = 1, na + nb do r[i] = 0 end
  for i = 1, na do
    local ai = a[i]
    if ai ~= 0 then
      local k = i - 1
      for j = 1, nb do r[k + j] = r[k + j] + ai * b[j] end
    end
  end
  local carry = 0
  for k = 1, na + nb do
    local t = r[k] + carry
    carry = t // BASE; r[k] = t - carry * BASE
  end
  return trim(r)
end

-- limbs i .. j of a, as a number of its own
local function slice(a, i, j)
  local r = table.move(a, i, j, 1, {})
  if #r == 0 then r[1] = 0 end
  return trim(r)
end

-- r = r + x * BASE^off, in place (r is long enough for the carry to stop inside it)
local function addat(r, x, off)
  local carry, k = 0, off + 1
  for i = 1, #x do
    local t = r[k] + x[i] + carry
    if t >= BASE then r[k] = t - BASE; carry = 1 else r[k] = t; carry = 0 end
    k = k + 1
  end
  while carry > 0 do
    local t = r[k] + 1
    if t >= BASE then r[k] = t - BASE else r[k] = t; carry = 0 end
    k = k + 1
  end
end

local KARATSUBA = 64

-- Karatsuba: split both at h limbs, three half-size products; an operand no longer than h
-- is multiplied with the two halves of the other.
local function mul(a, b)
  local na, nb = #a, #b
  if na < KARATSUBA or nb < KARATSUBA then return schoolbook(a, b) end
  local h = math.max(na, nb) // 2
  local r = {}
  for i = 1, na + nb do r[i] = 0 end
  if na <= h or nb <= h then
    if na <= h then a, b, na, nb = b, a, nb, na end
    addat(r, mul(slice(a, 1, h), b), 0)
    addat(r, mul(slice(a, h + 1, na), b), h)
    return trim(r)
  end
  local a0, a1, b0, b1 = slice(a, 1, h), slice(a, h + 1, na), slice(b, 1, h), slice(b, h + 1, nb)
  local z0, z2 = mul(a0, b0), mul(a1, b1)
  local z1 = sub(sub(mul(add(a0, a1), add(b0, b1)), z0), z2)
  addat(r, z0, 0); addat(r, z1, h); addat(r, z2, 2 * h)
  return trim(r)
end

local function modsmall(a, m)
  local r = 0
  for i = #a, 1, -1 do r = (r * BASE + a[i]) % m end
  return r
end

local function tostr(a)
  local parts = {tostring(a[#a])}
  for i = #a - 1, 1, -1 do parts[#parts + 1] = string.format("%07d", a[i]) end
  return table.concat(parts)
end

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
