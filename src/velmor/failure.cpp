// Positions, the failure classes and their messages.
#include "velmor/failure.hpp"

#include "velmor/callstack.hpp"

namespace velmor {

// Inserted arguments are not scanned again, so a "%s" inside one stays as text. Surplus arguments
// are dropped.
std::string format(std::string_view fmt, std::initializer_list<std::string_view> args) {
  std::string out;
  auto it = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    // Once the arguments run out, a placeholder is copied as it stands: "%s:%d" with only "a"
    // gives "a:%d".
    if (fmt[i] == '%' && i + 1 < fmt.size() && (fmt[i + 1] == 's' || fmt[i + 1] == 'd') &&
        it != args.end()) {
      out.append(*it++);
      ++i;
    } else {
      out += fmt[i];
    }
  }
  return out;
}

void LexPosition_t::writeText(std::string& out) const {
  out.append(filename->view());
  out += ':';
  out.append(std::to_string(lineno));
  out += ':';
  out.append(std::to_string(column));
}

const LexPosition_t* endOfInputPosition() { return make<LexPosition_t>(sym("EOF"), 0, 0); }

const LexPosition_t* nowherePosition() {
  static const LexPosition_t* p = new (NoGC) LexPosition_t(sym("<nowhere>"), 0, 0);
  return p;
}

// The virtual qualifiedName() makes the text start with the thrown class's name, unless that class
// inherits its parent's.
std::string Exception::text() const {
  std::string s(qualifiedName());
  s += '@';
  s += file_;
  s += '(';
  s += std::to_string(line_);
  s += "): ";
  s += message_;
  return s;
}

// With tUnseenFailures set, the message stays the bare msg and no call stack is rendered; the
// position is kept either way.
PositionedFailure::PositionedFailure(const LexPosition_t* pos, std::string_view msg,
                                     const char* file, int line)
    : Exception(detail::tUnseenFailures ? std::string(msg) : composeMessage(pos, msg), file, line) {
  if (pos) pos_.emplace(*pos);
}

void PositionedFailure::composeAlways(const LexPosition_t* pos, std::string_view msg) {
  // With the flag clear, the constructor has already composed message_.
  if (detail::tUnseenFailures) message_ = composeMessage(pos, msg);
}

}  // namespace velmor
