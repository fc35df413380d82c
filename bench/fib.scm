;; Doubly recursive Fibonacci of 30: calls, small-integer arithmetic, comparisons, if.
(define (fib n) (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))
(display (string-append "fib " (number->string (fib 30)))) (newline)
