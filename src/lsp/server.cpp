// Requests and notifications of the protocol, each answered from a document's analysis.
#include "lsp/server.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "velmor/failure.hpp"
#include "velmor/vocabulary.hpp"

namespace velmor::lsp {

namespace {

// Fixed texts of the error answers. Those named kFmt hold one %s, which velmor::format fills with
// the method's name.
constexpr std::string_view kMsgNotInitialized = "the server has not been initialized";
constexpr std::string_view kMsgShuttingDown = "the server is shutting down";
constexpr std::string_view kMsgAlreadyInitialized = "the server is already initialized";
constexpr std::string_view kMsgNotJson = "the message is not valid JSON";
constexpr std::string_view kMsgNotRequest = "the message is neither a request nor a notification";
constexpr std::string_view kFmtUnknownMethod = "unknown method %s";
constexpr std::string_view kMsgOutOfMemory = "out of memory";
constexpr std::string_view kFmtBadParams = "invalid parameters for %s";

// Protocol numbers of the kinds used.
enum SymbolKind { kSymbolFunction = 12, kSymbolVariable = 13 };
enum CompletionKind {
  kCompletionFunction = 3,
  kCompletionVariable = 6,
  kCompletionKeyword = 14,
};

// Thrown by a request's handler to choose its own error code and text. dispatch catches it and
// answers the request with both.
struct RpcError {
  ErrorCode code;
  std::string message;
};

// Parameters of the wrong shape, found where they are read.
struct BadParams {};

// A line or character number: an integer (a float such as 1e30 converts to no integer).
int64_t integerAt(const Json& j, const char* key) {
  // A missing key makes at throw a Json exception rather than BadParams. dispatch turns either one
  // into the same invalid parameters message.
  const Json& v = j.at(key);
  // The JSON reader stores a non-negative integer as unsigned, so values above INT64_MAX can
  // arrive here. They are capped: 18446744073709551615 becomes 9223372036854775807, which offsetOf
  // takes as past the last line or past the line's end. A plain cast would make it -1, which as a
  // line means the start of the text.
  if (v.is_number_unsigned()) {
    return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  }
  // Parsed integers that get this far are negative, and they pass. offsetOf takes a negative line
  // as offset 0 and a negative character as the start of its line.
  if (!v.is_number_integer()) throw BadParams{};
  return v.get<int64_t>();
}

LspPosition positionOf(const Json& j) {
  if (!j.is_object()) throw BadParams{};
  return {integerAt(j, "line"), integerAt(j, "character")};
}

// Strips blanks and tabs only. Line breaks need no care here, since lineAround has already left
// them off.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const WordDoc* keyword(std::string_view word) {
  for (const WordDoc& k : kKeywords) {
    if (k.name == word) return &k;
  }
  return nullptr;
}

// The short note beside a symbol or under a hover. Functions and variables leave the switch and
// give their layer, or an empty string when they have none, which hover takes to mean that there
// is no second paragraph to write.
std::string detailOf(const Binding& b) {
  switch (b.kind) {
    case BindingKind::Lift:
      return "lift function of " + b.name;
    case BindingKind::Macro:
      return "macro";
    case BindingKind::Parameter:
      return "parameter";
    case BindingKind::Pattern:
      return "case pattern variable";
    case BindingKind::Function:
    case BindingKind::Variable:
      break;
  }
  return b.layer.empty() ? std::string() : "in " + b.layer;
}

// What a binding's hover and completion show: the first line of its declaration (for a
// parameter or a pattern variable, the line it is written on).
std::string firstLine(const TextDocument& doc, const Binding& b) {
  std::string_view line = doc.lineAround(b.declaration.begin);
  if (b.kind != BindingKind::Parameter && b.kind != BindingKind::Pattern) {
    // lineAround returns a view into the document's own text, so the distance between the two data
    // pointers is the offset at which the line starts.
    std::size_t lineStart = static_cast<std::size_t>(line.data() - doc.text().data());
    line.remove_prefix(b.declaration.begin - lineStart);
    // Drops what follows the declaration on the same line. substr stops at the line's end, so a
    // declaration of several lines keeps its first one: for a line of 30 bytes starting at 100 and
    // a declaration [104, 150), 4 bytes go in front and the 26 left are all kept.
    line = line.substr(0, b.declaration.end - b.declaration.begin);
  }
  return std::string(trimmed(line));
}

std::string codeBlock(std::string_view code) { return "```velmor\n" + std::string(code) + "\n```"; }

// A binding as completion offers it, with its declaration's first line.
Json completionItem(const TextDocument& doc, const Binding& b) {
  // Lift functions do not get here: analysed and completion both leave them out before they call
  // this.
  bool function = b.kind == BindingKind::Function || b.kind == BindingKind::Macro;
  return {{"label", b.name},
          {"kind", function ? kCompletionFunction : kCompletionVariable},
          {"detail", firstLine(doc, b)}};
}

}  // namespace

