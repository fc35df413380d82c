// The protocol's framing over a pair of file descriptors: each message is a block of header
// lines ("Content-Length: N"), a blank line, and N bytes of JSON.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::lsp {

inline constexpr std::string_view kMsgBadHeader = "missing or invalid Content-Length header";
inline constexpr std::string_view kMsgTooLarge = "message too large";

// Bodies above this are read past and refused: a document of that size takes seconds to
// read, and programs are a thousand times smaller. A 10 MB document arrives well within it.
inline constexpr std::size_t kMaxBody = std::size_t{64} << 20;

struct Incoming {
  std::string body;
  // When the frame itself was unusable (its body was skipped): why.
  std::string_view framingError;
};

class Transport {
 public:
  Transport(int in, int out) : in_(in), out_(out) {}
  // The next message, or nothing at the end of the input.
  std::optional<Incoming> read();
  // Whether a message has begun arriving, so that work for the ones already read can wait.
  bool moreWaiting();
  // Writes one message; false when the output is gone.
  bool write(std::string_view json);

 private:
  bool fill();  // reads more input; false at its end
  bool skip(std::size_t n);

  int in_;
  int out_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace velmor::lsp
