;; Fibonacci of 100,000 by repeated addition: fib(n, a, b) = fib(n - 1, b, a + b), a tail
;; recursion of 100,000 steps whose numbers grow to 20,899 digits, so the time goes into
;; adding (and allocating) big integers of growing length, about a billion digits added in
;; all. F(100000) is printed in full, then its residue modulo 1000000007. In the languages
;; without proper tail calls the recursion nests, and every level keeps its two numbers.
(define (fib n a b) (if (= n 0) a (fib (- n 1) b (+ a b))))
(define f (fib 100000 0 1))
(display f) (newline)
(display (string-append "fibbig " (number->string (modulo f 1000000007)))) (newline)
