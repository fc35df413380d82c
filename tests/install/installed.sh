#!/usr/bin/env bash
# Installs into a scratch prefix and checks what a user gets: velmor and velmor-lsp on the
# PATH with their manual pages, and an executable script with a "#!/usr/bin/env velmor" line
# that runs by itself.
set -eu
build_dir="$1"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" > /dev/null
test -x "$prefix/bin/velmor"
test -s "$prefix/share/man/man1/velmor.1"
test -x "$prefix/bin/velmor-lsp"
test -s "$prefix/share/man/man1/velmor-lsp.1"
[ "$("$prefix/bin/velmor-lsp" --version)" = "velmor-lsp 0.1.0" ]
cat > "$prefix/hello" <<'VEL'
#!/usr/bin/env velmor
print("hello from " ~ argv.car)
VEL
chmod +x "$prefix/hello"
out=$(PATH="$prefix/bin:$PATH" "$prefix/hello" there)
if [ "$out" != "hello from there" ]; then
  echo "unexpected output: $out"
  exit 1
fi
echo "1 passed, 0 failed"
