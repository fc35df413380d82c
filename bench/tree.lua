-- A persistent (path-copying) unbalanced binary search tree of 100,000 keys drawn from a
-- linear congruential generator; nodes are records {key, value, left, right}; nil is the
-- empty tree. 100,000 inserts (a repeated key replaces the value), then 100,000 lookups:
-- half of the inserted keys, and as many keys of another stream (mostly absent); then the
-- size and the height of the tree.
local function lcg(x) return (x * 1103515245 + 12345) % 2147483648 end
local function node(k, v, l, r) return {key = k, value = v, left = l, right = r} end
local function insert(t, k, v)
  if t == nil then return node(k, v, nil, nil) end
  local tk = t.key
  if k < tk then return node(tk, t.value, insert(t.left, k, v), t.right)
  elseif k > tk then return node(tk, t.value, t.left, insert(t.right, k, v))
  else return node(k, v, t.left, t.right) end
end
local function lookup(t, k)
  if t == nil then return -1 end
  local tk = t.key
  if k < tk then return lookup(t.left, k)
  elseif k > tk then return lookup(t.right, k)
  else return t.value end
end
local function build(i, n, x, t)
  if i == n then return t end
  local y = lcg(x)
  return build(i + 1, n, y, insert(t, y % 1000000, i))
end
-- Returns found-count * 10^12 + sum of found values.
local function probe(t, i, n, x, acc)
  if i == n then return acc end
  local y = lcg(x)
  local v = lookup(t, y % 1000000)
  return probe(t, i + 1, n, y, v < 0 and acc or acc + 1000000000000 + v)
end
local function size(t) if t == nil then return 0 else return 1 + size(t.left) + size(t.right) end end
local function height(t)
  if t == nil then return 0 else return 1 + math.max(height(t.left), height(t.right)) end
end
local n = 100000
local t = build(0, n, 42, nil)
local hits = probe(t, 0, n // 2, 42, 0)
local others = probe(t, 0, n // 2, 4242, 0)
print("tree " .. size(t) .. " " .. height(t) .. " " .. hits .. " " .. others)
