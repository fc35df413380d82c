;; Closures in bulk: a cons list of 100,000 adders (each captures its own number), composed
;; into one function by a left fold and applied; then a curried three-argument function,
;; each stage a new closure, applied 200,000 times. Iteration over a range is a halving
;; recursion (depth about 18), so only the composed function recurses deeply.
(define (adders i n acc)
  (if (= i n) acc (adders (+ i 1) n (cons (lambda (x) (+ x i)) acc))))
(define (foldl* f acc l) (if (null? l) acc (foldl* f (f acc (car l)) (cdr l))))
(define (compose f g) (lambda (x) (f (g x))))
(define (curry3 f) (lambda (a) (lambda (b) (lambda (c) (f a b c)))))
;; Sum of f(i) for lo <= i < hi.
(define (range lo hi f)
  (if (= (- hi lo) 1) (f lo)
      (let ((mid (quotient (+ lo hi) 2))) (+ (range lo mid f) (range mid hi f)))))
(define all (foldl* (lambda (acc f) (compose f acc)) (lambda (x) x) (adders 0 100000 '())))
(define mix (curry3 (lambda (a b c) (modulo (+ (* a b) c) 1009))))
(define curried (range 0 200000 (lambda (i) (((mix i) (+ i 1)) (+ i 2)))))
(define partial (range 0 200000 (lambda (i) (let ((g (mix (modulo i 7)))) ((g i) 3)))))
(display (string-append "closures " (number->string (all 0)) " " (number->string (all 1000000)) " "
                        (number->string curried) " " (number->string partial)))
(newline)
