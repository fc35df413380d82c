# Start-up cost: the whole program prints one line.
print("hello from startup")
