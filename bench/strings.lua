-- About a megabyte of text built by balanced recursive concatenation of 100,000 pieces
-- ("item" followed by the number and ";"), so no step copies more than its own result:
-- total work n log n. The text is printed in full, then its length and the number of pieces.
local function piece(i) return "item" .. i .. ";" end
local function build(lo, hi)
  if hi - lo == 1 then return piece(lo) end
  local mid = (lo + hi) // 2
  return build(lo, mid) .. build(mid, hi)
end
local n = 100000
local s = build(0, n)
print(s)
print("strings " .. #s .. " " .. n)
