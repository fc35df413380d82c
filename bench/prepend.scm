;; 1.1 MB of text (20,000 pieces "piece <i>: ...;" of 54 to 58 bytes) built by
;; putting each piece in front of the text built from the pieces after it, by a non-tail
;; recursion: every step copies the whole rest once more, so the work is quadratic (about
;; 11.6 GB copied in all) and the time goes into copying and allocating ever longer strings.
;; The text is printed in full.
(define (piece i)
  (string-append "piece " (number->string i) ": put in front of the text built from the rest;"))
(define (build i n) (if (= i n) "" (string-append (piece i) (build (+ i 1) n))))
(display (build 0 20000)) (newline)