// The server's loop: publish what is due, read one message, handle it. It ends on the exit
// notification, when read has no more messages to give, or once a write has failed.
int Server::run() {
  while (!exit_ && !outputGone_) {
    // Diagnostics wait while edits keep coming: only the text the editor settles on is read.
    if (!transport_.moreWaiting()) publishPending();
    try {
      std::optional<Incoming> in = transport_.read();
      if (!in) break;
      handle(*in);
    } catch (const std::bad_alloc&) {
      // A message too big for the memory left: refused, and the server goes on.
      respondError(nullptr, ErrorCode::InternalError, kMsgOutOfMemory);
    }
  }
  // The protocol ties the exit status to the order of the closing messages: 0 when shutdown was
  // requested before the end, 1 otherwise.
  return shutdown_ ? 0 : 1;
}

bool Server::send(const Json& msg) {
  // Once a write has failed, later messages are dropped here. The flag is not lowered again, and
  // run stops on it.
  if (outputGone_) return false;
  // Text the document held is sent back (hover, symbols); a broken byte is replaced rather
  // than failing the message.
  std::string out = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (!transport_.write(out)) outputGone_ = true;
  return !outputGone_;
}

// id is the request's own, or null where the message gave no id that could be read.
void Server::respondError(const Json& id, ErrorCode code, std::string_view message) {
  send({{"jsonrpc", "2.0"},
        {"id", id},
        {"error", {{"code", static_cast<int>(code)}, {"message", std::string(message)}}}});
}

void Server::handle(const Incoming& in) {
  if (!in.framingError.empty())
    return respondError(nullptr, ErrorCode::InvalidRequest, in.framingError);
  // The last argument turns exceptions off, so malformed text gives a discarded value, tested on
  // the next line, instead of a throw.
  Json msg = Json::parse(in.body, nullptr, false);
  if (msg.is_discarded()) return respondError(nullptr, ErrorCode::ParseError, kMsgNotJson);
  dispatch(msg);
}

