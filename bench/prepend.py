# 1.1 MB of text (20,000 pieces "piece <i>: ...;" of 54 to 58 bytes) built by
# putting each piece in front of the text built from the pieces after it, by a non-tail
# recursion: every step copies the whole rest once more, so the work is quadratic (about
# 11.6 GB copied in all) and the time goes into copying and allocating ever longer strings.
# The text is printed in full.
import sys, threading
def piece(i): return "piece " + str(i) + ": put in front of the text built from the rest;"
def build(i, n): return "" if i == n else piece(i) + build(i + 1, n)
def main(): print(build(0, 20000))
sys.setrecursionlimit(100_000_000)
threading.stack_size(1 << 30)
t = threading.Thread(target=main); t.start(); t.join()
