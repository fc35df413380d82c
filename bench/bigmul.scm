;; Big multiplication: 100000! as the product of the range 1..100000 by a halving recursion
;; (balanced operands, so that fast multiplication pays off), 7^500000 by recursive squaring,
;; and their product: 456,574, 422,550 and 879,123 digits. Only residues modulo 1000000007 are
;; printed, so the time goes into multiplication and not into decimal conversion; 1000!, from
;; the same product recursion, is printed in full as a readable check.
(define (prod lo hi)
  (if (= (- hi lo) 1) lo
      (let ((mid (quotient (+ lo hi) 2))) (* (prod lo mid) (prod mid hi)))))
(define (pow x e)
  (if (= e 0) 1
      (let ((h (pow x (quotient e 2)))) (if (even? e) (* h h) (* h h x)))))
(define m 1000000007)
(define f (prod 1 100001))
(define p (pow 7 500000))
(define q (* f p))
(display (prod 1 1001)) (newline)
(display (string-append "bigmul " (number->string (modulo f m)) " " (number->string (modulo p m)) " "
                        (number->string (modulo q m))))
(newline)