// Tells requests from notifications by the id and turns whatever a handler throws into an answer.
// The checks run from the message's shape to the server's state, so each one may rely on those
// before it.
void Server::dispatch(const Json& msg) {
  if (!msg.is_object()) return respondError(nullptr, ErrorCode::InvalidRequest, kMsgNotRequest);
  auto method = msg.find("method");
  auto id = msg.find("id");
  // An id must be an integer or a string to be sent back. A null or fractional id counts as
  // invalid, which is not the same as having none.
  const bool validId = id != msg.end() && (id->is_number_integer() || id->is_string());
  if (method == msg.end() || !method->is_string()) {
    // A response to a request of ours (the server sends none) needs no answer.
    if (id != msg.end() && (msg.contains("result") || msg.contains("error"))) return;
    return respondError(validId ? *id : Json(nullptr), ErrorCode::InvalidRequest, kMsgNotRequest);
  }
  // A message with a malformed id is not taken for a notification, since its sender expects an
  // answer. The id cannot be repeated, so the answer carries null.
  if (id != msg.end() && !validId) {
    return respondError(nullptr, ErrorCode::InvalidRequest, kMsgNotRequest);
  }
  const std::string& name = method->get_ref<const std::string&>();
  // Static, so that params can refer either to it or to the message's own value without a copy.
  // Handlers then find no keys in it, just as in an empty object.
  static const Json kNoParams = Json::object();
  auto p = msg.find("params");
  const Json& params = p == msg.end() ? kNoParams : *p;
  // A malformed id has been answered above, so here the message has no id at all. A notification
  // gets no response, and its failures go to the client's log instead.
  if (!validId) {
    try {
      notification(name, params);
    } catch (const BadParams&) {
      // BadParams does not derive from std::exception, so it needs a handler of its own beside the
      // general one below. Both log the same text.
      std::string message = velmor::format(kFmtBadParams, {name});
      send({{"jsonrpc", "2.0"},
            {"method", "window/logMessage"},
            {"params", {{"type", 1}, {"message", message}}}});
    } catch (const std::exception&) {
      std::string message = velmor::format(kFmtBadParams, {name});
      send({{"jsonrpc", "2.0"},
            {"method", "window/logMessage"},
            {"params", {{"type", 1}, {"message", message}}}});
    }
    return;
  }
  if (!initialized_ && name != "initialize") {
    return respondError(*id, ErrorCode::ServerNotInitialized, kMsgNotInitialized);
  }
  // Applies to each later request, a second shutdown or initialize included. Notifications have
  // already branched off above, so exit still gets through.
  if (shutdown_) return respondError(*id, ErrorCode::InvalidRequest, kMsgShuttingDown);
  try {
    // The result is complete before anything is sent, so a handler that throws leaves no
    // half-written response ahead of the error.
    Json result = request(name, params);
    send({{"jsonrpc", "2.0"}, {"id", *id}, {"result", result}});
  } catch (const RpcError& e) {
    respondError(*id, e.code, e.message);
  } catch (const BadParams&) {
    respondError(*id, ErrorCode::InvalidParams, velmor::format(kFmtBadParams, {name}));
  } catch (const Json::exception&) {
    respondError(*id, ErrorCode::InvalidParams, velmor::format(kFmtBadParams, {name}));
  } catch (const std::bad_alloc&) {
    respondError(*id, ErrorCode::InternalError, kMsgOutOfMemory);
  }
}

Json Server::request(const std::string& method, const Json& params) {
  if (method == "initialize") return initialize(params);
  if (method == "shutdown") {
    // Only noted here: run keeps reading until exit arrives, and dispatch refuses the requests
    // that come in between.
    shutdown_ = true;
    return nullptr;
  }
  // These methods answer with a list, so for a document that is not open they give an empty one.
  // The others, definition and hover, give null.
  const bool listing = method == "textDocument/documentSymbol" ||
                       method == "textDocument/references" || method == "textDocument/completion";
  // Looks the document up once for all the methods below and runs answer only if it is open, so
  // the handlers can take a Document by reference.
  auto withDocument = [&](auto answer) -> Json {
    Document* d = find(params);
    if (!d) return listing ? Json::array() : Json(nullptr);
    return answer(*d);
  };
  if (method == "textDocument/documentSymbol") {
    return withDocument([&](Document& d) { return documentSymbols(d); });
  }
  if (method == "textDocument/definition") {
    return withDocument([&](Document& d) { return definition(d, params); });
  }
  if (method == "textDocument/references") {
    return withDocument([&](Document& d) { return references(d, params); });
  }
  if (method == "textDocument/hover") {
    return withDocument([&](Document& d) { return hover(d, params); });
  }
  if (method == "textDocument/completion") {
    return withDocument([&](Document& d) { return completion(d, params); });
  }
  throw RpcError{ErrorCode::MethodNotFound, velmor::format(kFmtUnknownMethod, {method})};
  return nullptr;
}

