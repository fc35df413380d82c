-- Big integers: 5000! by an accumulating recursion, Fibonacci of 10,000 by fast doubling,
-- and 3^100000 by recursive squaring; each is printed in full (the whole output is compared
-- across languages), then a line of residues modulo 1000000007.
--
-- Lua has no big integers, so this file carries a small one: non-negative numbers as arrays
-- of base 10^7 limbs, least significant first, with schoolbook multiplication. Its limb
-- loops stand in for the big-integer runtime of the other languages; the benchmark code
-- below them recurses as everywhere else.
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

local function mulsmall(a, s)
  local r, carry = {}, 0
  for i = 1, #a do
    local t = a[i] * s + carry
    r[i] = t % BASE; carry = t // BASE
  end
  while carry > 0 do r[#r + 1] = carry % BASE; carry = carry // BASE end
  return trim(r)
end

local function mul(a, b)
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
