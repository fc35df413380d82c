# Closures in bulk: a cons list of 100,000 adders (each captures its own number), composed
# into one function by a left fold and applied; then a curried three-argument function,
# each stage a new closure, applied 200,000 times. Iteration over a range is a halving
# recursion (depth about 18), so only the composed function recurses deeply.
import sys, threading

def adders(i, n, acc):
    if i == n: return acc
    return adders(i + 1, n, ((lambda x: x + i), acc))
def foldl(f, acc, l): return acc if l is None else foldl(f, f(acc, l[0]), l[1])
def compose(f, g): return lambda x: f(g(x))
def curry3(f): return lambda a: lambda b: lambda c: f(a, b, c)
# Sum of f(i) for lo <= i < hi.
def range_(lo, hi, f):
    if hi - lo == 1: return f(lo)
    mid = (lo + hi) // 2
    return range_(lo, mid, f) + range_(mid, hi, f)

def main():
    all_ = foldl(lambda acc, f: compose(f, acc), lambda x: x, adders(0, 100000, None))
    mix = curry3(lambda a, b, c: (a * b + c) % 1009)
    curried = range_(0, 200000, lambda i: mix(i)(i + 1)(i + 2))
    def part(i):
        g = mix(i % 7)
        return g(i)(3)
    partial = range_(0, 200000, part)
    print("closures %d %d %d %d" % (all_(0), all_(1000000), curried, partial))

sys.setrecursionlimit(100_000_000)
threading.stack_size(1 << 30)
t = threading.Thread(target=main); t.start(); t.join()
