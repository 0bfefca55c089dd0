// Tests of the Starlark scanner and parser: trees are compared as
// s-expressions, errors by message and position.

#include "starlark/syntax/parser.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "starlark/syntax/ast.h"

namespace fenra::starlark::syntax {
namespace {

using base::Format;

// Tree printer ---------------------------------------------------------------

std::string Quote(std::string_view s, bool bytes) {
  // Writes a decoded literal so that its exact bytes can be read in the expected text: printable
  // ASCII stays as it is, quotes and backslashes are escaped, and other bytes become \xNN. The
  // letter é, for example, prints as \xc3\xa9.
  std::string out = bytes ? "b\"" : "\"";
  // The loop variable must be unsigned. With a signed char, a byte from 0x80 up would turn
  // negative and be printed by %02x as a long ffffff.. number.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += Format("\\x%02x", c);
    }
  }
  return out + "\"";
}

// Unary and binary operators share these texts, so a minus sign looks the same in (- 1) and (- a
// b); the number of operands tells them apart. The switch has no default, which lets the compiler
// warn about an enumerator without a text.
const char* OpText(Op op) {
  switch (op) {
    case Op::Plus:
      return "+";
    case Op::Minus:
      return "-";
    case Op::Star:
      return "*";
    case Op::Slash:
      return "/";
    case Op::SlashSlash:
      return "//";
    case Op::Percent:
      return "%";
    case Op::Amp:
      return "&";
    case Op::Pipe:
      return "|";
    case Op::Caret:
      return "^";
    case Op::LtLt:
      return "<<";
    case Op::GtGt:
      return ">>";
    case Op::Eq:
      return "==";
    case Op::Ne:
      return "!=";
    case Op::Lt:
      return "<";
    case Op::Gt:
      return ">";
    case Op::Le:
      return "<=";
    case Op::Ge:
      return ">=";
    case Op::In:
      return "in";
    case Op::NotIn:
      return "not in";
    case Op::And:
      return "and";
    case Op::Or:
      return "or";
    case Op::Not:
      return "not";
    case Op::Tilde:
      return "~";
  }
  return "?";
}

// Declared ahead because the printers call each other: bodies and parameter lists print
// expressions, and a lambda expression contains a parameter list.
std::string Dump(const Expr* e);
std::string Dump(const Stmt* s);

// An underscore stands for a part the source left out, so a[:2:] prints as (slice a _ 2 _).
std::string DumpOpt(const Expr* e) { return e ? Dump(e) : "_"; }

// A body always gets its own parentheses, even around one statement, and an empty one prints as
// (). That is how an if without an else shows its missing branch.
std::string DumpBody(const StmtList& body) {
  std::string out = "(";
  for (size_t i = 0; i < body.size(); ++i) out += (i ? " " : "") + Dump(body[i].get());
  return out + ")";
}

// Prints parameters in source order. A bare * is a Star parameter with an empty name, so "a, *, b"
// gives (a * b). Parameters after the star have no mark of their own; their place in the list is
// what makes them keyword-only.
std::string DumpParams(const FunctionDef& fn) {
  std::string out = "(";
  for (size_t i = 0; i < fn.params.size(); ++i) {
    const Param& p = fn.params[i];
    if (i) out += " ";
    switch (p.kind) {
      case ParamKind::Required:
        out += p.name;
        break;
      case ParamKind::Optional:
        out += "(= " + p.name + " " + Dump(p.default_value.get()) + ")";
        break;
      case ParamKind::Star:
        out += "*" + p.name;
        break;
      case ParamKind::StarStar:
        out += "**" + p.name;
        break;
    }
  }
  return out + ")";
}

// to_chars without a precision writes the shortest digits that read back as the same double, so
// the expected texts do not depend on rounding in a format string. The suffix keeps the float 0.0,
// printed as 0f, apart from the integer 0. to_chars writes no terminating zero, so the end comes
// from r.ptr.
std::string DumpFloat(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr) + "f";
}

// Prints an expression as an s-expression, operator first and operands after it. Each cast relies
// on kind naming the real class of the node. Parentheses in the source leave no node behind, so
// grouping can be seen only from the nesting.
std::string Dump(const Expr* e) {
  switch (e->kind) {
    case ExprKind::Ident:
      return static_cast<const IdentExpr*>(e)->name;
    case ExprKind::Int: {
      auto* i = static_cast<const IntExpr*>(e);
      // A literal too large for int64_t keeps its digits as text, without the prefix, together
      // with its base: 0x8000000000000000 prints as big16:8000000000000000. An empty big means
      // that value holds the number.
      if (!i->big.empty()) return Format("big%d:%s", i->base, i->big.c_str());
      return std::to_string(i->value);
    }
    case ExprKind::Float:
      return DumpFloat(static_cast<const FloatExpr*>(e)->value);
    case ExprKind::String:
    case ExprKind::Bytes:
      // String and bytes literals share one node class, and only kind separates them.
      return Quote(static_cast<const StringExpr*>(e)->value, e->kind == ExprKind::Bytes);
    case ExprKind::List:
    case ExprKind::Tuple: {
      std::string out = e->kind == ExprKind::List ? "(list" : "(tuple";
      // Lists and tuples share ListExpr, so the word in front is the only difference in the
      // output.
      for (const auto& x : static_cast<const ListExpr*>(e)->items) out += " " + Dump(x.get());
      return out + ")";
    }
    case ExprKind::Dict: {
      std::string out = "(dict";
      for (const auto& en : static_cast<const DictExpr*>(e)->entries) {
        out += " (" + Dump(en.key.get()) + " " + Dump(en.value.get()) + ")";
      }
      return out + ")";
    }
    case ExprKind::Comprehension: {
      auto* c = static_cast<const ComprehensionExpr*>(e);
      // For a dict comprehension, body is the key and value is what it maps to. A list
      // comprehension has just the body, so value is not touched there.
      std::string out = c->is_dict ? "(dictcomp " + Dump(c->body.get()) + " " + Dump(c->value.get())
                                   : "(listcomp " + Dump(c->body.get());
      // The clauses stay in one flat list in source order, the first being the outermost. An if
      // clause carries its condition in expr and has no vars to print.
      for (const auto& cl : c->clauses) {
        out += cl.is_for ? " (for " + Dump(cl.vars.get()) + " " + Dump(cl.expr.get()) + ")"
                         : " (if " + Dump(cl.expr.get()) + ")";
      }
      return out + ")";
    }
    case ExprKind::Unary: {
      auto* u = static_cast<const UnaryExpr*>(e);
      return Format("(%s %s)", OpText(u->op), Dump(u->operand.get()).c_str());
    }
    case ExprKind::Binary: {
      auto* b = static_cast<const BinaryExpr*>(e);
      return Format("(%s %s %s)", OpText(b->op), Dump(b->x.get()).c_str(),
                    Dump(b->y.get()).c_str());
    }
    case ExprKind::Cond: {
      auto* c = static_cast<const CondExpr*>(e);
      // The condition is printed first although the source puts it in the middle: "a if b else c"
      // becomes (if b a c).
      return "(if " + Dump(c->cond.get()) + " " + Dump(c->then_expr.get()) + " " +
             Dump(c->else_expr.get()) + ")";
    }
    case ExprKind::Call: {
      auto* c = static_cast<const CallExpr*>(e);
      std::string out = "(call " + Dump(c->fn.get());
      for (const Argument& a : c->args) {
        // Arguments stay in source order, and all four kinds carry an expression, so it is dumped
        // once before the kind decides what goes around it.
        std::string v = Dump(a.value.get());
        switch (a.kind) {
          case ArgKind::Positional:
            out += " " + v;
            break;
          case ArgKind::Keyword:
            out += " (kw " + a.name + " " + v + ")";
            break;
          case ArgKind::Star:
            out += " (* " + v + ")";
            break;
          case ArgKind::StarStar:
            out += " (** " + v + ")";
            break;
        }
      }
      return out + ")";
    }
    case ExprKind::Dot: {
      auto* d = static_cast<const DotExpr*>(e);
      return "(. " + Dump(d->object.get()) + " " + d->name + ")";
    }
    case ExprKind::Index: {
      auto* i = static_cast<const IndexExpr*>(e);
      return "(index " + Dump(i->object.get()) + " " + Dump(i->index.get()) + ")";
    }
    case ExprKind::Slice: {
      auto* s = static_cast<const SliceExpr*>(e);
      // Each of the three bounds may be null, so they go through DumpOpt; the sliced object is
      // always there.
      return "(slice " + Dump(s->object.get()) + " " + DumpOpt(s->lo.get()) + " " +
             DumpOpt(s->hi.get()) + " " + DumpOpt(s->step.get()) + ")";
    }
    case ExprKind::Lambda: {
      auto* l = static_cast<const LambdaExpr*>(e);
      // The parser stores a lambda as a function named "lambda" whose body is a single return
      // statement. The printer checks this shape on the way, because the output shows just the
      // returned expression. These are EXPECT checks, since ASSERT cannot be used in a function
      // that returns a value.
      EXPECT_EQ(l->fn->name, "lambda");
      EXPECT_EQ(l->fn->body.size(), 1u);
      const Stmt* body = l->fn->body[0].get();
      EXPECT_EQ(body->kind, StmtKind::Return);
      return "(lambda " + DumpParams(*l->fn) + " " +
             Dump(static_cast<const ReturnStmt*>(body)->result.get()) + ")";
    }
  }
  return "?";
}

