# Doubly recursive Fibonacci of 30: calls, small-integer arithmetic, comparisons, if.
def fib(n): return n if n < 2 else fib(n - 1) + fib(n - 2)
print("fib %d" % fib(30))
