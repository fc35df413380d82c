# Non-tail recursive sum of 1..1,000,000: one million nested calls alive at once.
import sys, threading
def sum_(n): return 0 if n == 0 else n + sum_(n - 1)
def main(): print("deep %d" % sum_(1000000))
sys.setrecursionlimit(100_000_000)
threading.stack_size(1 << 30)
t = threading.Thread(target=main); t.start(); t.join()