// Prints a statement. An expression statement prints as the bare expression, with nothing to mark
// it as a statement.
std::string Dump(const Stmt* s) {
  switch (s->kind) {
    case StmtKind::Expr:
      return Dump(static_cast<const ExprStmt*>(s)->expr.get());
    case StmtKind::Assign: {
      auto* a = static_cast<const AssignStmt*>(s);
      // op holds the binary operator without its equals sign and is read only for an augmented
      // assignment, so x //= 1 is stored with // and printed as //=.
      std::string op = a->augmented ? std::string(OpText(a->op)) + "=" : "=";
      return "(" + op + " " + Dump(a->lhs.get()) + " " + Dump(a->rhs.get()) + ")";
    }
    case StmtKind::Def: {
      auto* d = static_cast<const DefStmt*>(s);
      // The name is held twice, as an identifier with a position in the statement and as text in
      // the function; the two must agree.
      EXPECT_EQ(d->name->name, d->fn->name);
      return "(def " + d->fn->name + " " + DumpParams(*d->fn) + " " + DumpBody(d->fn->body) + ")";
    }
    case StmtKind::If: {
      auto* i = static_cast<const IfStmt*>(s);
      // There is no separate node for elif. It is an if statement alone in the else body, so each
      // elif adds one more level of nesting to the output.
      return "(if " + Dump(i->cond.get()) + " " + DumpBody(i->then_body) + " " +
             DumpBody(i->else_body) + ")";
    }
    case StmtKind::For: {
      auto* f = static_cast<const ForStmt*>(s);
      return "(for " + Dump(f->vars.get()) + " " + Dump(f->iterable.get()) + " " +
             DumpBody(f->body) + ")";
    }
    case StmtKind::While: {
      auto* w = static_cast<const WhileStmt*>(s);
      return "(while " + Dump(w->cond.get()) + " " + DumpBody(w->body) + ")";
    }
    case StmtKind::Return: {
      auto* r = static_cast<const ReturnStmt*>(s);
      // A return without a value has a null result, and the output keeps it apart from one that
      // returns something.
      return r->result ? "(return " + Dump(r->result.get()) + ")" : "(return)";
    }
    case StmtKind::Break:
      return "break";
    case StmtKind::Continue:
      return "continue";
    case StmtKind::Pass:
      return "pass";
    case StmtKind::Load: {
      auto* l = static_cast<const LoadStmt*>(s);
      std::string out = "(load " + Quote(l->module, false);
      // to and from run in parallel: entry i binds the local name to[i] to the symbol from[i] of
      // the module. So "a" prints as (a a), and b = "c" prints as (b c).
      for (size_t i = 0; i < l->to.size(); ++i)
        out += " (" + l->to[i]->name + " " + l->from[i] + ")";
      return out + ")";
    }
  }
  return "?";
}

// Parses src and dumps its statements separated by "; ", or returns the
// error message prefixed with "error: ".
std::string Parse(std::string_view src) {
  auto file = ParseFile("t.star", src);
  // A failure comes back as ordinary text, so a tree table can also hold a source that must be
  // refused, such as "x = y = z".
  if (!file.ok()) return "error: " + file.error().message();
  std::string out;
  for (const auto& s : file.value()->stmts) out += (out.empty() ? "" : "; ") + Dump(s.get());
  return out;
}

// One row of a table. For CheckTrees, want is the complete dump; for CheckErrors it is the start
// of the message after the file name, beginning with line and column, and may stop early.
struct Case {
  const char* src;
  const char* want;
};

void CheckTrees(const std::vector<Case>& cases) {
  // A mismatch is recorded and the loop goes on, so one run shows all wrong rows of a table. The
  // trace adds the source to the report.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(Parse(c.src), c.want);
  }
}

// Each bad source must fail with a message that contains `want`, which
// starts with the position ("t.star:LINE:COL: ...").
void CheckErrors(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    auto file = ParseFile("t.star", c.src);
    // A source that parses although it should fail ends this function, so the rows after it are
    // not tried. A wrong message further down does not stop the loop.
    ASSERT_FALSE(file.ok());
    EXPECT_NE(file.error().message().find(std::string("t.star:") + c.want), std::string::npos)
        << "message: " << file.error().message();
  }
}

// Expressions ------------------------------------------------------------------

