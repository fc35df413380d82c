-- Closures in bulk: a cons list of 100,000 adders (each captures its own number), composed
-- into one function by a left fold and applied; then a curried three-argument function,
-- each stage a new closure, applied 200,000 times. Iteration over a range is a halving
-- recursion (depth about 18), so only the composed function recurses deeply.
local function adders(i, n, acc)
  if i == n then return acc end
  return adders(i + 1, n, {car = function(x) return x + i end, cdr = acc})
end
local function foldl(f, acc, l) if l == nil then return acc else return foldl(f, f(acc, l.car), l.cdr) end end
local function compose(f, g) return function(x) return f(g(x)) end end
local function curry3(f) return function(a) return function(b) return function(c) return f(a, b, c) end end end end
-- Sum of f(i) for lo <= i < hi.
local function range(lo, hi, f)
  if hi - lo == 1 then return f(lo) end
  local mid = (lo + hi) // 2
  return range(lo, mid, f) + range(mid, hi, f)
end
local all = foldl(function(acc, f) return compose(f, acc) end, function(x) return x end, adders(0, 100000, nil))
local mix = curry3(function(a, b, c) return (a * b + c) % 1009 end)
local curried = range(0, 200000, function(i) return mix(i)(i + 1)(i + 2) end)
local partial = range(0, 200000, function(i) local g = mix(i % 7); return g(i)(3) end)
print("closures " .. all(0) .. " " .. all(1000000) .. " " .. curried .. " " .. partial)
