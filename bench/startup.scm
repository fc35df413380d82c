;; Start-up cost: the whole program prints one line.
(display "hello from startup") (newline)
