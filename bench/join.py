# 7.9 MB of text: 1,000,000 pieces "<i>" joined by a halving recursion (each half joined
# first, then the two halves), so every character is copied once per level, 20 levels: the
# cost of many short concatenations at the bottom and a few long ones at the top. The text
# is printed in full; nothing else is computed from it.
def piece(i): return "<" + str(i) + ">"
def build(lo, hi):
    if hi - lo == 1: return piece(lo)
    mid = (lo + hi) // 2
    return build(lo, mid) + build(mid, hi)
print(build(0, 1000000))
