# About a megabyte of text built by balanced recursive concatenation of 100,000 pieces
# ("item" followed by the number and ";"), so no step copies more than its own result:
# total work n log n. The text is printed in full, then its length and the number of pieces.
def piece(i): return "item" + str(i) + ";"
def build(lo, hi):
    if hi - lo == 1: return piece(lo)
    mid = (lo + hi) // 2
    return build(lo, mid) + build(mid, hi)
n = 100000
s = build(0, n)
print(s)
print("strings %d %d" % (len(s), n))