void Server::notification(const std::string& method, const Json& params) {
  // Comes before the test of initialized_, so a client can also stop a server it did not
  // initialize. run then returns 1, as no shutdown was accepted.
  if (method == "exit") {
    exit_ = true;
    return;
  }
  if (!initialized_) return;  // notifications before initialize are dropped
  if (method == "textDocument/didOpen") {
    const Json& td = params.at("textDocument");
    std::string uri = td.at("uri").get<std::string>();
    // Filled completely before it goes into documents_: if a field is missing or has the wrong
    // type, the throw leaves the open documents as they were.
    Document d;
    d.text = TextDocument(td.at("text").get<std::string>());
    d.version = td.value("version", int64_t{0});
    // Opening a uri that is already open replaces the whole document, with its analysis and its
    // lastNames.
    documents_.insert_or_assign(uri, std::move(d));
  } else if (method == "textDocument/didChange") {
    Document* d = find(params);
    if (!d) return;
    // Every change is read before any is made: a notification that fails half-way must not
    // leave a text that its analysis no longer describes.
    struct Change {
      std::optional<std::pair<LspPosition, LspPosition>> range;  // none: the whole text
      std::string text;
    };
    std::vector<Change> changes;
    for (const Json& change : params.at("contentChanges")) {
      Change c{std::nullopt, change.at("text").get<std::string>()};
      // Without a range the change carries the whole text. A range that is present but malformed
      // throws here, before any change has been applied.
      if (auto r = change.find("range"); r != change.end()) {
        c.range.emplace(positionOf(r->at("start")), positionOf(r->at("end")));
      }
      changes.push_back(std::move(c));
    }
    // Lowered before the edits: the next use of the document reads it anew, and publishPending
    // sends its diagnostics again.
    d->analysed = false;
    d->published = false;
    for (Change& c : changes) {
      if (!c.range) {
        d->text = TextDocument(std::move(c.text));
        continue;
      }
      // Offsets are worked out here and not in the reading loop, because each change counts its
      // positions in the text left by the changes before it. Inserting "a" at 0:0 and then "b" at
      // 0:1 gives "ab" at the start of the text.
      std::size_t begin = d->text.offsetOf(c.range->first);
      std::size_t end = d->text.offsetOf(c.range->second);
      // replace clamps end to begin, so a reversed range left as it is would delete nothing.
      if (end < begin) std::swap(begin, end);
      d->text.replace(begin, end, c.text);
    }
    const Json& td = params.at("textDocument");
    auto version = td.find("version");
    // When no integer version is given the earlier one stays, and publish goes on sending it.
    if (version != td.end() && version->is_number_integer()) {
      d->version = version->get<int64_t>();
    }
  } else if (method == "textDocument/didClose") {
    std::string uri = params.at("textDocument").at("uri").get<std::string>();
    // erase returns how many documents it removed, so only one that was open is answered. The
    // empty list clears the diagnostics the client still shows for it.
    if (documents_.erase(uri)) {
      send({{"jsonrpc", "2.0"},
            {"method", "textDocument/publishDiagnostics"},
            {"params", {{"uri", uri}, {"diagnostics", Json::array()}}}});
    }
  }
  // Everything else ($/cancelRequest, initialized, didSave, settings) needs nothing.
}

// Gives nullptr, without throwing, for parameters of the wrong shape as well as for a uri that is
// not open. The pointer leads into documents_ and must not be used after the document is closed.
Server::Document* Server::find(const Json& params) {
  auto td = params.find("textDocument");
  if (td == params.end() || !td->is_object()) return nullptr;
  auto uri = td->find("uri");
  if (uri == td->end() || !uri->is_string()) return nullptr;
  auto it = documents_.find(uri->get_ref<const std::string&>());
  return it == documents_.end() ? nullptr : &it->second;
}

// Reads the text at most once between edits: publishing and requests share the stored analysis
// until didChange lowers the flag. The reference returned is to d.analysis, which the next reading
// overwrites.
const Analysis& Server::analysed(Document& d) {
  if (!d.analysed) {
    d.analysis = Analysis::of(d.text);
    d.analysed = true;
    // After a failed reading the older names stay, for completion to offer. They are kept as
    // finished items because their spans would no longer fit the edited text.
    if (d.analysis.indexed) {
      d.lastNames.clear();
      for (const Binding& b : d.analysis.bindings) {
        if (b.topLevel && b.kind != BindingKind::Lift) {
          d.lastNames.emplace_back(b.name, completionItem(d.text, b));
        }
      }
    }
  }
  return d.analysis;
}