TEST(ParserTest, OperatorPrecedenceAndAssociativity) {
  // Operators of equal rank group to the left, so 1 - 2 - 3 is (- (- 1 2) 3), while conditionals
  // group to the right. The word not binds more loosely than a comparison but tighter than and.
  // Unlike in C, bitwise operators bind tighter than comparisons: a & b == c compares a & b with
  // c. A comparison can be an operand of another one only inside parentheses.
  CheckTrees({
      {"1 + 2 * 3", "(+ 1 (* 2 3))"},
      {"(1 + 2) * 3", "(* (+ 1 2) 3)"},
      {"1 - 2 - 3", "(- (- 1 2) 3)"},
      {"a / b // c % d * e", "(* (% (// (/ a b) c) d) e)"},
      {"a or b and c", "(or a (and b c))"},
      {"a and b or c and d", "(or (and a b) (and c d))"},
      {"not a == b", "(not (== a b))"},
      {"not a and b", "(and (not a) b)"},
      {"a and not b or c", "(or (and a (not b)) c)"},
      {"not not a", "(not (not a))"},
      {"a not in b", "(not in a b)"},
      {"not a not in b", "(not (not in a b))"},
      {"a in b", "(in a b)"},
      {"a | b ^ c & d", "(| a (^ b (& c d)))"},
      {"a & b | c", "(| (& a b) c)"},
      {"a << 1 + 2", "(<< a (+ 1 2))"},
      {"a >> b << c", "(<< (>> a b) c)"},
      {"a & b == c", "(== (& a b) c)"},
      {"a != b", "(!= a b)"},
      {"a <= b", "(<= a b)"},
      {"a >= b", "(>= a b)"},
      {"a < b and b < c", "(and (< a b) (< b c))"},
      {"(a < b) < c", "(< (< a b) c)"},
      {"-x.y", "(- (. x y))"},
      {"- -x", "(- (- x))"},
      {"-+~x", "(- (+ (~ x)))"},
      {"-2 * 3", "(* (- 2) 3)"},
      {"~a + b", "(+ (~ a) b)"},
      {"a if b else c", "(if b a c)"},
      {"a if b else c if d else e", "(if b a (if d c e))"},
      {"a or b if c or d else e", "(if (or c d) (or a b) e)"},
      {"\"a\" + 'b' + b'c'", "(+ (+ \"a\" \"b\") b\"c\")"},
  });
}

TEST(ParserTest, PrimaryExpressions) {
  // A comma inside an index makes one tuple index, not two indexes. a[:] and a[::] give the same
  // tree, since an empty step is the same as none. Parentheses alone add nothing, so ((1)) is 1,
  // while (1,) is a tuple because of its comma. A name may contain letters outside ASCII.
  CheckTrees({
      {"f()", "(call f)"},
      {"f(a,)", "(call f a)"},
      {"f(a, b=1, *c, **d)", "(call f a (kw b 1) (* c) (** d))"},
      {"f(b=1, **d,)", "(call f (kw b 1) (** d))"},
      {"f(*c)", "(call f (* c))"},
      {"f(x == y, z=lambda: 1)", "(call f (== x y) (kw z (lambda () 1)))"},
      {"f(x)(y)", "(call (call f x) y)"},
      {"a.b.c", "(. (. a b) c)"},
      {"x.y(1)[2]", "(index (call (. x y) 1) 2)"},
      {"a[1]", "(index a 1)"},
      {"a[1, 2]", "(index a (tuple 1 2))"},
      {"a[1:2]", "(slice a 1 2 _)"},
      {"a[:]", "(slice a _ _ _)"},
      {"a[::]", "(slice a _ _ _)"},
      {"a[::-1]", "(slice a _ _ (- 1))"},
      {"a[1::2]", "(slice a 1 _ 2)"},
      {"a[:2:]", "(slice a _ 2 _)"},
      {"a[x if y else z:]", "(slice a (if y x z) _ _)"},
      // The start of a slice is an Expression: an unparenthesized tuple.
      {"a[1, 2:]", "(slice a (tuple 1 2) _ _)"},
      {"a[1, 2:3]", "(slice a (tuple 1 2) 3 _)"},
      {"a[x, y::z]", "(slice a (tuple x y) _ z)"},
      {"()", "(tuple)"},
      {"(1,)", "(tuple 1)"},
      {"(1)", "1"},
      {"((1))", "1"},
      {"(1, 2,)", "(tuple 1 2)"},
      {"1, 2", "(tuple 1 2)"},
      {"[]", "(list)"},
      {"[1]", "(list 1)"},
      {"[1, 2,]", "(list 1 2)"},
      {"[(1, 2), [3]]", "(list (tuple 1 2) (list 3))"},
      {"{}", "(dict)"},
      {"{1: 2}", "(dict (1 2))"},
      {"{1: 2, 3: 4,}", "(dict (1 2) (3 4))"},
      {"lambda: 0", "(lambda () 0)"},
      {"lambda x, y=1, *a, z, **k: x", "(lambda (x (= y 1) *a z **k) x)"},
      {"lambda *, k=1: k", "(lambda (* (= k 1)) k)"},
      {"lambda x: lambda y: x + y", "(lambda (x) (lambda (y) (+ x y)))"},
      {"lambda x: a if x else b", "(lambda (x) (if x a b))"},
      {"[lambda: 1]", "(list (lambda () 1))"},
      {"número + _x9", "(+ número _x9)"},
      {"assert.eq(1)", "(call (. assert eq) 1)"},
  });
}

TEST(ParserTest, Comprehensions) {
  // Several loop variables without parentheses form a tuple target, and targets may also be lists
  // or fields such as a.b. The iterable ends before an if, because there the word starts a filter
  // clause: "in a or b if not x" is a loop over (or a b) with a separate filter. The body in front
  // of the first for may be a full conditional.
  CheckTrees({
      {"[x for x in y]", "(listcomp x (for x y))"},
      {"[x for x in y if x]", "(listcomp x (for x y) (if x))"},
      {"[x for x, y in z for w in x if a if b]",
       "(listcomp x (for (tuple x y) z) (for w x) (if a) (if b))"},
      {"[x for (a, b) in y]", "(listcomp x (for (tuple a b) y))"},
      {"[x for [a, b] in y]", "(listcomp x (for (list a b) y))"},
      {"[x for a.b in y]", "(listcomp x (for (. a b) y))"},
      {"[x if c else d for x in y]", "(listcomp (if c x d) (for x y))"},
      {"[x for x in a or b if not x]", "(listcomp x (for x (or a b)) (if (not x)))"},
      {"[x for x in (1, 2)]", "(listcomp x (for x (tuple 1 2)))"},
      {"{k: v for k, v in d}", "(dictcomp k v (for (tuple k v) d))"},
      {"{k: v for k in d if k for v in e}", "(dictcomp k v (for k d) (if k) (for v e))"},
      {"[[y for y in x] for x in z]", "(listcomp (listcomp y (for y x)) (for x z))"},
  });
}

// Statements -------------------------------------------------------------------

