// Reading and writing framed messages, robust to any bytes on the input.
#include "lsp/transport.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace velmor::lsp {

namespace {
// A header block longer than this is not a header block.
constexpr std::size_t kMaxHeader = 64 * 1024;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A '\r' is dropped only at the back: read() splits lines at '\n', so that is where one is left
// over.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}
}  // namespace

// Unread input is buf_ from pos_ on. This may move or reallocate it, so views into buf_ do not
// survive a call.
bool Transport::fill() {
  if (eof_) return false;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    // Clearing a fully read buffer moves no bytes. Otherwise the unread tail must be shifted down,
    // which waits until over 1 MiB has been consumed.
    pos_ = 0;
  } else if (pos_ > (std::size_t{1} << 20)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // On a non-blocking descriptor, sleep until input arrives instead of spinning.
      pollfd p{in_, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    eof_ = true;
    return false;
  }
}

// Each refill happens with the buffer fully consumed, so fill() clears it first and a huge body is
// never held whole.
bool Transport::skip(std::size_t n) {
  while (n > 0) {
    if (pos_ == buf_.size() && !fill()) return false;
    std::size_t take = std::min(n, buf_.size() - pos_);
    pos_ += take;
    n -= take;
  }
  return true;
}

std::optional<Incoming> Transport::read() {
  // The header block: lines up to an empty one (a lone line feed is taken for "\r\n" too).
  std::size_t end;
  std::size_t sep = 0;
  for (;;) {
    std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
    // Line breaks before a header block are noise between messages.
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) {
      rest.remove_prefix(1);
      ++pos_;
    }
    std::size_t a = rest.find("\r\n\r\n");
    std::size_t b = rest.find("\n\n");
    // The earlier separator wins, since the other may lie inside the body. For "Content-Length:
    // 2\r\n\r\n{}", end is 17 and sep is 4, so the body starts at offset 21.
    if (a != std::string_view::npos && (b == std::string_view::npos || a <= b)) {
      end = a;
      sep = 4;
      break;
    }
    if (b != std::string_view::npos) {
      end = b;
      sep = 2;
      break;
    }
    if (rest.size() > kMaxHeader) {
      // No blank line in sight: drop what came and start over with what comes next.
      pos_ = buf_.size();
      return Incoming{{}, kMsgBadHeader};
    }
    if (!fill()) return std::nullopt;
  }
  std::string_view header(buf_.data() + pos_, end);
  // Moving on before parsing means an error return does not meet the same block again. The header
  // view stays valid because nothing refills the buffer until the loop is done.
  pos_ += end + sep;
  std::optional<std::size_t> length;
  while (!header.empty()) {
    std::size_t nl = header.find('\n');
    std::string_view line = header.substr(0, nl);
    header = nl == std::string_view::npos ? std::string_view{} : header.substr(nl + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equalsIgnoringCase(trim(line.substr(0, colon)), "Content-Length")) continue;
    std::string_view v = trim(line.substr(colon + 1));
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be a number that fits: "12x" stops early, while "-1", an empty value
    // and an overflow set ec. If the header is repeated, the last one counts.
    if (ec != std::errc() || p != v.data() + v.size()) return Incoming{{}, kMsgBadHeader};
    length = n;
  }
  if (!length) return Incoming{{}, kMsgBadHeader};
  if (*length > kMaxBody) {
    if (!skip(*length)) return std::nullopt;
    return Incoming{{}, kMsgTooLarge};
  }
  // fill() may change both buf_ and pos_, but not the unread count except by adding to it. A body
  // cut short by the end of input is dropped.
  while (buf_.size() - pos_ < *length) {
    if (!fill()) return std::nullopt;
  }
  Incoming in{buf_.substr(pos_, *length), {}};
  pos_ += *length;
  return in;
}

bool Transport::moreWaiting() {
  if (pos_ < buf_.size()) return true;
  if (eof_) return false;
  pollfd p{in_, POLLIN, 0};
  // The zero timeout keeps this from blocking. A hang-up counts too, so that the caller goes on to
  // read() and finds the end.
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP));
}

bool Transport::write(std::string_view json) {
  std::string frame = "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n";
  frame.append(json);
  std::size_t done = 0;
  while (done < frame.size()) {
    // A write may take only part of the frame; done marks where the next one resumes.
    ssize_t n = ::write(out_, frame.data() + done, frame.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{out_, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace velmor::lsp
