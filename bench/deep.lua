-- Non-tail recursive sum of 1..1,000,000: one million nested calls alive at once.
local function sum(n) if n == 0 then return 0 else return n + sum(n - 1) end end
print("deep " .. sum(1000000))
