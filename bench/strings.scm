;; About a megabyte of text built by balanced recursive concatenation of 100,000 pieces
;; ("item" followed by the number and ";"), so no step copies more than its own result:
;; total work n log n. The text is printed in full, then its length and the number of pieces.
(define (piece i) (string-append "item" (number->string i) ";"))
(define (build lo hi)
  (if (= (- hi lo) 1) (piece lo)
      (let ((mid (quotient (+ lo hi) 2))) (string-append (build lo mid) (build mid hi)))))
(define n 100000)
(define s (build 0 n))
(display s) (newline)
(display (string-append "strings " (number->string (string-length s)) " " (number->string n)))
(newline)
