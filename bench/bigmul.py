# Big multiplication: 100000! as the product of the range 1..100000 by a halving recursion
# (balanced operands, so that fast multiplication pays off), 7^500000 by recursive squaring,
# and their product: 456,574, 422,550 and 879,123 digits. Only residues modulo 1000000007 are
# printed, so the time goes into multiplication and not into decimal conversion; 1000!, from
# the same product recursion, is printed in full as a readable check.
def prod(lo, hi):
    if hi - lo == 1: return lo
    mid = (lo + hi) // 2
    return prod(lo, mid) * prod(mid, hi)
def pow_(x, e):
    if e == 0: return 1
    h = pow_(x, e // 2)
    return h * h if e % 2 == 0 else h * h * x
m = 1000000007
f = prod(1, 100001)
p = pow_(7, 500000)
q = f * p
print(prod(1, 1001))
print("bigmul %d %d %d" % (f % m, p % m, q % m))
