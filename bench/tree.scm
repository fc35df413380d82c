;; A persistent (path-copying) unbalanced binary search tree of 100,000 keys drawn from a
;; linear congruential generator; nodes are records (key, value, left, right); #f is the
;; empty tree. 100,000 inserts (a repeated key replaces the value), then 100,000 lookups:
;; half of the inserted keys, and as many keys of another stream (mostly absent); then the
;; size and the height of the tree.
(use-modules (srfi srfi-9))
(define-record-type node (make-node key value left right) node?
  (key node-key) (value node-value) (left node-left) (right node-right))
(define (lcg x) (modulo (+ (* x 1103515245) 12345) 2147483648))
(define (insert t k v)
  (if (not t)
      (make-node k v #f #f)
      (let ((tk (node-key t)))
        (cond ((< k tk) (make-node tk (node-value t) (insert (node-left t) k v) (node-right t)))
              ((> k tk) (make-node tk (node-value t) (node-left t) (insert (node-right t) k v)))
              (else (make-node k v (node-left t) (node-right t)))))))
(define (lookup t k)
  (if (not t)
      -1
      (let ((tk (node-key t)))
        (cond ((< k tk) (lookup (node-left t) k))
              ((> k tk) (lookup (node-right t) k))
              (else (node-value t))))))
(define (build i n x t)
  (if (= i n) t
      (let ((y (lcg x)))
        (build (+ i 1) n y (insert t (modulo y 1000000) i)))))
;; Returns found-count * 10^12 + sum of found values.
(define (probe t i n x acc)
  (if (= i n) acc
      (let* ((y (lcg x)) (v (lookup t (modulo y 1000000))))
        (probe t (+ i 1) n y (if (< v 0) acc (+ acc 1000000000000 v))))))
(define (size t) (if (not t) 0 (+ 1 (size (node-left t)) (size (node-right t)))))
(define (height t) (if (not t) 0 (+ 1 (max (height (node-left t)) (height (node-right t))))))
(define n 100000)
(define t (build 0 n 42 #f))
(define hits (probe t 0 (quotient n 2) 42 0))
(define others (probe t 0 (quotient n 2) 4242 0))
(display (string-append "tree " (number->string (size t)) " " (number->string (height t)) " "
                        (number->string hits) " " (number->string others)))
(newline)
