-- A small big-integer library for the Lua twins of the big-integer benchmarks (bigint,
-- digitsum, bigmul, fibbig): Lua 5.4 has no big integers, and these loops stand in for the
-- big-integer runtime the other languages have built in.
--
-- A number is a non-negative integer held as an array of base 10^7 limbs, least significant
-- first, with no leading zero limbs (zero is {0}). Base 10^7 keeps a product of two limbs
-- plus a carry far below 2^63 and makes decimal output a matter of padding each limb.
--
-- Each script loads this file with dofile and binds the functions it uses to locals, so that
-- a call in its hot recursion is not a table lookup. Both multiplications are exported,
-- because each benchmark measures its own: bigint multiplies by schoolbook only, bigmul by
-- Karatsuba, which falls back to a schoolbook of its own on short operands.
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

-- a mod m for a small m > 0
local function modsmall(a, m)
  local r = 0
  for i = #a, 1, -1 do r = (r * BASE + a[i]) % m end
  return r
end

-- Schoolbook multiplication with the carry propagated after every row, so that it holds for
-- operands of any length.
local function schoolbook(a, b)
  local na, nb = #a, #b
  local r = {}
  for i = 1, na + nb do r[i] = 0 end
  for i = 1, na do
    local ai, carry = a[i], 0
    if ai ~= 0 then
      local k = i
      for j = 1, nb do
        local t = r[k] + ai * b[j] + carry
        carry = t // BASE; r[k] = t - carry * BASE
        k = k + 1
      end
      while carry > 0 do
        local t = r[k] + carry
        carry = t // BASE; r[k] = t - carry * BASE
        k = k + 1
      end
    end
  end
  return trim(r)
end

local KARATSUBA = 64

-- Schoolbook multiplication, the carries deferred to one pass at the end: karatsuba calls it
-- only when one operand is shorter than KARATSUBA limbs, so a column sums fewer than that
-- many products below 10^14, far below 2^63.
local function schoolbook_short(a, b)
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

-- Karatsuba: split both at h limbs, three half-size products; an operand no longer than h
-- is multiplied with the two halves of the other.
local function karatsuba(a, b)
  local na, nb = #a, #b
  if na < KARATSUBA or nb < KARATSUBA then return schoolbook_short(a, b) end
  local h = math.max(na, nb) // 2
  local r = {}
  for i = 1, na + nb do r[i] = 0 end
  if na <= h or nb <= h then
    if na <= h then a, b, na, nb = b, a, nb, na end
    addat(r, karatsuba(slice(a, 1, h), b), 0)
    addat(r, karatsuba(slice(a, h + 1, na), b), h)
    return trim(r)
  end
  local a0, a1, b0, b1 = slice(a, 1, h), slice(a, h + 1, na), slice(b, 1, h), slice(b, h + 1, nb)
  local z0, z2 = karatsuba(a0, b0), karatsuba(a1, b1)
  local z1 = sub(sub(karatsuba(add(a0, a1), add(b0, b1)), z0), z2)
  addat(r, z0, 0); addat(r, z1, h); addat(r, z2, 2 * h)
  return trim(r)
end

-- decimal text, every limb below the top one padded to its seven digits
local function tostr(a)
  local parts = {tostring(a[#a])}
  for i = #a - 1, 1, -1 do parts[#parts + 1] = string.format("%07d", a[i]) end
  return table.concat(parts)
end

return {
  big = big,
  iszero = iszero,
  add = add,
  sub = sub,
  mulsmall = mulsmall,
  divsmall = divsmall,
  modsmall = modsmall,
  schoolbook = schoolbook,
  karatsuba = karatsuba,
  tostr = tostr,
}
