// Syntax trees as tables and back, and the conversions from values to host types.
#pragma once

#include <functional>

#include "velmor/value.hpp"

namespace velmor {

inline constexpr std::string_view kMsgNotATable = "Invalid AST (not a table): ";
inline constexpr std::string_view kMsgNoIsField = "Invalid AST (no \"is\" field): ";
inline constexpr std::string_view kMsgUnknownIs = "Invalid AST (unknown \"is\" field): ";
// "Invalid AST (no \"" + key + "\" field) for \"" + kind + "\" node: " + table text
std::string missingFieldMessage(std::string_view key, std::string_view kind, const Table* t);
// "Cannot convert " + text of v + " to " + type name
std::string cannotConvertMessage(const Value* v, std::string_view typeName);

// The text form of a value, or "null" for an empty reference.
void writeValueText(std::string& out, const Value* v);
std::string valueText(const Value* v);

// Encodes one node; each child subtree is passed to childEncoder together with its slot
// (0 for fun, expr, vdef and funbody; 1 + i for argument i), in the order: vdef before expr,
// fun before the arguments, the arguments from the last to the first.
using ChildEncoder = std::function<Value*(const AST* child, std::size_t slot)>;
Table* encodeNode(const AST* node, const ChildEncoder& childEncoder);
Table* treeToTable(const AST* node);
Table* positionToTable(const LexPosition_t* pos);
Table* stringsToList(const GcVector<Symbol*>& strings);

// Every decoding error is raised at errorPos.
AST* tableToTree(const Value* v, const LexPosition_t* errorPos);
const LexPosition_t* tableToPosition(const Table* t);

BigInt valueToInteger(const Value* v, const LexPosition_t* errorPos);
std::string valueToString(const Value* v, const LexPosition_t* errorPos);
NodeList valueToTrees(const Value* v, const LexPosition_t* errorPos);
ParamList valueToParameters(const Value* v, const LexPosition_t* errorPos);
Parameter* valueToParameter(const Value* v, const LexPosition_t* errorPos);
GcVector<Symbol*> valueToStrings(const Value* v, const LexPosition_t* errorPos);

}  // namespace velmor
