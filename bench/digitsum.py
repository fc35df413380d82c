# Digit sums of 1000!, 2000!, ..., 6000! (2,568 to 20,066 digits), each by peeling off one
# decimal digit per call: digitsum(n) = n % 10 + digitsum(n / 10), a non-tail recursion as
# deep as the number is long. Every step divides a big integer by a small one, so the time
# goes into big-by-small division and remainder and into allocating the quotients (the work
# is quadratic in the number of digits); the factorials themselves are cheap next to it.
import sys, threading
def fact(n, acc): return acc if n == 0 else fact(n - 1, acc * n)
def digitsum(n): return 0 if n == 0 else n % 10 + digitsum(n // 10)
def run(k):
    if k > 6000: return 0
    print("digitsum %d %d" % (k, digitsum(fact(k, 1))))
    return run(k + 1000)
sys.setrecursionlimit(100_000_000)
threading.stack_size(1 << 30)
t = threading.Thread(target=lambda: run(1000)); t.start(); t.join()
