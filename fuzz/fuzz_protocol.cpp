// libFuzzer target: the language server on arbitrary bytes as its input stream (framing,
// JSON, requests in any order, documents and edits), served until the input ends.
#include <fcntl.h>
#include <unistd.h>

#include "harness.hpp"
#include "lsp/server.hpp"

namespace {

bool protocolJob(const uint8_t* data, std::size_t size) {
  int in[2];
  if (pipe(in) != 0) return false;
  // The whole input fits in the pipe's buffer (the fuzzer's inputs are at most a few KiB).
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(in[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(in[1]);
  int out = open("/dev/null", O_WRONLY);
  {
    velmor::lsp::Transport transport(in[0], out);
    velmor::lsp::Server(transport).run();
  }
  close(in[0]);
  close(out);
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static auto* runner = new fuzzharness::Runner(protocolJob);
  runner->run(data, size);
  return 0;
}