void Server::publishPending() {
  for (auto& [uri, d] : documents_) {
    if (!d.published) publish(uri, d);
  }
}

void Server::publish(const std::string& uri, Document& d) {
  const Analysis& a = analysed(d);
  Json diagnostics = Json::array();
  if (a.diagnostic) {
    // There is at most one diagnostic, since the parser stops at the first error. With none, the
    // empty list is still sent, which removes an error shown earlier.
    diagnostics.push_back({{"range", range(d.text, a.diagnostic->span)},
                           {"severity", 1},
                           {"source", "velmor"},
                           {"message", a.diagnostic->message}});
  }
  d.published = true;
  send({{"jsonrpc", "2.0"},
        {"method", "textDocument/publishDiagnostics"},
        {"params", {{"uri", uri}, {"version", d.version}, {"diagnostics", diagnostics}}}});
}

Json Server::initialize(const Json&) {
  // dispatch lets initialize through in either state, so a repeated one is refused here.
  if (initialized_) throw RpcError{ErrorCode::InvalidRequest, std::string(kMsgAlreadyInitialized)};
  initialized_ = true;
  // What is announced must match the rest of the code: utf-16 is how lspOf and offsetOf count
  // characters, change 2 asks for incremental edits, which didChange applies range by range, and
  // each provider has its branch in request.
  return {{"capabilities",
           {{"positionEncoding", "utf-16"},
            {"textDocumentSync", {{"openClose", true}, {"change", 2}}},
            {"documentSymbolProvider", true},
            {"definitionProvider", true},
            {"referencesProvider", true},
            {"hoverProvider", true},
            {"completionProvider", {{"resolveProvider", false}}}}},
          {"serverInfo", {{"name", "velmor-lsp"}, {"version", "0.1.0"}}}};
}

// Turns bytes into the protocol's positions. With a four-byte code point at the start of the line,
// the span [4, 7) of an ASCII name becomes characters 2 to 5, as that code point takes two UTF-16
// units.
Json Server::range(const TextDocument& doc, Span s) const {
  LspPosition a = doc.lspOf(s.begin), b = doc.lspOf(s.end);
  return {{"start", {{"line", a.line}, {"character", a.character}}},
          {"end", {{"line", b.line}, {"character", b.character}}}};
}

Json Server::location(const std::string& uri, const TextDocument& doc, Span s) const {
  return {{"uri", uri}, {"range", range(doc, s)}};
}

namespace {
std::size_t offsetAt(const TextDocument& doc, const Json& params) {
  return doc.offsetOf(positionOf(params.at("position")));
}
// Refers into params, so it lives no longer than they do. Handlers run only after find has seen
// the uri as a string, so at does not throw here.
const std::string& uriOf(const Json& params) {
  return params.at("textDocument").at("uri").get_ref<const std::string&>();
}
}  // namespace

Json Server::documentSymbols(Document& d) {
  const Analysis& a = analysed(d);
  Json out = Json::array();
  for (const Binding& b : a.bindings) {
    if (!b.topLevel) continue;
    std::string detail = detailOf(b);
    // A lift function's name is its layer, such as "@sign". The added sign gives "@@sign", as the
    // source writes it.
    out.push_back({{"name", b.kind == BindingKind::Lift ? "@" + b.name : b.name},
                   {"detail", detail},
                   {"kind", b.kind == BindingKind::Variable ? kSymbolVariable : kSymbolFunction},
                   {"range", range(d.text, b.declaration)},
                   {"selectionRange", range(d.text, b.nameSpan)}});
  }
  return out;
}

Json Server::definition(Document& d, const Json& params) {
  const Analysis& a = analysed(d);
  // bindingAt accepts the name itself as well as its uses, so asking on a declaration answers with
  // that same declaration.
  int32_t b = a.bindingAt(offsetAt(d.text, params));
  if (b < 0) return nullptr;
  return location(uriOf(params), d.text, a.bindings[static_cast<std::size_t>(b)].nameSpan);
}

