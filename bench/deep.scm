;; Non-tail recursive sum of 1..1,000,000: one million nested calls alive at once.
(define (sum n) (if (= n 0) 0 (+ n (sum (- n 1)))))
(display (string-append "deep " (number->string (sum 1000000)))) (newline)
