// Program::Compile: parse, resolve, compile.
#include "starlark/compile/bytecode.h"
#include "starlark/resolve/resolve.h"
#include "starlark/syntax/parser.h"

namespace fenra::starlark {

Result<std::shared_ptr<const Program>> Program::Compile(
    std::string_view filename, std::string_view source,
    const std::function<bool(std::string_view)>& is_predeclared, const Dialect& dialect) {
  auto file = syntax::ParseFile(filename, source);
  if (!file.ok()) return file.error();
  auto is_universal = [](std::string_view name) { return Universe::IndexOf(name).has_value(); };
  auto never = [](std::string_view) { return false; };
  Status s = resolve::ResolveFile(**file, dialect, is_predeclared ? is_predeclared : never,
                                  is_universal);
  if (!s.ok()) return s.error();
  auto compiled = compile::CompileFile(**file, dialect);
  if (!compiled.ok()) return compiled.error();
  std::shared_ptr<Program> p(new Program());
  p->impl_ = std::move(compiled.value());
  return std::shared_ptr<const Program>(std::move(p));
}

}  // namespace fenra::starlark
