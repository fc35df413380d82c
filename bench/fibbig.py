# Fibonacci of 100,000 by repeated addition: fib(n, a, b) = fib(n - 1, b, a + b), a tail
# recursion of 100,000 steps whose numbers grow to 20,899 digits, so the time goes into
# adding (and allocating) big integers of growing length, about a billion digits added in
# all. F(100000) is printed in full, then its residue modulo 1000000007. In the languages
# without proper tail calls the recursion nests, and every level keeps its two numbers.
import sys, threading
def fib(n, a, b): return a if n == 0 else fib(n - 1, b, a + b)
def main():
    f = fib(100000, 0, 1)
    print(f)
    print("fibbig %d" % (f % 1000000007))
sys.set_int_max_str_digits(0)
sys.setrecursionlimit(100_000_000)
threading.stack_size(1 << 30)
t = threading.Thread(target=main); t.start(); t.join()
