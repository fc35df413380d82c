// Positions, message composition and the per-thread call stack.
#include "velmor/failure.hpp"

#include <cstring>

namespace velmor {

std::string format(std::string_view fmt, std::initializer_list<std::string_view> args) {
  std::string out;
  auto it = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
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

namespace {
void appendLine(std::string& out, const LexPosition_t* pos, std::string_view text) {
  out += '\n';
  if (pos) {
    out += '[';
    pos->writeText(out);
    out += "] ";
  } else {
    out += "[??] ";
  }
  out.append(text);
}
}  // namespace

std::string composeMessage(const LexPosition_t* pos, std::string_view msg) {
  std::string out;
  appendLine(out, pos, msg);
  const CallStack& cs = CallStack::current();
  std::size_t n = cs.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (n > 2 * kTraceKeep && k == kTraceKeep) {
      out += "\n[...] ";
      out += std::to_string(n - 2 * kTraceKeep);
      out += " calls left out";
      k = n - kTraceKeep;
    }
    const CallStackEntry& e = cs.at(n - 1 - k);
    appendLine(out, e.pos, e.label()->view());
  }
  return out;
}

PositionedFailure::PositionedFailure(const LexPosition_t* pos, std::string_view msg,
                                     const char* file, int line)
    : Exception(detail::tUnseenFailures ? std::string(msg) : composeMessage(pos, msg), file, line) {
  if (pos) pos_.emplace(*pos);
}

void PositionedFailure::composeAlways(const LexPosition_t* pos, std::string_view msg) {
  if (detail::tUnseenFailures) message_ = composeMessage(pos, msg);
}

namespace detail {
thread_local constinit CallStack tCallStack;
thread_local constinit int tUnseenFailures = 0;
}  // namespace detail

void CallStack::grow() {
  std::size_t cap = capacity_ ? capacity_ * 2 : 256;
  // Uncollectable, hence scanned: the entries keep their positions alive.
  auto* fresh = static_cast<CallStackEntry*>(tricks::allocRoot(cap * sizeof(CallStackEntry)));
  if (size_) std::memcpy(fresh, data_, size_ * sizeof(CallStackEntry));
  if (data_) GC_FREE(data_);
  data_ = fresh;
  capacity_ = cap;
}

}  // namespace velmor
