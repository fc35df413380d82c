-- Doubly recursive Fibonacci of 30: calls, small-integer arithmetic, comparisons, if.
local function fib(n) if n < 2 then return n else return fib(n - 1) + fib(n - 2) end end
print("fib " .. fib(30))
