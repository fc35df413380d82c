;; Digit sums of 1000!, 2000!, ..., 6000! (2,568 to 20,066 digits), each by peeling off one
;; decimal digit per call: digitsum(n) = n % 10 + digitsum(n / 10), a non-tail recursion as
;; deep as the number is long. Every step divides a big integer by a small one, so the time
;; goes into big-by-small division and remainder and into allocating the quotients (the work
;; is quadratic in the number of digits); the factorials themselves are cheap next to it.
(define (fact n acc) (if (= n 0) acc (fact (- n 1) (* acc n))))
(define (digitsum n) (if (= n 0) 0 (+ (remainder n 10) (digitsum (quotient n 10)))))
(define (run k)
  (when (<= k 6000)
    (display (string-append "digitsum " (number->string k) " " (number->string (digitsum (fact k 1)))))
    (newline)
    (run (+ k 1000))))
(run 1000)