TEST(ParserTest, SimpleStatements) {
  // An assignment is a statement, so a second equals sign cannot follow and the chain is refused
  // at column 7. Parentheses around a single target are dropped, and an empty list is an allowed
  // target. The parser accepts return, break and continue at the top level, so this table can use
  // them there. Sources that are empty or hold just comments give no statements.
  CheckTrees({
      {"x = 1", "(= x 1)"},
      {"x, y = 1, 2", "(= (tuple x y) (tuple 1 2))"},
      {"[a, (b, c)] = d", "(= (list a (tuple b c)) d)"},
      {"(x, y) = f()", "(= (tuple x y) (call f))"},
      {"[] = ()", "(= (list) (tuple))"},
      {"a[i].f = 3", "(= (. (index a i) f) 3)"},
      {"(x) = 1", "(= x 1)"},
      {"x = y = z", "error: t.star:1:7: got '=', want newline"},
      {"x += 1", "(+= x 1)"},
      {"x -= 1", "(-= x 1)"},
      {"x *= 1", "(*= x 1)"},
      {"x /= 1", "(/= x 1)"},
      {"x //= 1", "(//= x 1)"},
      {"x %= 1", "(%= x 1)"},
      {"x &= 1", "(&= x 1)"},
      {"x |= 1", "(|= x 1)"},
      {"x ^= 1", "(^= x 1)"},
      {"x <<= 1", "(<<= x 1)"},
      {"x >>= 1", "(>>= x 1)"},
      {"a.b += 1, 2", "(+= (. a b) (tuple 1 2))"},
      {"a[0] *= 2", "(*= (index a 0) 2)"},
      {"x = 1; y = 2", "(= x 1); (= y 2)"},
      {"x = 1;", "(= x 1)"},
      {"pass; break; continue", "pass; break; continue"},
      {"return", "(return)"},
      {"return 1, 2", "(return (tuple 1 2))"},
      {"return; pass", "(return); pass"},
      {"f(x)\n\n\ng(y)\n", "(call f x); (call g y)"},
      {"load(\"m\", \"a\", b = \"c\",)", "(load \"m\" (a a) (b c))"},
      {"load('m.star', 'x'); load('n', y2='y', z='z')",
       "(load \"m.star\" (x x)); (load \"n\" (y2 y) (z z))"},
      {"", ""},
      {"\n\n# only a comment\n", ""},
  });
}

TEST(ParserTest, CompoundStatements) {
  // A block may follow the colon on the same line, with several statements separated by
  // semicolons. After a star a parameter without a default may follow one with a default, as in
  // "*, b=2, c", because both are passed by name. The iterable of a for statement may be a bare
  // tuple or a conditional, which a comprehension does not allow.
  CheckTrees({
      {"def f(): return 1", "(def f () ((return 1)))"},
      {"def f(): x = 1; return x", "(def f () ((= x 1) (return x)))"},
      {"def f(a, b=1, *args, c, d=2, **kw):\n  pass\n",
       "(def f (a (= b 1) *args c (= d 2) **kw) (pass))"},
      {"def f(a, *, b):\n  return\n", "(def f (a * b) ((return)))"},
      {"def f(a, *, b=2, c): pass", "(def f (a * (= b 2) c) (pass))"},
      {"def f(**kwargs,): pass", "(def f (**kwargs) (pass))"},
      {"def f(\n  a,\n  *args,\n  **kwargs,\n):\n  pass\n", "(def f (a *args **kwargs) (pass))"},
      {"if a:\n  x\nelif b:\n  y\nelif c:\n  z\nelse:\n  w\n",
       "(if a (x) ((if b (y) ((if c (z) (w))))))"},
      {"if a: x\nelse: y", "(if a (x) (y))"},
      {"if a: x", "(if a (x) ())"},
      {"if a:\n  if b:\n    x\n  else:\n    y\n", "(if a ((if b (x) (y))) ())"},
      {"for x in 1, 2:\n  pass\n", "(for x (tuple 1 2) (pass))"},
      {"for k, v in d.items(): pass", "(for (tuple k v) (call (. d items)) (pass))"},
      {"for k, m[k] in items: pass", "(for (tuple k (index m k)) items (pass))"},
      {"for x in a if b else c: pass", "(for x (if b a c) (pass))"},
      {"while x > 0:\n  x -= 1\n", "(while (> x 0) ((-= x 1)))"},
      {"def f():\n  for x in y:\n    if x:\n      break\n    continue\n  return\n",
       "(def f () ((for x y ((if x (break) ()) continue)) (return)))"},
  });
}

TEST(ParserTest, Layout) {
  // Line ends inside brackets do not end a statement. Blank lines and comment lines do not count
  // as indentation, so a comment at the left margin leaves the function body open. One line may
  // close several blocks: x = 1 at the margin ends a def and two ifs at once. The end of the file
  // ends the last statement and closes the open blocks even without a final newline.
  CheckTrees({
      // Backslash continuation and brackets join lines.
      {"x = 1 + \\\n  2", "(= x (+ 1 2))"},
      {"x = 1 + \\\r\n  2\r\n", "(= x (+ 1 2))"},
      {"x = (1 +\n\n        2)\n", "(= x (+ 1 2))"},
      {"x = [\n  1,  # one\n  2,\n]\ny = 3", "(= x (list 1 2)); (= y 3)"},
      {"def f():\n  return (1,\n2)\n", "(def f () ((return (tuple 1 2))))"},
      // Comments and blank lines, whatever their indentation.
      {"# c\nx = 1  # d\n\n      # deep comment\n  \ny = 2", "(= x 1); (= y 2)"},
      {"def f():\n  x = 1\n\n# comment\n  return x\n", "(def f () ((= x 1) (return x)))"},
      {"x = \"a#b\"  # c", "(= x \"a#b\")"},
      // Tabs, CRLF line ends, a missing final newline.
      {"def f():\n\tif x:\n\t\treturn 1\n\treturn 2\n",
       "(def f () ((if x ((return 1)) ()) (return 2)))"},
      {"def f():\r\n  return 1\r\n", "(def f () ((return 1)))"},
      {"def f():\n  return 1", "(def f () ((return 1)))"},
      // Several blocks close at once.
      {"def f():\n  if a:\n    if b:\n      pass\nx = 1",
       "(def f () ((if a ((if b (pass) ())) ()))); (= x 1)"},
      {"def f():\n    if a:\n        pass\n    return\n", "(def f () ((if a (pass) ()) (return)))"},
      // A byte-order mark is skipped.
      {"\xEF\xBB\xBFx = 1", "(= x 1)"},
  });
}

// Literals ---------------------------------------------------------------------

