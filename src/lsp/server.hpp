// The language server: the protocol's requests and notifications over a transport, answered
// from each open document's analysis.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "lsp/analysis.hpp"
#include "lsp/transport.hpp"

namespace velmor::lsp {

using Json = nlohmann::json;

// Error codes of the protocol.
enum class ErrorCode : int {
  ParseError = -32700,
  InvalidRequest = -32600,
  MethodNotFound = -32601,
  InvalidParams = -32602,
  InternalError = -32603,
  ServerNotInitialized = -32002,
};

class Server {
 public:
  explicit Server(Transport& transport) : transport_(transport) {}
  // Serves until the exit notification or the end of the input; returns the exit status.
  int run();

 private:
  struct Document {
    TextDocument text;
    int64_t version = 0;
    Analysis analysis;
    bool analysed = false;
    bool published = false;
    // The top-level names of the last version that parsed, with their completion items,
    // offered while the text being typed does not parse.
    std::vector<std::pair<std::string, Json>> lastNames;
  };

  void handle(const Incoming& in);
  void dispatch(const Json& msg);
  Json request(const std::string& method, const Json& params);
  void notification(const std::string& method, const Json& params);
  void publishPending();

  Document* find(const Json& params);
  const Analysis& analysed(Document& d);
  void publish(const std::string& uri, Document& d);

  Json initialize(const Json& params);
  Json documentSymbols(Document& d);
  Json definition(Document& d, const Json& params);
  Json references(Document& d, const Json& params);
  Json hover(Document& d, const Json& params);
  Json completion(Document& d, const Json& params);

  Json range(const TextDocument& doc, Span s) const;
  Json location(const std::string& uri, const TextDocument& doc, Span s) const;

  bool send(const Json& msg);
  void respondError(const Json& id, ErrorCode code, std::string_view message);

  Transport& transport_;
  std::map<std::string, Document> documents_;
  bool initialized_ = false;
  bool shutdown_ = false;
  bool exit_ = false;
  bool outputGone_ = false;
};

}  // namespace velmor::lsp
