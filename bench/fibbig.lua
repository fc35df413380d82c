-- Fibonacci of 100,000 by repeated addition: fib(n, a, b) = fib(n - 1, b, a + b), a tail
-- recursion of 100,000 steps whose numbers grow to 20,899 digits, so the time goes into
-- adding (and allocating) big integers of growing length, about a billion digits added in
-- all. F(100000) is printed in full, then its residue modulo 1000000007. In the languages
-- without proper tail calls the recursion nests, and every level keeps its two numbers.
--
-- Lua has no big integers: the limb code of limbs.lua (base 10^7, least significant limb
-- first), adding. Its loops stand in for the big-integer runtime of the other languages; the
-- benchmark code below recurses as elsewhere.
--
-- limbs.lua lies beside this file, which may be started from any directory.
local limbs = dofile((arg[0]:match("^(.*/)") or "") .. "limbs.lua")
local big = limbs.big
local add = limbs.add
local modsmall = limbs.modsmall
local tostr = limbs.tostr

-- The benchmark proper.
local function fib(n, a, b) if n == 0 then return a else return fib(n - 1, b, add(a, b)) end end
local f = fib(100000, big(0), big(1))
print(tostr(f))
print("fibbig " .. modsmall(f, 1000000007))
