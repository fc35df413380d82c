-- Cons lists of 200,000 cells (tables with car and cdr; nil is the empty list),
-- walked by map, filter, a left fold, a right fold and length.
local function cons(h, t) return {car = h, cdr = t} end
local function iota(n, acc) if n == 0 then return acc else return iota(n - 1, cons(n, acc)) end end
local function map(f, l) if l == nil then return nil else return {car = f(l.car), cdr = map(f, l.cdr)} end end
local function filter(p, l)
  if l == nil then return nil
  elseif p(l.car) then return {car = l.car, cdr = filter(p, l.cdr)}
  else return filter(p, l.cdr) end
end
local function foldl(f, acc, l) if l == nil then return acc else return foldl(f, f(acc, l.car), l.cdr) end end
local function foldr(f, l, z) if l == nil then return z else return f(l.car, foldr(f, l.cdr, z)) end end
local function length(l, acc) if l == nil then return acc else return length(l.cdr, acc + 1) end end
local n = 200000
local xs = iota(n, nil)
local ys = map(function(x) return (x * 7 + 3) % 1000 end, xs)
local zs = filter(function(x) return x % 3 ~= 0 end, ys)
local sl = foldl(function(a, x) return a + x end, 0, zs)
local sr = foldr(function(x, a) return (a * 31 + x) % 1000000007 end, zs, 0)
print("lists " .. length(xs, 0) .. " " .. length(zs, 0) .. " " .. sl .. " " .. sr)
