// The words a newcomer meets before writing any: the keywords and the built-in globals, each
// with a line saying what it is, for completion in the REPL and in editors.
#pragma once

#include <string_view>

namespace velmor {

struct WordDoc {
  std::string_view name;
  std::string_view signature;  // how a call is written; empty for keywords
  std::string_view description;
  bool isValue = false;  // a value such as argv, not a function
};

// Keywords have their meaning only where the grammar looks for them: none is reserved.
inline constexpr WordDoc kKeywords[] = {
    {"let", "", "declaration: let x = e; or let f(x) { body }"},
    {"var", "", "declaration, the same as let"},
    {"def", "", "declaration, the same as let"},
    {"in", "", "separates a statement from the rest of its block, like ;"},
    {"if", "", "conditional: if c then a else b (or if c: a else b)"},
    {"then", "", "after the condition of if"},
    {"else", "", "the branch of if taken when the condition is 0"},
    {"case", "", "pattern matching: case e when pattern: body ..."},
    {"when", "", "one clause of case: when pattern: body"},
    {"fun", "", "function literal: fun(x, y) { body }"},
    {"λ", "", "function literal, the same as fun"},
};

// The globals every program starts with: the primitives, in the order they are installed,
// and argv. A unit test holds this list to what the evaluator installs.
inline constexpr WordDoc kBuiltins[] = {
    {"+", "a + b", "sum of two integers"},
    {"-", "a - b", "difference of two integers"},
    {"*", "a * b", "product of two integers"},
    {"/", "a / b", "quotient of two integers, truncated toward zero"},
    {"%", "a % b", "remainder of two integers, with the sign of a"},
    {"||", "a || b", "1 if either integer is non-zero, else 0 (both are evaluated)"},
    {"&&", "a && b", "1 if both integers are non-zero, else 0 (both are evaluated)"},
    {"~", "a ~ b", "string of the text forms of a and b, joined"},
    {"<", "a < b", "1 if a orders before b, else 0"},
    {">", "a > b", "1 if a orders after b, else 0"},
    {"<=", "a <= b", "1 if a orders before b or equals it, else 0"},
    {">=", "a >= b", "1 if a orders after b or equals it, else 0"},
    {"==", "a == b", "1 if a and b are equal, else 0"},
    {"!=", "a != b", "1 if a and b differ, else 0"},
    {"if", "if(c, fun(){a}, fun(){b})",
     "calls the first function if c is non-zero, else the second"},
    {"_isint", "_isint(v)", "1 if v is an integer, else 0"},
    {"_isstr", "_isstr(v)", "1 if v is a string, else 0"},
    {"_isfun", "_isfun(v)", "1 if v is a function, else 0"},
    {"_isbot", "_isbot(v)", "1 if v is the bottom value, else 0"},
    {"_istbl", "_istbl(v)", "1 if v is a table, else 0"},
    {".", "t.name", "the field name of table t; an error if t has none"},
    {".?", "t.?name", "1 if table t has the field name, else 0"},
    {".=", ".=(t, \"name\", v)", "a new table: t extended by the field name bound to v"},
    {"{}", "{}", "a new empty table"},
    {"print", "print(v)", "writes the text form of v and a line break; returns v"},
    {"gensym", "gensym()", "a fresh name, a string such as \"$0\""},
    {"rand", "rand(n)", "a random integer from 0 to n - 1"},
    {"argv", "argv", "the command line's arguments after the script, as a list", true},
};

}  // namespace velmor