Json Server::references(Document& d, const Json& params) {
  const Analysis& a = analysed(d);
  // When the context or its field is missing, the declaration is included.
  bool withDeclaration = params.value("/context/includeDeclaration"_json_pointer, true);
  Json out = Json::array();
  for (Span s : a.references(a.bindingAt(offsetAt(d.text, params)), withDeclaration)) {
    out.push_back(location(uriOf(params), d.text, s));
  }
  return out;
}

// Tries a binding of the document first, then a keyword, then a built-in, and answers null when
// none is at the position.
Json Server::hover(Document& d, const Json& params) {
  const Analysis& a = analysed(d);
  std::size_t off = offsetAt(d.text, params);
  auto answer = [&](std::string markdown, Span s) -> Json {
    return {{"contents", {{"kind", "markdown"}, {"value", std::move(markdown)}}},
            {"range", range(d.text, s)}};
  };
  int32_t b = a.bindingAt(off);
  if (b >= 0) {
    const Binding& binding = a.bindings[static_cast<std::size_t>(b)];
    const Use* u = a.useAt(off);
    // The range sent back is the use under the cursor. On the declaration no use of this binding
    // is there, and its name is marked instead.
    Span at = u && u->binding == b ? u->span : binding.nameSpan;
    std::string text = codeBlock(firstLine(d.text, binding));
    std::string detail = detailOf(binding);
    if (!detail.empty()) text += "\n\n" + detail;
    return answer(std::move(text), at);
  }
  // A keyword, where the token under the cursor (or just before it) is one.
  auto after = std::upper_bound(a.tokens.begin(), a.tokens.end(), off,
                                [](std::size_t o, const Span& t) { return o < t.begin; });
  // after is the first token that begins beyond the cursor, so the two before it are the ones that
  // matter. Two are needed where tokens meet: with [0, 2) and [2, 3) and the cursor at 2, the
  // first step looks at [2, 3) and the second at [0, 2), which also touches the cursor.
  for (int k = 0; k < 2 && after != a.tokens.begin(); ++k) {
    const Span& t = *--after;
    if (!t.touches(off)) continue;
    std::string_view word = std::string_view(d.text.text()).substr(t.begin, t.end - t.begin);
    if (const WordDoc* kw = keyword(word)) {
      return answer("**" + std::string(kw->name) + "** (keyword): " + std::string(kw->description),
                    t);
    }
  }
  if (const Use* u = a.useAt(off); u && u->builtin >= 0) {
    const WordDoc& w = kBuiltins[static_cast<std::size_t>(u->builtin)];
    return answer(codeBlock(w.signature) + "\n\n" + std::string(w.description) + " (built-in)",
                  u->span);
  }
  return nullptr;
}

Json Server::completion(Document& d, const Json& params) {
  const Analysis& a = analysed(d);
  Json items = Json::array();
  // Names already offered. It drops repeats among the document's names and later keeps a built-in
  // from being listed beside a binding of the same name.
  std::unordered_set<std::string> seen;
  if (a.indexed) {
    for (int32_t i : a.visibleAt(offsetAt(d.text, params))) {
      const Binding& b = a.bindings[static_cast<std::size_t>(i)];
      if (b.kind != BindingKind::Lift && seen.insert(b.name).second) {
        items.push_back(completionItem(d.text, b));
      }
    }
  } else {
    // The text does not parse as it is being typed: the names of the last version that did.
    for (const auto& [name, item] : d.lastNames) {
      // lastNames has an entry for each top-level binding, so a name bound twice is in it twice.
      // The first entry is the one offered.
      if (seen.insert(name).second) items.push_back(item);
    }
  }
  for (const WordDoc& k : kKeywords) {
    items.push_back(
        {{"label", k.name}, {"kind", kCompletionKeyword}, {"detail", std::string(k.description)}});
  }
  for (const WordDoc& w : kBuiltins) {
    if (!seen.insert(std::string(w.name)).second) continue;  // rebound by the program
    items.push_back({{"label", w.name},
                     {"kind", w.isValue ? kCompletionVariable : kCompletionFunction},
                     {"detail", std::string(w.signature) + ": " + std::string(w.description)}});
  }
  return items;
}

}  // namespace velmor::lsp
