-- Merge sort of 100,000 pseudo-random integers (from a linear congruential generator) held
-- in a cons list: split by alternation, merge recursively; then a checksum of the result.
local function lcg(x) return (x * 1103515245 + 12345) % 2147483648 end
local function gen(n, x, acc)
  if n == 0 then return acc end
  local y = lcg(x)
  return gen(n - 1, y, {car = y % 1000000, cdr = acc})
end
local function split(l, a, b)
  if l == nil then return {a = a, b = b} end
  return split(l.cdr, b, {car = l.car, cdr = a})
end
local function merge(a, b)
  if a == nil then return b end
  if b == nil then return a end
  local x, y = a.car, b.car
  if x <= y then return {car = x, cdr = merge(a.cdr, b)}
  else return {car = y, cdr = merge(a, b.cdr)} end
end
local function msort(l)
  if l == nil or l.cdr == nil then return l end
  local p = split(l, nil, nil)
  return merge(msort(p.a), msort(p.b))
end
-- Count, number of descents (0 when sorted), position-weighted hash, first and last.
local function check(l, prev, n, desc, h)
  if l == nil then return n .. " " .. desc .. " " .. h .. " " .. prev end
  local x = l.car
  return check(l.cdr, x, n + 1, x < prev and desc + 1 or desc, (h * 31 + x) % 1000000007)
end
local xs = gen(100000, 42, nil)
local s = msort(xs)
print("sort " .. s.car .. " " .. check(s, 0, 0, 0, 0))