TEST(ParserTest, NumberLiterals) {
  // 9223372036854775807 is the largest value of int64_t, and one more switches to the textual form
  // in any base. The minus sign is an operator of its own, so -9223372036854775808 still contains
  // a literal that is too large. Hexadecimal has no fractions, so 0x10.bit reads a field of 16. A
  // float too small to represent becomes 0, and 00.5 is a valid float although 00 is not a valid
  // integer.
  CheckTrees({
      {"0", "0"},
      {"123", "123"},
      {"0x7f", "127"},
      {"0X7F", "127"},
      {"0xdeadBEEF", "3735928559"},
      {"0o755", "493"},
      {"0O17", "15"},
      {"0b1011", "11"},
      {"0B1", "1"},
      {"0x0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"0x7fffffffffffffff", "9223372036854775807"},
      {"9223372036854775808", "big10:9223372036854775808"},
      {"123456789012345678901234567890", "big10:123456789012345678901234567890"},
      {"0x8000000000000000", "big16:8000000000000000"},
      {"0xffffffffffffffffffff", "big16:ffffffffffffffffffff"},
      {"0o1000000000000000000000", "big8:1000000000000000000000"},
      {"0b1111111111111111111111111111111111111111111111111111111111111111",
       "big2:1111111111111111111111111111111111111111111111111111111111111111"},
      {"0.0", "0f"},
      {"0.", "0f"},
      {".0", "0f"},
      {".5", "0.5f"},
      {"1e10", "1e+10f"},
      {"1e+10", "1e+10f"},
      {"1e-10", "1e-10f"},
      {"1.1e10", "1.1e+10f"},
      {"1.5E-3", "0.0015f"},
      {"2.5e+3", "2500f"},
      {"00.5", "0.5f"},
      {"0e0", "0f"},
      {"1e-400", "0f"},
      {"1.7976931348623157e308", "1.7976931348623157e+308f"},
      {"0x10.bit", "(. 16 bit)"},
      {"-9223372036854775808", "(- big10:9223372036854775808)"},
  });
}

TEST(ParserTest, StringEscapes) {
  CheckTrees({
      {R"("\a\b\f\n\r\t\v")", R"("\x07\x08\x0c\x0a\x0d\x09\x0b")"},
      {R"("\\")", R"("\\")"},
      {R"('\'')", R"("'")"},
      {R"("\"")", R"("\"")"},
      {R"('it\'s' + "it's")", R"((+ "it's" "it's"))"},
      {R"('say "hi"')", R"("say \"hi\"")"},
      {R"("\0")", R"("\x00")"},
      {R"("\12")", R"("\x0a")"},
      {R"("\101-\132")", R"("A-Z")"},
      {R"("\119")", R"("\x099")"},
      {R"("\1012")", R"("A2")"},
      {R"("\377")", R"("\xff")"},
      {R"("\x00\x41\x4a\x4A")", R"("\x00AJJ")"},
      {R"("\x1b[31m")", R"("\x1b[31m")"},
      {R"("\xff")", R"("\xff")"},
      {R"("\u0041")", R"("A")"},
      {R"("\u00e9")", R"("\xc3\xa9")"},
      {R"("\u4e16\u754c")", R"("\xe4\xb8\x96\xe7\x95\x8c")"},
      {R"("\uFFFF")", R"("\xef\xbf\xbf")"},
      {R"("\U0001F63F")", R"("\xf0\x9f\x98\xbf")"},
      {R"("\U0010FFFF")", R"("\xf4\x8f\xbf\xbf")"},
      {"\"abc\\\ndef\"", R"("abcdef")"},
      {"\"abc\\\r\ndef\"", R"("abcdef")"},
      {"'''one\\\ntwo'''", R"("onetwo")"},
      {"'''a\nb'''", R"("a\x0ab")"},
      {"'''a\r\nb'''", R"("a\x0ab")"},
      {R"("""say "hi" ""twice"" """)", R"("say \"hi\" \"\"twice\"\" ")"},
      {R"('''it's '' ok''')", R"("it's '' ok")"},
      {R"("""a\tb""")", R"("a\x09b")"},
      {"\"\xC3\xA9\xE4\xB8\x96\"", R"("\xc3\xa9\xe4\xb8\x96")"},
      {R"("")", R"("")"},
      {R"('')", R"("")"},
      // Raw strings keep backslashes; \" and \<newline> still do not end the literal.
      {R"(r"a\nb")", R"("a\\nb")"},
      {R"(r'\'')", R"("\\'")"},
      {R"(r"\"")", R"("\\\"")"},
      {R"(r"\\")", R"("\\\\")"},
      {R"(r"\x41\101\q")", R"("\\x41\\101\\q")"},
      {"r\"a\\\nb\"", R"("a\\\x0ab")"},
      {R"(r'''a\nb''')", R"("a\\nb")"},
      // Bytes literals.
      {R"(b"abc")", R"(b"abc")"},
      {R"(b"\xff\x00")", R"(b"\xff\x00")"},
      {R"(b"\377")", R"(b"\xff")"},
      {R"(b"\u00e9")", R"(b"\xc3\xa9")"},
      {R"(b"\U0001F63F")", R"(b"\xf0\x9f\x98\xbf")"},
      {R"(b"\n\t\\")", R"(b"\x0a\x09\\")"},
      {R"(rb"\n")", R"(b"\\n")"},
      {R"(br'\n')", R"(b"\\n")"},
      {"b'''a\nb'''", R"(b"a\x0ab")"},
      {"b\"\xC3\xA9\"", R"(b"\xc3\xa9")"},
      // Other letters before a quote make an identifier followed by a string.
      {R"(R"x")", "error: t.star:1:2: got string literal, want newline"},
  });
}

// Errors -----------------------------------------------------------------------

TEST(ParserTest, ExpressionErrors) {
  // Lines and columns count from 1, and the position is that of the unexpected token. At the end
  // of the text it is one past the last character: "x = (1" has six, so the error is at 1:7.
  // Inside brackets the token found there is the end of file, while outside them it is a newline,
  // even if the source does not end with one. Adjacent strings are not joined, and there are no
  // generator expressions and no ** operator between values.
  CheckErrors({
      {"0 <= i < n", "1:8: '<' after a comparison: comparison operators are not associative"},
      {"a == b == c", "1:8: '==' after a comparison"},
      {"a in b not in c", "1:8: 'not in' after a comparison"},
      {"a < b in c", "1:7: 'in' after a comparison"},
      {"x = )", "1:5: got ')', want expression"},
      {"x = (1", "1:7: got end of file, want ')'"},
      {"x = [1, 2", "1:10: got end of file, want ',' or ']'"},
      {"x = (1, 2", "1:10: got end of file, want ',' or ')'"},
      {"x = [1 2]", "1:8: got int literal, want ',' or ']'"},
      {"f(a b)", "1:5: got identifier, want ',' or ')'"},
      {"x = {1, 2}", "1:7: got ',', want ':'"},
      {"x = {1: 2 3: 4}", "1:11: got int literal, want ',' or '}'"},
      {"x = 2 ** 3", "1:7: got '**', want newline"},
      {"\"a\" \"b\"", "1:5: got string literal, want newline"},
      {"x = not", "1:8: got newline, want expression"},
      {"x == not y", "1:6: got 'not', want expression"},
      {"x = 1 if y", "1:11: got newline, want 'else'"},
      {"x = a.", "1:7: got newline, want field or method name after '.'"},
      {"x = a.if", "1:7: got 'if', want field or method name"},
      {"a not b", "1:7: got identifier, want 'in'"},
      {"x = a[]", "1:7: got ']', want expression"},
      {"x = a[1,]", "1:9: got ']', want expression"},
      {"x = a[1, 2 3]", "1:12: got int literal, want ']'"},
      {"x = a[1, 2:3:4:5]", "1:15: got ':', want ']'"},
      {"x = 1,", "1:7: got newline, want expression"},
      {"x = (a for a in b)", "1:8: got 'for', want ')'"},
      {"else: pass", "1:1: got 'else', want expression"},
      {"x = lambda a b: 0", "1:14: got identifier, want ',' or ':'"},
      // Unparenthesized tuples take no trailing comma; comprehension operands are not
      // tuples, lambdas or conditionals.
      {"for k, v, in d: pass", "1:11: got 'in', want expression"},
      {"[(v, k) for k, v, in d]", "1:19: got 'in', want expression"},
      {"f = lambda a, b, : None", "1:18: got ':', want parameter"},
      {"[2*x for x in 1, 2, 3]", "1:16: got ',', want ']'"},
      {"[x*x for x in lambda: 0]", "1:15: got 'lambda', want expression"},
      {"[x for x in a if b else c]", "1:20: got 'else', want ']'"},
      {"{k: v for k in d, e}", "1:17: got ',', want '}'"},
  });
}

TEST(ParserTest, CallAndParameterErrors) {
  // Arguments must come in the order positional, keyword, *args, **kwargs, with the last two at
  // most once, and the error points at the argument that breaks it. A keyword must be a plain
  // name: for (a)=1 the error is at the equals sign. A bare * needs at least one named parameter
  // after it, and **k does not count as one. The rules for parameters hold for lambda as well as
  // def.
  CheckErrors({
      {"f(x=1, x=2)", "1:8: keyword argument x repeated"},
      {"f(a=1, b)", "1:8: positional argument may not follow keyword argument"},
      {"f(*a, b)", "1:7: positional argument may not follow *args"},
      {"f(**a, b)", "1:8: positional argument may not follow **kwargs"},
      {"f(*a, b=1)", "1:7: keyword argument may not follow *args"},
      {"f(**a, b=1)", "1:8: keyword argument may not follow **kwargs"},
      {"f(**a, *b)", "1:8: *args argument may not follow **kwargs"},
      {"f(*a, *b)", "1:7: multiple *args arguments"},
      {"f(**a, **b)", "1:8: multiple **kwargs arguments"},
      {"f((a)=1)", "1:6: keyword argument must have the form name=value"},
      {"f(a.b=1)", "1:6: keyword argument must have the form name=value"},
      {"f(,)", "1:3: got ',', want expression"},
      {"def f(a=1, b): pass", "1:12: required parameter may not follow optional"},
      {"def f(a, a): pass", "1:10: duplicate parameter: a"},
      {"def f(a, *a): pass", "1:10: duplicate parameter: a"},
      {"def f(*, **k): pass", "1:7: bare * must be followed by keyword-only parameters"},
      {"def f(a, *): pass", "1:10: bare * must be followed by keyword-only parameters"},
      {"def f(*a, *b): pass", "1:11: multiple * parameters"},
      {"def f(**k, a): pass", "1:12: no parameter may follow **kwargs"},
      {"def f(**k, *a): pass", "1:12: no parameter may follow **kwargs"},
      {"def f(1): pass", "1:7: got int literal, want parameter"},
      {"def f(**): pass", "1:9: got ')', want parameter name"},
      {"def (): pass", "1:5: got '(', want function name"},
      {"def f(x) pass", "1:10: got 'pass', want ':'"},
      {"def f(x: pass", "1:8: got ':', want ',' or ')'"},
      {"lambda *: 0", "1:8: bare * must be followed by keyword-only parameters"},
  });
}

TEST(ParserTest, StatementErrors) {
  // Targets are checked inside nested lists and tuples, and the position is that of the offending
  // part: in [a, (b, c + 1)] it is the c at column 9. An augmented assignment takes one target, so
  // a tuple that is fine before = is refused before +=. Since load takes its names at parse time,
  // they must be string literals. For y="_x" the error points at the string and not at the local
  // name.
  CheckErrors({
      {"f() = 1", "1:1: cannot assign to a function call"},
      {"x[1:2] = 3", "1:1: cannot assign to a slice"},
      {"1 = x", "1:1: cannot assign to an int literal"},
      {"x, 1 = y", "1:4: cannot assign to an int literal"},
      {"[a, (b, c + 1)] = d", "1:9: cannot assign to a binary expression"},
      {"-x = 1", "1:1: cannot assign to a unary expression"},
      {"x, y += 1", "1:1: cannot use augmented assignment with a tuple"},
      {"[x] += 1", "1:1: cannot use augmented assignment with a list"},
      {"f() += 1", "1:1: cannot assign to a function call"},
      {"for f() in x: pass", "1:5: cannot assign to a function call"},
      {"[1 for 2 in x]", "1:8: cannot assign to an int literal"},
      {"for x in y pass", "1:12: got 'pass', want ':'"},
      {"for x y: pass", "1:7: got identifier, want 'in'"},
      {"if x pass", "1:6: got 'pass', want ':'"},
      {"if x: if y: pass", "1:7: got 'if', want expression"},
      {"x = 1 2", "1:7: got int literal, want newline"},
      {"; x", "1:1: got ';', want expression"},
      {"load(\"m\")", "1:1: load statement must import at least 1 symbol"},
      {"load(\"m\",)", "1:1: load statement must import at least 1 symbol"},
      {"load(\"m\", \"_x\")", "1:11: load: names with leading underscores are not exported: _x"},
      {"load(\"m\", y=\"_x\")", "1:13: load: names with leading underscores are not exported"},
      {"load(\"m\", \"a b\")", "1:11: load: \"a b\" is not a valid identifier"},
      {"load(\"m\", \"for\")", "1:11: load: \"for\" is not a valid identifier"},
      {"load(m, \"a\")", "1:6: got identifier, want module name string"},
      {"load(\"m\", x)", "1:12: got ')', want '='"},
      {"load(\"m\", 1)", "1:11: got int literal, want string literal or name="},
      {"load(\"m\", x=y)", "1:13: got identifier, want string literal"},
      {"load(\"m\" \"a\")", "1:10: got string literal, want ',' or ')'"},
      {"x = load", "1:5: got 'load', want expression"},
  });
}

TEST(ParserTest, LayoutErrors) {
  // A block that never starts is reported where its first line should have been, even if that is
  // past the end of the text. An unindent has to return to the exact width of a block that is
  // still open. A tab and eight spaces are not treated as the same indentation in either order,
  // though the two orders give different messages.
  CheckErrors({
      {"  x = 1", "1:3: unexpected indent"},
      {"x = 1\n  y = 2", "2:3: unexpected indent"},
      {"def f():\nreturn", "2:1: expected an indented block"},
      {"def f():\n", "2:1: expected an indented block"},
      {"if x:\n    a\n  b\n", "3:3: unindent does not match any outer indentation level"},
      {"if x:\n\ta\n        b\n", "3:9: inconsistent use of tabs and spaces in indentation"},
      {"if x:\n        a\n\tb\n", "3:2: unindent does not match"},
      {"if x:\n  if y:\n    a\n b\n", "4:2: unindent does not match"},
      {"x = a \\ b", "1:7: unexpected '\\': a line continuation must end the line"},
      {"def f():\n  x = (1,\n", "3:1: got end of file, want"},
  });
}

TEST(ParserTest, TokenErrors) {
  // An error in a number points at the start of the literal. Letters, digits and underscores that
  // follow directly count as part of it, so 123abc is one bad literal and not a number followed by
  // a name. Reserved words are refused even after a dot. A float that is too large is an error,
  // whereas one that is too small is accepted as 0.
  CheckErrors({
      {"import x", "1:1: 'import' is a reserved word and cannot be used as a name"},
      {"a is b", "1:3: 'is' is a reserved word"},
      {"class = 1", "1:1: 'class' is a reserved word"},
      {"x.yield", "1:3: 'yield' is a reserved word"},
      {"x = 0755", "1:5: invalid int literal 0755: leading zeros are not allowed"},
      {"x = 00", "1:5: invalid int literal 00"},
      {"x = 0x", "1:5: invalid hex literal 0x"},
      {"x = 0xg", "1:5: invalid hex literal 0xg"},
      {"x = 0b102", "1:5: invalid binary literal 0b102"},
      {"x = 0o8", "1:5: invalid octal literal 0o8"},
      {"x = 1e", "1:5: invalid decimal literal 1e"},
      {"x = 1e+", "1:5: invalid decimal literal 1e"},
      {"x = 1_000", "1:5: invalid decimal literal 1_000"},
      {"x = 123abc", "1:5: invalid decimal literal 123abc"},
      {"x = 1.5x", "1:5: invalid float literal 1.5x"},
      {"x = 1.e5e", "1:5: invalid float literal 1.e5e"},
      {"x = 1e400", "1:5: float literal out of range: 1e400"},
      {"x = $", "1:5: unexpected character '$'"},
      {"x = 1 ! 2", "1:7: unexpected character '!'"},
      {"x = ?", "1:5: unexpected character '?'"},
      {"x = \x01", "1:5: unexpected character U+0001"},
      {"x = 1 \xE2\x86\x92 2", "1:7: unexpected character U+2192"},
      {"x = \xFF", "1:5: invalid UTF-8 encoding"},
      // Columns count bytes: "é" takes two.
      {"\xC3\xA9 = )", "1:6: got ')', want expression"},
      {"\tx)", "1:2: unexpected indent"},
  });
}

TEST(ParserTest, StringErrors) {
  CheckErrors({
      {"x = \"abc", "1:5: unterminated string literal"},
      {"x = 'abc\ndef'", "1:5: unterminated string literal"},
      {"x = \"abc\\", "1:5: unterminated string literal"},
      {"x = r\"abc\\\"", "1:5: unterminated string literal"},
      {"x = '''abc\n\n", "1:5: unterminated triple-quoted string literal"},
      {"x = \"\"\"a\"\"", "1:5: unterminated triple-quoted string literal"},
      {R"(x = "\q")", R"(1:6: invalid escape sequence \q)"},
      {R"(x = "ab\c")", R"(1:8: invalid escape sequence \c)"},
      {R"(x = "\8")", R"(1:6: invalid escape sequence \8)"},
      {R"(x = b"\z")", R"(1:7: invalid escape sequence \z)"},
      {"x = \"\\\xC3\xA9\"", "1:6: invalid escape sequence \\\xC3\xA9"},
      {"x = '''\n\n  \\q'''", "3:3: invalid escape sequence \\q"},
      {R"(x = "\400")", R"(1:6: invalid escape sequence \400: octal value above 255)"},
      {R"(x = "\777")", R"(1:6: invalid escape sequence \777: octal value above 255)"},
      {R"(x = "\x4")", R"(1:6: invalid escape sequence \x: want 2 hex digits)"},
      {R"(x = "\xg0")", R"(1:6: invalid escape sequence \x: want 2 hex digits)"},
      {R"(x = "\u12")", R"(1:6: invalid escape sequence \u: want 4 hex digits)"},
      {R"(x = "\U0001F63")", R"(1:6: invalid escape sequence \U: want 8 hex digits)"},
      {R"(x = "\ud800")", R"(1:6: invalid escape sequence \ud800: not a Unicode code point)"},
      {R"(x = "\uDFFF")", R"(1:6: invalid escape sequence \uDFFF: not a Unicode code point)"},
      {R"(x = "\U00110000")", R"(1:6: invalid escape sequence \U00110000: not a Unicode code)"},
      {R"(x = b"\ud800")", R"(1:7: invalid escape sequence \ud800: not a Unicode code point)"},
  });
}

// Positions, loads and limits ----------------------------------------------------

TEST(ParserTest, Positions) {
  auto file = ParseFile("p.star", "x = foo(1,\n  bar.baz)[k] + \"\xC3\xA9\" + y\n");
  ASSERT_TRUE(file.ok()) << file.error().message();
  ASSERT_EQ(file.value()->stmts.size(), 1u);
  auto* assign = static_cast<const AssignStmt*>(file.value()->stmts[0].get());
  EXPECT_EQ(assign->pos.line, 1u);
  EXPECT_EQ(assign->pos.col, 1u);
  // The position of the statement is that of its target; op_pos is that of the equals sign.
  EXPECT_EQ(assign->op_pos.col, 3u);
  // (+ (+ (index (call foo 1 (. bar baz)) k) "é") y)
  auto* outer = static_cast<const BinaryExpr*>(assign->rhs.get());
  // Addition groups to the left, so the outermost node belongs to the last plus sign, at column
  // 22, and the one at column 15 is its left operand.
  EXPECT_EQ(outer->op_pos.line, 2u);
  EXPECT_EQ(outer->op_pos.col, 22u);
  auto* y = outer->y.get();
  EXPECT_EQ(y->pos.line, 2u);
  EXPECT_EQ(y->pos.col, 24u);  // the literal "é" before it is four bytes long
  auto* inner = static_cast<const BinaryExpr*>(outer->x.get());
  EXPECT_EQ(inner->op_pos.col, 15u);
  EXPECT_EQ(inner->y->pos.col, 17u);
  auto* index = static_cast<const IndexExpr*>(inner->x.get());
  EXPECT_EQ(index->pos.line, 1u);
  EXPECT_EQ(index->pos.col, 5u);
  EXPECT_EQ(index->lbrack.line, 2u);
  EXPECT_EQ(index->lbrack.col, 11u);
  auto* call = static_cast<const CallExpr*>(index->object.get());
  EXPECT_EQ(call->lparen.col, 8u);
  ASSERT_EQ(call->args.size(), 2u);
  EXPECT_EQ(call->args[0].pos.col, 9u);
  EXPECT_EQ(call->args[1].pos.line, 2u);
  EXPECT_EQ(call->args[1].pos.col, 3u);
  auto* dot = static_cast<const DotExpr*>(call->args[1].value.get());
  // name_pos is the field name after the dot, not the dot itself: bar takes columns 3 to 5, the
  // dot is 6 and baz starts at 7.
  EXPECT_EQ(dot->name_pos.col, 7u);

  auto def = ParseFile("p.star", "def f(a,\n      b=1):\n\treturn a\n");
  ASSERT_TRUE(def.ok()) << def.error().message();
  auto* d = static_cast<const DefStmt*>(def.value()->stmts[0].get());
  EXPECT_EQ(d->name->pos.col, 5u);
  ASSERT_EQ(d->fn->params.size(), 2u);
  EXPECT_EQ(d->fn->params[1].pos.line, 2u);
  // Six spaces come before b, and its position is that of the name, not of the default value.
  EXPECT_EQ(d->fn->params[1].pos.col, 7u);
  EXPECT_EQ(d->fn->body[0]->pos.line, 3u);
  EXPECT_EQ(d->fn->body[0]->pos.col, 2u);  // a tab is one column
}

TEST(ParserTest, FileNameAndLoadFlag) {
  struct {
    const char* src;
    bool has_load;
  } cases[] = {
      {"x = 1", false},
      {"load('m', 'a')\nx = a", true},
      {"x = 1; load('m', 'a')", true},
      // Where a load may appear is checked after parsing.
      {"def f():\n  load('m', 'a')\n", true},
      {"x = 'load'", false},
  };
  // The flag is set by a load statement at any depth, even one inside a function. The word inside
  // a string does not set it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto file = ParseFile("dir/mod.star", c.src);
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_EQ(file.value()->name, "dir/mod.star");
    EXPECT_EQ(file.value()->has_load, c.has_load);
  }
  auto bad = ParseFile("dir/mod.star", "x = (");
  ASSERT_FALSE(bad.ok());
  // The message is compared in full: the file name is used exactly as it was given, and the text
  // has five characters, so its end is at column 6.
  EXPECT_EQ(bad.error().message(), "dir/mod.star:1:6: got end of file, want expression");
  EXPECT_EQ(FormatPos("a.star", Pos{12, 3}), "a.star:12:3");
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  // Reserves the whole length up front, since some sources below repeat a piece 100000 times or
  // more. n must not be negative: multiplied with a size_t it would become a huge request.
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Nested ifs, one block per level, each indented one more space.
std::string NestedBlocks(int n) {
  std::string src;
  // For n = 2 this gives "if x:", then " if x:", then "  pass". The indentation grows with each
  // line, so the text grows with the square of n: 3000 levels already need about 4.5 million
  // spaces.
  for (int i = 0; i < n; ++i) src += std::string(i, ' ') + "if x:\n";
  return src + std::string(n, ' ') + "pass\n";
}

TEST(ParserTest, NestingLimit) {
  // Most constructs are tried at exactly the limit, which must parse, or one level above it, which
  // must not. In the row that mixes parentheses and minus signs, n / 2 of the one and n / 2 + 1 of
  // the other make n + 1 only when n is even; with an odd kMaxNesting the row would stay within
  // the limit.
  const int n = kMaxNesting;
  struct {
    std::string src;
    bool ok;
  } cases[] = {
      {"x = " + Repeat("(", n) + "1" + Repeat(")", n), true},
      {"x = " + Repeat("(", n + 1) + "1" + Repeat(")", n + 1), false},
      {"x = " + Repeat("[", n) + Repeat("]", n), true},
      {"x = " + Repeat("[", n + 1) + Repeat("]", n + 1), false},
      {"x = " + Repeat("{1: ", n + 1) + "1" + Repeat("}", n + 1), false},
      {"x = f" + Repeat("(f", n) + Repeat(")", n), true},
      {"x = f" + Repeat("(f", n + 1) + Repeat(")", n + 1), false},
      {"x = a" + Repeat("[a", n + 1) + Repeat("]", n + 1), false},
      {"x = " + Repeat("-", n) + "1", true},
      {"x = " + Repeat("-", n + 1) + "1", false},
      {"x = " + Repeat("not ", n + 1) + "x", false},
      {"x = " + Repeat("a if b else ", n) + "c", true},
      {"x = " + Repeat("a if b else ", n + 1) + "c", false},
      {"x = " + Repeat("lambda: ", n + 1) + "0", false},
      {NestedBlocks(n), true},
      {NestedBlocks(n + 1), false},
      // The limit counts every kind of nesting together.
      {"x = " + Repeat("(", n / 2) + Repeat("-", n / 2 + 1) + "1" + Repeat(")", n / 2), false},
      // Far beyond the limit: an error, not a stack overflow.
      {"x = " + Repeat("(", 100000), false},
      {"x = " + Repeat("[", 100000), false},
      {"x = " + Repeat("-", 100000) + "1", false},
      {"x = " + Repeat("lambda: ", 100000) + "0", false},
      {NestedBlocks(3000), false},
  };
  for (const auto& c : cases) {
    // The trace shows just the first 60 characters, because some of the sources are very long.
    SCOPED_TRACE(c.src.substr(0, 60));
    auto file = ParseFile("t.star", c.src);
    if (c.ok) {
      EXPECT_TRUE(file.ok()) << file.error().message();
    } else {
      ASSERT_FALSE(file.ok());
      // The message has to name the limit itself. For the rows with 100000 unclosed brackets it
      // also proves that the parser gives up at the limit and does not read on to report a missing
      // bracket.
      EXPECT_NE(file.error().message().find(Format("nesting too deep (more than %d levels)", n)),
                std::string::npos)
          << file.error().message();
    }
  }
}

TEST(ParserTest, TreeDepthLimit) {
  // Chains that a loop parses would still make a tree too deep for the
  // recursive passes after the parser, so their depth is bounded too.
  struct {
    std::string src;
    const char* error;  // null when the source must parse
  } cases[] = {
      {"x = 1" + Repeat(" + 1", 500), nullptr},
      {"x = 1" + Repeat(" + 1", 100000), "expression nested too deeply"},
      {"x = a" + Repeat(".b", 500), nullptr},
      {"x = a" + Repeat(".b", 100000), "expression nested too deeply"},
      {"x = f" + Repeat("()", 100000), "expression nested too deeply"},
      {"x = a" + Repeat("[0]", 100000), "expression nested too deeply"},
      // Parenthesized chains nested on the left: each level adds 150.
      {"x = " + Repeat("(", 10) + "1" + Repeat(Repeat(" + 1", 150) + ")", 10),
       "expression nested too deeply"},
      {"x = " + Repeat("(", 5) + "1" + Repeat(Repeat(" + 1", 150) + ")", 5), nullptr},
      {"if a:\n  pass\n" + Repeat("elif a:\n  pass\n", 500), nullptr},
      {"if a:\n  pass\n" + Repeat("elif a:\n  pass\n", 100000), "statements nested too deeply"},
      {"x = [" + Repeat("1, ", 200000) + "]", nullptr},
      {Repeat("x = [1, 2, 3]\n", 100000), nullptr},
  };
  // Depth is what counts, not length: a list of 200000 items and a file of 100000 statements both
  // parse. Each link of a chain such as 1 + 1 + 1 puts the tree so far one level deeper, and each
  // elif goes into the else body of the one before. Ten groups of 150 additions reach about 1500
  // levels and are refused, while five groups reach about 750 and pass, so the bound must lie
  // between the two.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src.substr(0, 60));
    auto file = ParseFile("t.star", c.src);
    if (c.error == nullptr) {
      EXPECT_TRUE(file.ok()) << file.error().message();
    } else {
      ASSERT_FALSE(file.ok());
      // Chains of expressions and chains of elif have different messages, so each row says which
      // of the two checks must stop it.
      EXPECT_NE(file.error().message().find(c.error), std::string::npos) << file.error().message();
    }
  }
}

}  // namespace
}  // namespace fenra::starlark::syntax
