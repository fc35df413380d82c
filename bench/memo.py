# Lattice paths through a 300 by 300 grid, counted modulo 1000000007 with a memo dictionary.
import sys

sys.setrecursionlimit(10000)
memo = {}


def paths(r, c):
    key = (r, c)
    if key in memo:
        return memo[key]
    if r == 0 or c == 0:
        v = 1
    else:
        v = (paths(r - 1, c) + paths(r, c - 1)) % 1000000007
    memo[key] = v
    return v


print("memo", paths(300, 300))
