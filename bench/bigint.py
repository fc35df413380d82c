# Big integers: 5000! by an accumulating recursion, Fibonacci of 10,000 by fast doubling,
# and 3^100000 by recursive squaring; each is printed in full (the whole output is compared
# across languages), then a line of residues modulo 1000000007.
import sys, threading

def fact(n, acc): return acc if n == 0 else fact(n - 1, acc * n)
# (F(n), F(n+1))
def fd(n):
    if n == 0: return (0, 1)
    a, b = fd(n // 2)
    c = a * (2 * b - a)
    d = a * a + b * b
    return (c, d) if n % 2 == 0 else (d, c + d)
def pow_(x, e):
    if e == 0: return 1
    h = pow_(x, e // 2)
    return h * h if e % 2 == 0 else h * h * x

def main():
    m = 1000000007
    f = fact(5000, 1)
    g = fd(10000)[0]
    p = pow_(3, 100000)
    print(f)
    print(g)
    print(p)
    print("bigint %d %d %d" % (f % m, g % m, p % m))

sys.set_int_max_str_digits(0)
sys.setrecursionlimit(100_000_000)
threading.stack_size(1 << 30)
t = threading.Thread(target=main); t.start(); t.join()
