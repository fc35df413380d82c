# A persistent (path-copying) unbalanced binary search tree of 100,000 keys drawn from a
# linear congruential generator; nodes are records (key, value, left, right); None is the
# empty tree. 100,000 inserts (a repeated key replaces the value), then 100,000 lookups:
# half of the inserted keys, and as many keys of another stream (mostly absent); then the
# size and the height of the tree.
import sys, threading

class Node:
    __slots__ = ("key", "value", "left", "right")
    def __init__(self, k, v, l, r):
        self.key = k; self.value = v; self.left = l; self.right = r

def lcg(x): return (x * 1103515245 + 12345) % 2147483648

def insert(t, k, v):
    if t is None: return Node(k, v, None, None)
    tk = t.key
    if k < tk: return Node(tk, t.value, insert(t.left, k, v), t.right)
    if k > tk: return Node(tk, t.value, t.left, insert(t.right, k, v))
    return Node(k, v, t.left, t.right)

def lookup(t, k):
    if t is None: return -1
    tk = t.key
    if k < tk: return lookup(t.left, k)
    if k > tk: return lookup(t.right, k)
    return t.value

def build(i, n, x, t):
    if i == n: return t
    y = lcg(x)
    return build(i + 1, n, y, insert(t, y % 1000000, i))

# Returns found-count * 10^12 + sum of found values.
def probe(t, i, n, x, acc):
    if i == n: return acc
    y = lcg(x)
    v = lookup(t, y % 1000000)
    return probe(t, i + 1, n, y, acc if v < 0 else acc + 1000000000000 + v)

def size(t): return 0 if t is None else 1 + size(t.left) + size(t.right)
def height(t): return 0 if t is None else 1 + max(height(t.left), height(t.right))

def main():
    n = 100000
    t = build(0, n, 42, None)
    hits = probe(t, 0, n // 2, 42, 0)
    others = probe(t, 0, n // 2, 4242, 0)
    print("tree %d %d %d %d" % (size(t), height(t), hits, others))

sys.setrecursionlimit(100_000_000)
threading.stack_size(1 << 30)
th = threading.Thread(target=main); th.start(); th.join()
