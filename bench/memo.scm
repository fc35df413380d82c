;; Lattice paths through a 300 by 300 grid, counted modulo 1000000007 with a memo hash table.
(define memo (make-hash-table))
(define (paths r c)
  (let* ((key (cons r c))
         (known (hash-ref memo key)))
    (or known
        (let ((v (if (or (= r 0) (= c 0))
                     1
                     (modulo (+ (paths (- r 1) c) (paths r (- c 1))) 1000000007))))
          (hash-set! memo key v)
          v))))
(display "memo ")
(display (paths 300 300))
(newline)
