;; Merge sort of 100,000 pseudo-random integers (from a linear congruential generator) held
;; in a cons list: split by alternation, merge recursively; then a checksum of the result.
(define (lcg x) (modulo (+ (* x 1103515245) 12345) 2147483648))
(define (gen n x acc)
  (if (= n 0) acc
      (let ((y (lcg x))) (gen (- n 1) y (cons (modulo y 1000000) acc)))))
(define (split l a b)
  (if (null? l) (cons a b) (split (cdr l) b (cons (car l) a))))
(define (merge a b)
  (cond ((null? a) b)
        ((null? b) a)
        ((<= (car a) (car b)) (cons (car a) (merge (cdr a) b)))
        (else (cons (car b) (merge a (cdr b))))))
(define (msort l)
  (if (or (null? l) (null? (cdr l))) l
      (let ((p (split l '() '()))) (merge (msort (car p)) (msort (cdr p))))))
;; Count, number of descents (0 when sorted), position-weighted hash, first and last.
(define (check l prev n desc h)
  (if (null? l)
      (string-append (number->string n) " " (number->string desc) " " (number->string h) " "
                     (number->string prev))
      (let ((x (car l)))
        (check (cdr l) x (+ n 1) (if (< x prev) (+ desc 1) desc) (modulo (+ (* h 31) x) 1000000007)))))
(define xs (gen 100000 42 '()))
(define s (msort xs))
(display (string-append "sort " (number->string (car s)) " " (check s 0 0 0 0))) (newline)
