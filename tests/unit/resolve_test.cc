// Tests of name resolution: the annotations left in the tree and the static
// errors, from parsed source.
#include "starlark/resolve/resolve.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "starlark/syntax/parser.h"

namespace fenra::starlark::resolve {
namespace {

using namespace syntax;

// "range" is in both this set and kUniversal, so a case can show which one wins: `z = range` must
// come out as predeclared, not universal. The transparent std::less<> lets count take a
// string_view without building a std::string.
const std::set<std::string, std::less<>> kPredeclared = {"pre", "host", "range"};
// "set" stands only here, not in kPredeclared, so a plain `set()` falls through to the universal
// names, where the dialect's set flag decides whether it is an error. Adding it to kPredeclared
// would turn the rejected case into a host name, which is fine in every dialect.
const std::set<std::string, std::less<>> kUniversal = {"None", "True",  "False", "len", "print",
                                                       "set",  "range", "list",  "str"};

// This and IsUniversal are the two name predicates Resolve hands to ResolveFile. The expected
// dumps and errors depend on their sets: a name in neither, and not bound by the source, is
// reported as undefined.
bool IsPredeclared(std::string_view s) { return kPredeclared.count(s) != 0; }
bool IsUniversal(std::string_view s) { return kUniversal.count(s) != 0; }

// These words are part of the expected dumps, so renaming one breaks the cases that print it. The
// switch has no default, which lets a compiler warn about an enumerator that is not handled; the
// final "?" is reached only by a value outside the listed ones.
const char* ScopeName(Scope s) {
  switch (s) {
    case Scope::Undefined:
      return "undefined";
    case Scope::Local:
      return "local";
    case Scope::Cell:
      return "cell";
    case Scope::Free:
      return "free";
    case Scope::Global:
      return "global";
    case Scope::Predeclared:
      return "predeclared";
    case Scope::Universal:
      return "universal";
  }
  return "?";
}

// Writes one line per identifier ("x@L:C local 0") and per function, in
// source order, so a whole resolution can be compared with one string.
class Dumper {
 public:
  // Text is only ever appended and nothing clears it, so each resolved file needs a Dumper of its
  // own, as the tests below do.
  std::string out;

  // Dumps the statements first and then one summary line with the top level's own locals, the
  // globals and the predeclared names used. Top-level locals come from comprehensions: `y = [x for
  // x in x if x]` puts an x in the local list beside the global x.
  void File(const syntax::File& f) {
    Stmts(f.stmts);
    out += "toplevel";
    Locals(f.toplevel);
    out += " globals=[";
    for (size_t i = 0; i < f.globals.size(); ++i) {
      out += (i ? " " : "") + f.globals[i]->name;
      // A global's index has to be its position in the list. The summary prints names alone, so a
      // wrong index on a global that no identifier mentions would not show in the text and is
      // checked here.
      EXPECT_EQ(f.globals[i]->index, static_cast<int>(i));
      EXPECT_EQ(f.globals[i]->scope, Scope::Global);
    }
    out += "] predeclared=[";
    // The predeclared list holds bare names, in order of first use, without repeats: `pre + host +
    // pre` followed by `range` gives [pre host range], and both uses of pre print index 0.
    for (size_t i = 0; i < f.predeclared.size(); ++i) out += (i ? " " : "") + f.predeclared[i];
    out += "]\n";
  }

 private:
  void Ident(const IdentExpr& id) {
    out += id.name + "@" + std::to_string(id.pos.line) + ":" + std::to_string(id.pos.col) + " ";
    // An identifier the resolver left without a binding is written as "null" instead of being
    // dereferenced, so it appears as a difference in the dump rather than a crash.
    if (!id.binding) {
      out += "null\n";
      return;
    }
    EXPECT_EQ(id.binding->name, id.name);
    out += ScopeName(id.binding->scope);
    // Universal names are printed without an index. The other scopes print one, and what it counts
    // depends on the scope: a slot in the function's locals for local and cell, a position in its
    // freevars for free.
    if (id.binding->scope != Scope::Universal) out += " " + std::to_string(id.binding->index);
    out += "\n";
  }

