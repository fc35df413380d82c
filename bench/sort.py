# Merge sort of 100,000 pseudo-random integers (from a linear congruential generator) held
# in a cons list: split by alternation, merge recursively; then a checksum of the result.
import sys, threading

def lcg(x): return (x * 1103515245 + 12345) % 2147483648

def gen(n, x, acc):
    if n == 0: return acc
    y = lcg(x)
    return gen(n - 1, y, (y % 1000000, acc))

def split(l, a, b):
    if l is None: return (a, b)
    return split(l[1], b, (l[0], a))

def merge(a, b):
    if a is None: return b
    if b is None: return a
    x = a[0]; y = b[0]
    if x <= y: return (x, merge(a[1], b))
    return (y, merge(a, b[1]))

def msort(l):
    if l is None or l[1] is None: return l
    a, b = split(l, None, None)
    return merge(msort(a), msort(b))

# Count, number of descents (0 when sorted), position-weighted hash, first and last.
def check(l, prev, n, desc, h):
    if l is None: return "%d %d %d %d" % (n, desc, h, prev)
    x = l[0]
    return check(l[1], x, n + 1, desc + 1 if x < prev else desc, (h * 31 + x) % 1000000007)

def main():
    xs = gen(100000, 42, None)
    s = msort(xs)
    print("sort %d %s" % (s[0], check(s, 0, 0, 0, 0)))

sys.setrecursionlimit(100_000_000)
threading.stack_size(1 << 30)
t = threading.Thread(target=main); t.start(); t.join()
