# Sourced by the test runners: the one normalisation of interpreter output that tests allow.
# Only the raising file and line of failure texts and the hexadecimal identities of function
# values change between builds and runs; everything else is compared byte for byte.
normalise() {
  sed -E -e 's/(velmor\.[A-Za-z.]+)@[^ ()]+\([0-9]+\): /\1@FILE(LINE): /g' \
    -e 's/\(function:[0-9a-f]+:[0-9a-f]+\)/(function:X:X)/g' \
    -e 's/\(native:[0-9a-f]+\)/(native:X)/g'
}