  // Locals with their scope when it is not plain local, then captured
  // variables as the enclosing function sees them.
  void Locals(const FunctionInfo& info) {
    // Cells and plain locals share one numbering, and a variable keeps its slot when it becomes a
    // cell. With locals=[p:cell v:cell mid], mid is local 2 and v is cell 1. The expectation in
    // the loop holds each index to its position.
    out += " locals=[";
    for (size_t i = 0; i < info.locals.size(); ++i) {
      const Binding* b = info.locals[i];
      EXPECT_EQ(b->index, static_cast<int>(i)) << b->name;
      out += (i ? " " : "") + b->name;
      if (b->scope != Scope::Local) out += std::string(":") + ScopeName(b->scope);
    }
    out += "]";
    if (!info.freevars.empty()) {
      out += " free=[";
      for (size_t i = 0; i < info.freevars.size(); ++i) {
        const Binding* b = info.freevars[i];
        // The scope and index here belong to the enclosing function, not to this one. In the
        // closure case mid lists v:cell1 p:cell0, which are slots of outer; inner lists v:free0
        // p:free1, which are positions in mid's own free list. So mid carries both variables
        // through although its own code reads neither.
        out += (i ? " " : "") + b->name + ":" + ScopeName(b->scope) + std::to_string(b->index);
      }
      out += "]";
    }
  }

  // Serves both def and lambda. The header line comes first, then the defaults, then the body, so
  // a default is printed below "fn" even though it resolves in the enclosing scope.
  void Function(const FunctionDef& fn) {
    const FunctionInfo& info = fn.info;
    out += "fn " + info.name;
    // num_params counts the keyword-only parameters too but not *args or **kw. For `f(a, b=a0,
    // *args, c, d=2, **kw)` the header reads params=4 kwonly=2, and the slots are a b c d args kw:
    // named parameters first, then the two collectors.
    if (info.num_params) out += " params=" + std::to_string(info.num_params);
    if (info.num_kwonly) out += " kwonly=" + std::to_string(info.num_kwonly);
    if (info.has_varargs) out += " *";
    if (info.has_kwargs) out += " **";
    Locals(info);
    out += "\n";
    for (const auto& p : fn.params) {
      // A bare * is a parameter with an empty name; it takes no slot and so has no binding to
      // check.
      if (!p.name.empty()) {
        EXPECT_NE(p.binding, nullptr) << p.name;
        // The expectation above is not fatal and the walk goes on after it fails, so the pointer
        // is tested again before it is used.
        if (p.binding) {
          EXPECT_EQ(p.binding->name, p.name);
        }
      }
      Expr(p.default_value.get());
    }
    Stmts(fn.body);
  }

  void Stmts(const StmtList& stmts) {
    for (const auto& s : stmts) Stmt(*s);
  }

  void Stmt(const syntax::Stmt& s) {
    switch (s.kind) {
      case StmtKind::Expr:
        Expr(static_cast<const ExprStmt&>(s).expr.get());
        break;
      // The target is printed before the value because the dump follows the source text, not the
      // order of evaluation. Augmented assignment takes the same path, so `x += 1` prints its
      // target once.
      case StmtKind::Assign: {
        auto& a = static_cast<const AssignStmt&>(s);
        Expr(a.lhs.get());
        Expr(a.rhs.get());
        break;
      }
      case StmtKind::Def: {
        auto& d = static_cast<const DefStmt&>(s);
        // The function's name is bound in the scope around the def, so it is printed before the
        // function's header. A nested function that calls itself shows the difference: g is cell 0
        // at its def and free 0 inside its body.
        Ident(*d.name);
        Function(*d.fn);
        break;
      }
      case StmtKind::If: {
        auto& i = static_cast<const IfStmt&>(s);
        Expr(i.cond.get());
        Stmts(i.then_body);
        Stmts(i.else_body);
        break;
      }
      case StmtKind::For: {
        auto& f = static_cast<const ForStmt&>(s);
        Expr(f.vars.get());
        Expr(f.iterable.get());
        Stmts(f.body);
        break;
      }
      case StmtKind::While: {
        auto& w = static_cast<const WhileStmt&>(s);
        Expr(w.cond.get());
        Stmts(w.body);
        break;
      }
      case StmtKind::Return:
        Expr(static_cast<const ReturnStmt&>(s).result.get());
        break;
      case StmtKind::Load:
        // Only the names the load binds are identifiers of this file. For `load("m", "a", b =
        // "c")` these are a and b; "c" is a name in the other module and is not printed.
        for (const auto& id : static_cast<const LoadStmt&>(s).to) Ident(*id);
        break;
      // What is left, such as pass, break and continue, holds no identifiers.
      default:
        break;
    }
  }

