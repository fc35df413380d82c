-- Lattice paths through a 300 by 300 grid, counted modulo 1000000007 with a memo table.
local memo = {}
local function paths(r, c)
  local key = r * 1000 + c
  local v = memo[key]
  if v then return v end
  if r == 0 or c == 0 then
    v = 1
  else
    v = (paths(r - 1, c) + paths(r, c - 1)) % 1000000007
  end
  memo[key] = v
  return v
end
print("memo " .. paths(300, 300))
