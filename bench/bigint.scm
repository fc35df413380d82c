;; Big integers: 5000! by an accumulating recursion, Fibonacci of 10,000 by fast doubling,
;; and 3^100000 by recursive squaring; each is printed in full (the whole output is compared
;; across languages), then a line of residues modulo 1000000007.
(define (fact n acc) (if (= n 0) acc (fact (- n 1) (* acc n))))
;; (F(n) . F(n+1))
(define (fd n)
  (if (= n 0) (cons 0 1)
      (let* ((p (fd (quotient n 2))) (a (car p)) (b (cdr p))
             (c (* a (- (* 2 b) a)))
             (d (+ (* a a) (* b b))))
        (if (even? n) (cons c d) (cons d (+ c d))))))
(define (pow x e)
  (if (= e 0) 1
      (let ((h (pow x (quotient e 2)))) (if (even? e) (* h h) (* h h x)))))
(define m 1000000007)
(define f (fact 5000 1))
(define g (car (fd 10000)))
(define p (pow 3 100000))
(display f) (newline)
(display g) (newline)
(display p) (newline)
(display (string-append "bigint " (number->string (modulo f m)) " " (number->string (modulo g m)) " "
                        (number->string (modulo p m))))
(newline)
