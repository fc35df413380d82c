-- Fibonacci of 100,000 by repeated addition: fib(n, a, b) = fib(n - 1, b, a + b), a tail
-- recursion of 100,000 steps whose numbers grow to 20,899 digits, so the time goes into
-- adding (and allocating) big integers of growing length, about a billion digits added in
-- all. F(100000) is printed in full, then its residue modulo 1000000007. In the languages
-- without proper tail calls the recursion nests, and every level keeps its two numbers.
--
-- Lua has no big integers: the limb code of bigint.lua (base 10^7, least significant limb
-- first). Its loops stand in for the big-integer runtime of the other languages; the
-- benchmark code below them recurses as elsewhere.
local BASE = 10000000

local function big(n)
  local r = {}
  repeat r[#r + 1] = n % BASE; n = n // BASE until n == 0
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
local function fib(n, a, b) if n == 0 then return a else return fib(n - 1, b, add(a, b)) end end
local f = fib(100000, big(0), big(1))
print(tostr(f))
print("fibbig " .. modsmall(f, 1000000007))
