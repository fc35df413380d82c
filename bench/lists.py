# Cons lists of 200,000 cells (tuples (car, cdr); None is the empty list),
# walked by map, filter, a left fold, a right fold and length.
import sys, threading

def cons(h, t): return (h, t)
def iota(n, acc): return acc if n == 0 else iota(n - 1, cons(n, acc))
def map_(f, l): return None if l is None else (f(l[0]), map_(f, l[1]))
def filter_(p, l):
    if l is None: return None
    if p(l[0]): return (l[0], filter_(p, l[1]))
    return filter_(p, l[1])
def foldl(f, acc, l): return acc if l is None else foldl(f, f(acc, l[0]), l[1])
def foldr(f, l, z): return z if l is None else f(l[0], foldr(f, l[1], z))
def length(l, acc): return acc if l is None else length(l[1], acc + 1)

def main():
    n = 200000
    xs = iota(n, None)
    ys = map_(lambda x: (x * 7 + 3) % 1000, xs)
    zs = filter_(lambda x: x % 3 != 0, ys)
    sl = foldl(lambda a, x: a + x, 0, zs)
    sr = foldr(lambda x, a: (a * 31 + x) % 1000000007, zs, 0)
    print("lists %d %d %d %d" % (length(xs, 0), length(zs, 0), sl, sr))

sys.setrecursionlimit(100_000_000)
threading.stack_size(1 << 30)
t = threading.Thread(target=main); t.start(); t.join()
