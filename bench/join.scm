;; 7.9 MB of text: 1,000,000 pieces "<i>" joined by a halving recursion (each half joined
;; first, then the two halves), so every character is copied once per level, 20 levels: the
;; cost of many short concatenations at the bottom and a few long ones at the top. The text
;; is printed in full; nothing else is computed from it.
(define (piece i) (string-append "<" (number->string i) ">"))
(define (build lo hi)
  (if (= (- hi lo) 1) (piece lo)
      (let ((mid (quotient (+ lo hi) 2))) (string-append (build lo mid) (build mid hi)))))
(display (build 0 1000000)) (newline)
