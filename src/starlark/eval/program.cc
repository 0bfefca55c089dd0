// Program::Compile: parse, resolve, compile, and tell whether the top level
// only binds functions and constants.
#include <set>

#include "starlark/compile/bytecode.h"
#include "starlark/resolve/resolve.h"
#include "starlark/syntax/parser.h"

namespace fenra::starlark {

namespace {

using syntax::Expr;
using syntax::ExprKind;
using syntax::Stmt;
using syntax::StmtKind;

// Whether evaluating e at top level always gives the same immutable value
// (or always the same error) and has no other effect. `bound` holds the
// globals already bound to such values by earlier statements.
bool ConstantExpr(const Expr& e, const std::set<std::string, std::less<>>& bound);

// Only the defaults matter here: they are evaluated when the def or lambda itself is, while the
// body waits for a call. So `def f(x=[])` is rejected for its list, and a body that builds lists
// is not looked at. A parameter without a default has a null default_value and is passed over.
bool ConstantFunction(const syntax::FunctionDef& fn,
                      const std::set<std::string, std::less<>>& bound) {
  for (const syntax::Param& p : fn.params) {
    if (p.default_value != nullptr && !ConstantExpr(*p.default_value, bound)) return false;
  }
  return true;
}

bool ConstantExpr(const Expr& e, const std::set<std::string, std::less<>>& bound) {
  switch (e.kind) {
    case ExprKind::Int:
    case ExprKind::Float:
    case ExprKind::String:
    case ExprKind::Bytes:
      return true;
    case ExprKind::Ident: {
      const auto& id = static_cast<const syntax::IdentExpr&>(e);
      // Without a binding there is no scope to judge by, so the name counts as not constant.
      if (id.binding == nullptr) return false;
      if (id.binding->scope == syntax::Scope::Universal) {
        // Of the universal names only these three are accepted; any other makes the whole
        // expression non-constant.
        return id.name == "None" || id.name == "True" || id.name == "False";
      }
      // A global counts only once an earlier statement has put it in `bound`. With `x = y` placed
      // before `y = 1`, y is not there yet and the answer is false.
      return id.binding->scope == syntax::Scope::Global && bound.count(id.name) > 0;
    }
    case ExprKind::Tuple: {
      // Tuples share the ListExpr node type with lists, hence the cast. An empty tuple has nothing
      // to check and is constant.
      for (const auto& item : static_cast<const syntax::ListExpr&>(e).items) {
        if (!ConstantExpr(*item, bound)) return false;
      }
      return true;
    }
    case ExprKind::Unary:
      return ConstantExpr(*static_cast<const syntax::UnaryExpr&>(e).operand, bound);
    case ExprKind::Binary: {
      const auto& b = static_cast<const syntax::BinaryExpr&>(e);
      // An operator that fails on constant operands still qualifies: `1 // 0` gives the same error
      // on every run.
      return ConstantExpr(*b.x, bound) && ConstantExpr(*b.y, bound);
    }
    case ExprKind::Cond: {
      const auto& c = static_cast<const syntax::CondExpr&>(e);
      // Both branches must qualify, although evaluation takes just one of them.
      return ConstantExpr(*c.cond, bound) && ConstantExpr(*c.then_expr, bound) &&
             ConstantExpr(*c.else_expr, bound);
    }
    case ExprKind::Lambda:
      return ConstantFunction(*static_cast<const syntax::LambdaExpr&>(e).fn, bound);
    default:
      // Lists, dicts and comprehensions build mutable values; calls, attribute
      // reads and indexing may do anything.
      return false;
  }
}

// Adds the names an assignment target binds, when it is made of plain names.
bool BindTargets(const Expr& lhs, std::set<std::string, std::less<>>& bound) {
  // Names go into `bound` as the walk proceeds, so `a, (b, c) = ...` adds a, b and c. A false
  // result can leave some of them behind, which does no harm because the caller then gives up on
  // the whole file.
  if (lhs.kind == ExprKind::Ident) {
    bound.insert(static_cast<const syntax::IdentExpr&>(lhs).name);
    return true;
  }
  if (lhs.kind == ExprKind::Tuple || lhs.kind == ExprKind::List) {
    for (const auto& item : static_cast<const syntax::ListExpr&>(lhs).items) {
      if (!BindTargets(*item, bound)) return false;
    }
    return true;
  }
  // Other targets, such as `x[0] = 1`, write into an existing value instead of binding a name.
  return false;
}

// Statements are taken in source order and `bound` grows along the way, so each one is judged
// against the names bound before it. The first statement that does not qualify settles the answer;
// an empty file gives true.
bool TopLevelBindsOnlyConstants(const syntax::File& file) {
  std::set<std::string, std::less<>> bound;
  for (const auto& s : file.stmts) {
    switch (s->kind) {
      case StmtKind::Pass:
        break;
      case StmtKind::Expr:
        if (!ConstantExpr(*static_cast<const syntax::ExprStmt&>(*s).expr, bound)) return false;
        break;
      case StmtKind::Def: {
        const auto& d = static_cast<const syntax::DefStmt&>(*s);
        if (!ConstantFunction(*d.fn, bound)) return false;
        // Added after the defaults were checked, so `def f(x=f)` qualifies only if f was already
        // bound.
        bound.insert(d.name->name);
        break;
      }
      case StmtKind::Assign: {
        const auto& a = static_cast<const syntax::AssignStmt&>(*s);
        // The right side is checked before the targets are bound, so a first `x = x` is rejected.
        if (a.augmented || !ConstantExpr(*a.rhs, bound)) return false;
        if (!BindTargets(*a.lhs, bound)) return false;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<const Program>> Program::Compile(
    std::string_view filename, std::string_view source,
    const std::function<bool(std::string_view)>& is_predeclared, const Dialect& dialect) {
  // Each stage works on the tree the earlier ones left, and the first error ends the compilation
  // and is returned unchanged.
  auto file = syntax::ParseFile(filename, source);
  if (!file.ok()) return file.error();
  auto is_universal = [](std::string_view name) { return Universe::IndexOf(name).has_value(); };
  auto never = [](std::string_view) { return false; };
  // Calling an empty std::function would throw, so a missing is_predeclared is replaced by a
  // predicate that recognises no name.
  Status s = resolve::ResolveFile(**file, dialect, is_predeclared ? is_predeclared : never,
                                  is_universal);
  if (!s.ok()) return s.error();
  auto compiled = compile::CompileFile(**file, dialect);
  if (!compiled.ok()) return compiled.error();
  std::shared_ptr<Program> p(new Program());
  p->impl_ = std::move(compiled.value());
  // This check reads the bindings in the tree, so it has to come after ResolveFile. A file with a
  // load is ruled out first, without walking its statements.
  p->reusable_globals_ = !p->impl_->has_load && TopLevelBindsOnlyConstants(**file);
  return std::shared_ptr<const Program>(std::move(p));
}

}  // namespace fenra::starlark
