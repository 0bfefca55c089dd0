// Name resolution: binds every identifier of a parsed file to a variable and
// checks the static rules of the language before compilation.
//
// Blocks nest as predeclared/universal names, then the module (globals),
// then functions and comprehensions. A name bound anywhere in a block means
// that binding throughout the block, also before the binding statement (such
// a use is an error at run time, not here).
//
// Annotations left in the tree (every Binding is owned by File::bindings):
// - IdentExpr::binding, Param::binding and DefStmt::name->binding point to a
//   Binding whose scope and index say where the variable lives (see Binding).
// - All uses of one variable share one Binding object, so when a nested
//   function captures a local, its scope turns from Local to Cell for every
//   use at once. Inside the capturing function the variable has its own
//   Binding with scope Free, one per function and variable.
// - Comprehensions are not functions: their loop variables are extra locals
//   of the enclosing function (File::toplevel at module level), each
//   comprehension with bindings of its own.
// - FunctionInfo (FunctionDef::info and File::toplevel) lists the locals in
//   slot order and the captured variables in closure order; freevars[i] is
//   the Binding in the directly enclosing function (a Cell there, or a Free
//   when that function captures it in turn from further out).
// - File::globals holds every name bound at top level (assignments, defs,
//   loops where allowed, loads) in order of first binding; File::predeclared
//   the predeclared names used, in index order.
// - Universal names have index -1; the compiler looks up the name.
//
// When ResolveFile fails the annotations are incomplete and the file must
// not be compiled.
#pragma once

#include <functional>
#include <string_view>

#include "base/base.h"
#include "starlark/starlark.h"
#include "starlark/syntax/ast.h"

namespace fenra::starlark::resolve {

// Resolves every name in `file` and fills the annotations. `is_predeclared`
// tells the names the host predeclares (they shadow universal names);
// `is_universal` the names of the universal table. Either may be empty. On
// failure the error is the first one in source order, as
// "FILE:LINE:COL: message".
base::Status ResolveFile(syntax::File& file, const Dialect& dialect,
                         const std::function<bool(std::string_view)>& is_predeclared,
                         const std::function<bool(std::string_view)>& is_universal);

}  // namespace fenra::starlark::resolve
