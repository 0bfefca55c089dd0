// Scanner and parser: Starlark source text to a syntax tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/base.h"
#include "starlark/syntax/ast.h"

namespace fenra::starlark::syntax {

// Limits that keep hostile sources from exhausting the stack.
inline constexpr int kMaxNesting = 200;  // brackets, blocks and expression depth

// Parses a whole file. A syntax error's message is "FILE:LINE:COL: message".
// The parser accepts `while` loops syntactically; whether they are allowed is
// the resolver's decision.
base::Result<std::unique_ptr<File>> ParseFile(std::string_view filename, std::string_view src);

// Formats a position as "FILE:LINE:COL".
std::string FormatPos(std::string_view filename, Pos pos);

}  // namespace fenra::starlark::syntax