  void Expr(const syntax::Expr* e) {
    // Optional parts arrive here as null, such as a missing default, the result of a bare return
    // or an omitted slice bound, so callers pass them on without a check.
    if (!e) return;
    switch (e->kind) {
      case ExprKind::Ident:
        Ident(static_cast<const IdentExpr&>(*e));
        break;
      case ExprKind::List:
      // Both kinds are read through ListExpr, so a tuple must keep using that node type for this
      // cast to hold.
      case ExprKind::Tuple:
        for (const auto& x : static_cast<const ListExpr&>(*e).items) Expr(x.get());
        break;
      case ExprKind::Dict:
        for (const auto& x : static_cast<const DictExpr&>(*e).entries) {
          Expr(x.key.get());
          Expr(x.value.get());
        }
        break;
      case ExprKind::Comprehension: {
        auto& c = static_cast<const ComprehensionExpr&>(*e);
        // The body is visited before the clauses that bind its variables, as in the source: in `[i
        // for i in n]` the use at 2:8 comes before the binding at 2:14. Both carry the same slot,
        // which shows that the body resolved to the clause's variable.
        Expr(c.body.get());
        Expr(c.value.get());
        for (const auto& cl : c.clauses) {
          Expr(cl.vars.get());
          Expr(cl.expr.get());
        }
        break;
      }
      case ExprKind::Unary:
        Expr(static_cast<const UnaryExpr&>(*e).operand.get());
        break;
      case ExprKind::Binary:
        Expr(static_cast<const BinaryExpr&>(*e).x.get());
        Expr(static_cast<const BinaryExpr&>(*e).y.get());
        break;
      case ExprKind::Cond: {
        auto& c = static_cast<const CondExpr&>(*e);
        // Follows the written order, `then if cond else other`, and not the order in which the
        // parts are evaluated.
        Expr(c.then_expr.get());
        Expr(c.cond.get());
        Expr(c.else_expr.get());
        break;
      }
      case ExprKind::Call: {
        auto& c = static_cast<const CallExpr&>(*e);
        Expr(c.fn.get());
        // Only argument values are visited. A keyword argument's name is matched against
        // parameters and is not a variable reference.
        for (const auto& a : c.args) Expr(a.value.get());
        break;
      }
      case ExprKind::Dot:
        // The attribute name after the dot is not a variable, so `d.x = b` prints d and b only.
        Expr(static_cast<const DotExpr&>(*e).object.get());
        break;
      case ExprKind::Index:
        Expr(static_cast<const IndexExpr&>(*e).object.get());
        Expr(static_cast<const IndexExpr&>(*e).index.get());
        break;
      case ExprKind::Slice: {
        auto& s = static_cast<const SliceExpr&>(*e);
        Expr(s.object.get());
        Expr(s.lo.get());
        Expr(s.hi.get());
        Expr(s.step.get());
        break;
      }
      case ExprKind::Lambda:
        Function(*static_cast<const LambdaExpr&>(*e).fn);
        break;
      default:
        break;
    }
  }
};

// Parses src as "test.star"; fails the test on a syntax error.
std::unique_ptr<syntax::File> Parse(std::string_view src) {
  // A syntax error is recorded as a non-fatal failure and null is returned, so each caller has to
  // test the result before using the tree. The table loops skip such a case and go on with the
  // rest.
  auto file = ParseFile("test.star", src);
  EXPECT_TRUE(file.ok()) << file.error().message();
  return file.ok() ? std::move(file.value()) : nullptr;
}

base::Status Resolve(syntax::File& f, const Dialect& d) {
  return ResolveFile(f, d, IsPredeclared, IsUniversal);
}

// The two table cases that use this need different flags: the top-level `for` and the rebinding of
// total need toplevel_control and global_reassign, and the loop inside a function needs
// while_loops. Other flags keep their defaults.
Dialect Permissive() {
  Dialect d;
  d.while_loops = true;
  d.global_reassign = true;
  d.toplevel_control = true;
  return d;
}

// The whole dump is compared with want, so a new identifier, slot or global in src changes it.
// Cases that leave out dialect get the default one.
struct DumpCase {
  const char* name;
  const char* src;
  const char* want;
  Dialect dialect = {};
};

// Among the rules pinned down here: the first iterable of a comprehension resolves outside it,
// while later clauses see all of its variables. In `[x for x in x if x]` the x at 2:17 is the
// global, and the ones at 2:6, 2:12 and 2:22 are local 0. Sibling comprehensions do not share
// slots: in the lambda case the two i variables take slots 2 and 3, and only the captured one,
// slot 3, becomes a cell.
TEST(Resolve, Annotations) {
  const DumpCase cases[] = {
      {"globals, predeclared and universal",
       "x = len(y)\n"
       "y = pre + host + pre\n"
       "z = range\n",
       "x@1:1 global 0\n"
       "len@1:5 universal\n"
       "y@1:9 global 1\n"
       "y@2:1 global 1\n"
       "pre@2:5 predeclared 0\n"
       "host@2:11 predeclared 1\n"
       "pre@2:18 predeclared 0\n"
       "z@3:1 global 2\n"
       "range@3:5 predeclared 2\n"
       "toplevel locals=[] globals=[x y z] predeclared=[pre host range]\n"},
      {"a global shadows universal and predeclared names once",
       "len = 1\n"
       "pre = len\n"
       "def f():\n"
       "  return len + pre\n",
       "len@1:1 global 0\n"
       "pre@2:1 global 1\n"
       "len@2:7 global 0\n"
       "f@3:5 global 2\n"
       "fn f locals=[]\n"
       "len@4:10 global 0\n"
       "pre@4:16 global 1\n"
       "toplevel locals=[] globals=[len pre f] predeclared=[]\n"},
      {"parameters, defaults and locals",
       "def f(a, b=a0, *args, c, d=2, **kw):\n"
       "  e = a\n"
       "  return e\n"
       "a0 = 1\n",
       "f@1:5 global 0\n"
       "fn f params=4 kwonly=2 * ** locals=[a b c d args kw e]\n"
       "a0@1:12 global 1\n"
       "e@2:3 local 6\n"
       "a@2:7 local 0\n"
       "e@3:10 local 6\n"
       "a0@4:1 global 1\n"
       "toplevel locals=[] globals=[f a0] predeclared=[]\n"},
      {"bare star and lambda parameters", "g = lambda x, *, k=1: x + k\n",
       "g@1:1 global 0\n"
       "fn lambda params=2 kwonly=1 locals=[x k]\n"
       "x@1:23 local 0\n"
       "k@1:27 local 1\n"
       "toplevel locals=[] globals=[g] predeclared=[]\n"},
      {"a local bound later in the function is used before its binding",
       "y = 1\n"
       "def hello():\n"
       "  print(y)\n"
       "  y = 2\n",
       "y@1:1 global 0\n"
       "hello@2:5 global 1\n"
       "fn hello locals=[y]\n"
       "print@3:3 universal\n"
       "y@3:9 local 0\n"
       "y@4:3 local 0\n"
       "toplevel locals=[] globals=[y hello] predeclared=[]\n"},
      {"closures capture through intermediate functions",
       "def outer(p):\n"
       "  v = 1\n"
       "  def mid():\n"
       "    def inner():\n"
       "      return v + p\n"
       "    return inner\n"
       "  return mid\n",
       "outer@1:5 global 0\n"
       "fn outer params=1 locals=[p:cell v:cell mid]\n"
       "v@2:3 cell 1\n"
       "mid@3:7 local 2\n"
       "fn mid locals=[inner] free=[v:cell1 p:cell0]\n"
       "inner@4:9 local 0\n"
       "fn inner locals=[] free=[v:free0 p:free1]\n"
       "v@5:14 free 0\n"
       "p@5:18 free 1\n"
       "inner@6:12 local 0\n"
       "mid@7:10 local 2\n"
       "toplevel locals=[] globals=[outer] predeclared=[]\n"},
      {"a nested function refers to itself through a cell",
       "def f():\n"
       "  def g(n):\n"
       "    return g(n)\n"
       "  return g\n",
       "f@1:5 global 0\n"
       "fn f locals=[g:cell]\n"
       "g@2:7 cell 0\n"
       "fn g params=1 locals=[n] free=[g:cell0]\n"
       "g@3:12 free 0\n"
       "n@3:14 local 0\n"
       "g@4:10 cell 0\n"
       "toplevel locals=[] globals=[f] predeclared=[]\n"},
      {"augmented assignment in a nested function binds a new local",
       "def squarer():\n"
       "  x = 0\n"
       "  def f():\n"
       "    x += 1\n"
       "    return x\n"
       "  return f\n",
       "squarer@1:5 global 0\n"
       "fn squarer locals=[x f]\n"
       "x@2:3 local 0\n"
       "f@3:7 local 1\n"
       "fn f locals=[x]\n"
       "x@4:5 local 0\n"
       "x@5:12 local 0\n"
       "f@6:10 local 1\n"
       "toplevel locals=[] globals=[squarer] predeclared=[]\n"},
      {"comprehension variables are top-level locals; the first iterable is outside",
       "x = [1]\n"
       "y = [x for x in x if x]\n"
       "z = {k: x for k in x}\n",
       "x@1:1 global 0\n"
       "y@2:1 global 1\n"
       "x@2:6 local 0\n"
       "x@2:12 local 0\n"
       "x@2:17 global 0\n"
       "x@2:22 local 0\n"
       "z@3:1 global 2\n"
       "k@3:6 local 1\n"
       "x@3:9 global 0\n"
       "k@3:15 local 1\n"
       "x@3:20 global 0\n"
       "toplevel locals=[x k] globals=[x y z] predeclared=[]\n"},
      {"later clauses see every variable of the comprehension",
       "def f():\n"
       "  return [1 for x in [] for y in z for z in ()]\n",
       "f@1:5 global 0\n"
       "fn f locals=[x y z]\n"
       "x@2:17 local 0\n"
       "y@2:29 local 1\n"
       "z@2:34 local 2\n"
       "z@2:40 local 2\n"
       "toplevel locals=[] globals=[f] predeclared=[]\n"},
      {"sibling comprehensions get separate slots; a lambda captures a loop variable",
       "def f(n):\n"
       "  a = [i for i in n]\n"
       "  return [lambda: i + n for i in range(n)]\n",
       "f@1:5 global 0\n"
       "fn f params=1 locals=[n:cell a i i:cell]\n"
       "a@2:3 local 1\n"
       "i@2:8 local 2\n"
       "i@2:14 local 2\n"
       "n@2:19 cell 0\n"
       "fn lambda locals=[] free=[i:cell3 n:cell0]\n"
       "i@3:19 free 0\n"
       "n@3:23 free 1\n"
       "i@3:29 cell 3\n"
       "range@3:34 predeclared 0\n"
       "n@3:40 cell 0\n"
       "toplevel locals=[] globals=[f] predeclared=[range]\n"},
      {"load binds globals",
       "load(\"m\", \"a\", b = \"c\")\n"
       "x = a + b\n",
       "a@1:11 global 0\n"
       "b@1:16 global 1\n"
       "x@2:1 global 2\n"
       "a@2:5 global 0\n"
       "b@2:9 global 1\n"
       "toplevel locals=[] globals=[a b x] predeclared=[]\n"},
      {"top-level control and rebinding when the dialect allows them",
       "for i in list():\n"
       "  if i:\n"
       "    total = i\n"
       "total += 1\n"
       "total = 0\n",
       "i@1:5 global 0\n"
       "list@1:10 universal\n"
       "i@2:6 global 0\n"
       "total@3:5 global 1\n"
       "i@3:13 global 0\n"
       "total@4:1 global 1\n"
       "total@5:1 global 1\n"
       "toplevel locals=[] globals=[i total] predeclared=[]\n",
       Permissive()},
      {"tuple targets, index and dot targets, while loops",
       "def f(d):\n"
       "  a, [b, d[a]] = 1, 2\n"
       "  d.x = b\n"
       "  while a:\n"
       "    break\n",
       "f@1:5 global 0\n"
       "fn f params=1 locals=[d a b]\n"
       "a@2:3 local 1\n"
       "b@2:7 local 2\n"
       "d@2:10 local 0\n"
       "a@2:12 local 1\n"
       "d@3:3 local 0\n"
       "b@3:9 local 2\n"
       "a@4:9 local 1\n"
       "toplevel locals=[] globals=[f] predeclared=[]\n",
       Permissive()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = Parse(c.src);
    if (!file) continue;
    base::Status st = Resolve(*file, c.dialect);
    // A fatal assertion: if a case fails to resolve, the cases after it do not run. Its tree is
    // not dumped either, since its annotations may be incomplete.
    ASSERT_TRUE(st.ok()) << st.error().message();
    Dumper d;
    d.File(*file);
    EXPECT_EQ(d.out, c.want);
  }
}

// The dumps compare names, scopes and indexes, so two separate Binding objects with equal fields
// would look the same there. This test compares the pointers themselves.
TEST(Resolve, SharedBindings) {
  auto file = Parse(
      "def f(x):\n"
      "  y = x\n"
      "  return lambda: x + y\n");
  ASSERT_TRUE(file);
  ASSERT_TRUE(Resolve(*file, {}).ok());
  // The casts here and below are unchecked and rely on the shape of the source: statement 0 is the
  // def, and its body is an assignment followed by a return. Change the source and they must
  // change with it.
  auto& def = static_cast<DefStmt&>(*file->stmts[0]);
  auto& assign = static_cast<AssignStmt&>(*def.fn->body[0]);
  auto& y = static_cast<IdentExpr&>(*assign.lhs);
  auto& x = static_cast<IdentExpr&>(*assign.rhs);
  // The parameter, its earlier use and the slot are one Binding, now a cell.
  EXPECT_EQ(def.fn->params[0].binding, x.binding);
  EXPECT_EQ(def.fn->info.locals[0], x.binding);
  EXPECT_EQ(def.fn->info.locals[1], y.binding);
  // The use in `y = x` comes before the lambda that captures x. Because that use and the slot
  // share one object, making the variable a cell at the capture also updates the use already
  // annotated; with copies the earlier one would still say local.
  EXPECT_EQ(x.binding->scope, Scope::Cell);
  EXPECT_EQ(y.binding->scope, Scope::Cell);
  // The lambda's freevars point at the enclosing function's cells.
  auto& ret = static_cast<ReturnStmt&>(*def.fn->body[1]);
  auto& lambda = static_cast<LambdaExpr&>(*ret.result);
  // Fatal, because the next two lines index the list. Free variables stand in order of first use
  // in the lambda, x and then y.
  ASSERT_EQ(lambda.fn->info.freevars.size(), 2u);
  EXPECT_EQ(lambda.fn->info.freevars[0], x.binding);
  EXPECT_EQ(lambda.fn->info.freevars[1], y.binding);
  // Every Binding is owned by the file.
  for (Binding* b : {x.binding, y.binding, file->globals[0]}) {
    // The tree holds plain pointers, so they stay valid only as long as the file that owns the
    // bindings. The sample covers a parameter, a local and the global f.
    bool owned = false;
    for (const auto& p : file->bindings) owned |= p.get() == b;
    EXPECT_TRUE(owned) << b->name;
  }
}

struct ErrorCase {
  const char* src;
  const char* want;  // a substring of the message; empty: resolves fine
  Dialect dialect = {};
};

// Takes a pointer to a Dialect flag and changes that flag alone, so a case shows the effect of one
// switch against the defaults.
Dialect With(bool Dialect::*flag, bool on) {
  Dialect d;
  d.*flag = on;
  return d;
}

// A few rules meet here. A load binding cannot be reassigned even with global_reassign on. `x[0]
// += 1` rebinds no name, so it is allowed at top level where `x += 2` is not. A nested def starts
// outside any loop, so a break in g is an error although the def itself sits in a for. `print(x)`
// before `x = 1` resolves, because order of binding is no concern of static resolution.
TEST(Resolve, Errors) {
  const ErrorCase cases[] = {
      // Undefined names, also in code that never runs; uses before a binding are fine.
      {"x = y\n", "test.star:1:5: undefined: y"},
      {"def f():\n  if False:\n    g()\n", "test.star:3:5: undefined: g"},
      {"def f():\n  return [x for x in y]\n", "2:22: undefined: y"},
      {"def f():\n  return [1 for x in x]\n", "2:22: undefined: x"},
      {"def f(a=a):\n  pass\n", "1:9: undefined: a"},
      {"print(x)\nx = 1\n", ""},
      {"def f():\n  return x\nx = 1\n", ""},
      // set depends on the dialect; a host's own `set` is always fine.
      {"s = set()\n", "1:5: dialect does not support set", With(&Dialect::set, false)},
      {"s = set()\n", ""},
      {"def set():\n  pass\ns = set()\n", "", With(&Dialect::set, false)},
      // Rebinding globals.
      {"x = 1\nx = 2\n", "2:1: cannot reassign global x declared at test.star:1:1"},
      {"x = 1\ndef x():\n  pass\n", "2:5: cannot reassign global x declared at test.star:1:1"},
      {"x, x = 1, 2\n", "1:4: cannot reassign global x declared at test.star:1:1"},
      {"x = 1\nx += 2\n", "2:1: cannot reassign global x declared at test.star:1:1"},
      {"x += 2\n", "1:1: cannot reassign global x (augmented assignment at top level)"},
      {"x = [0]\nx[0] += 1\n", ""},
      {"x = 1\nx = 2\n", "", With(&Dialect::global_reassign, true)},
      {"len = 1\n", ""},
      {"load(\"m\", \"a\")\na = 1\n", "2:1: cannot reassign a, bound by load at test.star:1:11"},
      {"load(\"m\", \"a\")\na = 1\n", "bound by load", With(&Dialect::global_reassign, true)},
      {"a = 1\nload(\"m\", \"a\")\n", "2:11: load cannot bind a: global declared at test.star:1:1"},
      {"load(\"m\", \"a\")\nload(\"n\", \"a\")\n", "2:11: cannot reassign global a"},
      // Control flow.
      {"def f():\n  while True:\n    pass\n", "2:3: dialect does not support while loops"},
      {"while True:\n  pass\n", "1:1: while loop not within a function",
       With(&Dialect::while_loops, true)},
      {"if True:\n  pass\n", "1:1: if statement not within a function"},
      {"for x in []:\n  pass\n", "1:1: for loop not within a function"},
      {"for x in []:\n  pass\n", "", With(&Dialect::toplevel_control, true)},
      {"break\n", "1:1: break not in a loop"},
      {"def f():\n  continue\n", "2:3: continue not in a loop"},
      {"def f():\n  for x in []:\n    def g():\n      break\n", "4:7: break not in a loop"},
      {"def f():\n  for x in []:\n    if x:\n      continue\n", ""},
      {"return 1\n", "1:1: return statement not within a function"},
      {"def f():\n  load(\"m\", \"x\")\n", "2:3: load statement not at top level"},
      // The first error in source order is reported.
      {"x = y\nz = 1\nz = 2\n", "1:5: undefined: y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto file = Parse(c.src);
    if (!file) continue;
    base::Status st = Resolve(*file, c.dialect);
    // An empty want means the source has to resolve. It needs its own branch, since a search for
    // an empty string succeeds in any message.
    if (*c.want == '\0') {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      // Must be fatal: the next line reads the error, which exists only when resolving failed.
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    }
  }
}

// The parser rejects malformed parameter lists itself, so these trees are
// built by hand: the resolver must not derive a slot layout from them.
struct ParamCase {
  // Parameters as kind and name, in source order. A bare * is written as Star with an empty name.
  std::vector<std::pair<ParamKind, const char*>> params;
  const char* want;  // error substring; empty: resolves, and `layout` is the dump
  const char* layout = "";
};

// Builds the tree for `def f(...)` with a body of `pass`, giving positions by hand so that error
// messages can be matched to a parameter.
std::unique_ptr<syntax::File> DefWithParams(
    const std::vector<std::pair<ParamKind, const char*>>& params) {
  auto file = std::make_unique<syntax::File>();
  file->name = "test.star";
  auto def = std::make_unique<DefStmt>(Pos{1, 1});
  def->name = std::make_unique<IdentExpr>(Pos{1, 5}, "f");
  def->fn = std::make_unique<FunctionDef>();
  def->fn->name = "f";
  def->fn->pos = Pos{1, 1};
  // Parameters are placed at columns 7, 10, 13 and so on, whatever their names' lengths. An error
  // at 1:13 therefore blames the third parameter, as for the repeated a in (a, b, a).
  uint32_t col = 7;
  for (const auto& [kind, name] : params) {
    syntax::Param p;
    p.kind = kind;
    p.pos = Pos{1, col};
    p.name = name;
    // An optional parameter gets a literal default, which holds no identifier and so adds no line
    // to the dump.
    if (kind == ParamKind::Optional) p.default_value = std::make_unique<IntExpr>(Pos{1, col}, 1);
    def->fn->params.push_back(std::move(p));
    col += 3;
  }
  def->fn->body.push_back(std::make_unique<BranchStmt>(StmtKind::Pass, Pos{2, 3}));
  file->stmts.push_back(std::move(def));
  return file;
}

// A duplicate is reported at its second occurrence, and a bare * with nothing named after it at
// the * itself, not at the **kw that follows. A required parameter may follow an optional one once
// a * stands between them, since it is then keyword-only. In the last case (a, *rest, k, **kw)
// gets slots a k rest kw, so k moves ahead of rest.
TEST(Resolve, ParameterLists) {
  using K = ParamKind;
  const ParamCase cases[] = {
      {{{K::Required, "a"}, {K::Required, "b"}, {K::Required, "a"}},
       "test.star:1:13: duplicate parameter: a"},
      {{{K::Required, "a"}, {K::Star, "a"}}, "1:10: duplicate parameter: a"},
      {{{K::Required, "a"}, {K::StarStar, "a"}}, "1:10: duplicate parameter: a"},
      {{{K::Required, "a"}, {K::Star, ""}, {K::StarStar, "kw"}},
       "1:10: bare * must be followed by a named parameter"},
      {{{K::Optional, "a"}, {K::Required, "b"}},
       "1:10: required parameter b may not follow an optional one"},
      {{{K::StarStar, "kw"}, {K::Required, "a"}}, "1:10: parameter may not follow **kw"},
      {{{K::Star, "a"}, {K::Star, "b"}}, "1:10: only one * parameter is allowed"},
      {{{K::Optional, "a"}, {K::Star, ""}, {K::Required, "b"}, {K::Optional, "c"}},
       "",
       "f@1:5 global 0\nfn f params=3 kwonly=2 locals=[a b c]\n"
       "toplevel locals=[] globals=[f] predeclared=[]\n"},
      {{{K::StarStar, "kw"}},
       "",
       "f@1:5 global 0\nfn f ** locals=[kw]\ntoplevel locals=[] globals=[f] predeclared=[]\n"},
      {{{K::Required, "a"}, {K::Star, "rest"}, {K::Required, "k"}, {K::StarStar, "kw"}},
       "",
       "f@1:5 global 0\nfn f params=2 kwonly=1 * ** locals=[a k rest kw]\n"
       "toplevel locals=[] globals=[f] predeclared=[]\n"},
  };
  for (const auto& c : cases) {
    auto file = DefWithParams(c.params);
    // The default dialect is enough, as no case here depends on a flag. The tree needs no null
    // check because it does not come from the parser.
    base::Status st = Resolve(*file, {});
    SCOPED_TRACE(c.want);
    if (*c.want == '\0') {
      ASSERT_TRUE(st.ok()) << st.error().message();
      Dumper d;
      d.File(*file);
      // The accepted lists are compared as whole dumps, which checks the slot order as well as the
      // counts.
      EXPECT_EQ(d.out, c.layout);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    }
  }
}

}  // namespace
}  // namespace fenra::starlark::resolve
