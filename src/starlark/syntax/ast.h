// Syntax tree of a Starlark file.
//
// The parser builds it; the resolver annotates identifiers, functions and
// comprehensions with their bindings; the compiler walks it once and then
// the tree is dropped. Nodes own their children through unique_ptr.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fenra::starlark::syntax {

// A position in the source: 1-based line and column (column counts bytes).
struct Pos {
  uint32_t line = 0;
  uint32_t col = 0;
};

// Tokens that double as operator codes in the tree.
enum class Op : uint8_t {
  // binary arithmetic and bitwise
  Plus, Minus, Star, Slash, SlashSlash, Percent, Amp, Pipe, Caret, LtLt, GtGt,
  // comparison and membership
  Eq, Ne, Lt, Gt, Le, Ge, In, NotIn,
  // logical
  And, Or,
  // unary only
  Not, Tilde,
};

// Resolver annotations -----------------------------------------------------

// Where a name lives at run time.
enum class Scope : uint8_t {
  Undefined,    // not yet resolved
  Local,        // a slot of the current frame
  Cell,         // a local slot that holds a cell, shared with nested functions
  Free,         // a cell captured from an enclosing function (index into freevars)
  Global,       // a module-level variable (index into the module's globals)
  Predeclared,  // a name of the embedder's predeclared table (index into it)
  Universal,    // a universal built-in (index into the universal table)
};

// One named variable, as the resolver decided.
struct Binding {
  Scope scope = Scope::Undefined;
  // Local/Cell: slot in the function's locals; Free: index in its freevars;
  // Global: index in File::globals; Predeclared: index in File::predeclared;
  // Universal: -1 (the compiler looks the name up in the universal table).
  int32_t index = -1;
  std::string name;
  Pos first;  // where it is first bound (for "declared on line N")
};

struct Stmt;
struct Expr;
using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;
using StmtList = std::vector<StmtPtr>;

// Resolved information about one function (a def, a lambda, or the module's
// top level, which the compiler treats as a function too).
struct FunctionInfo {
  std::string name;
  Pos pos;
  // Locals in slot order: the named parameters first, in source order
  // (positional ones, then keyword-only ones), so slots [0, num_params) are
  // the named parameters; then *args, then **kwargs when present; then the
  // other locals, comprehension variables included.
  std::vector<Binding*> locals;
  // Cells captured from the enclosing function, in the order the closure
  // stores them. Each entry is the binding in the enclosing function.
  std::vector<Binding*> freevars;
  int num_params = 0;       // all named parameters (excluding *args/**kwargs)
  int num_kwonly = 0;       // of num_params, how many are keyword-only
  bool has_varargs = false;
  bool has_kwargs = false;
};

// Expressions --------------------------------------------------------------

enum class ExprKind : uint8_t {
  Ident, Int, Float, String, Bytes, List, Tuple, Dict, Comprehension, Unary,
  Binary, Cond, Call, Dot, Index, Slice, Lambda,
};

struct Expr {
  explicit Expr(ExprKind k, Pos p) : kind(k), pos(p) {}
  virtual ~Expr() = default;
  ExprKind kind;
  Pos pos;
};

struct IdentExpr : Expr {
  explicit IdentExpr(Pos p, std::string n) : Expr(ExprKind::Ident, p), name(std::move(n)) {}
  std::string name;
  Binding* binding = nullptr;  // set by the resolver
};

// An integer literal. Small values are held in `value`; literals that do not
// fit in int64 keep their digits (already without prefix) in `big`, in `base`.
struct IntExpr : Expr {
  IntExpr(Pos p, int64_t v) : Expr(ExprKind::Int, p), value(v) {}
  int64_t value = 0;
  std::string big;  // non-empty when the literal exceeds int64
  int base = 10;
};

struct FloatExpr : Expr {
  FloatExpr(Pos p, double v) : Expr(ExprKind::Float, p), value(v) {}
  double value;
};

// A string or bytes literal, escapes already decoded.
struct StringExpr : Expr {
  StringExpr(ExprKind k, Pos p, std::string v) : Expr(k, p), value(std::move(v)) {}
  std::string value;
};

// [a, b] or (a, b) or a, b
struct ListExpr : Expr {
  ListExpr(ExprKind k, Pos p) : Expr(k, p) {}
  std::vector<ExprPtr> items;
};

struct DictEntry {
  ExprPtr key;
  ExprPtr value;
};

struct DictExpr : Expr {
  explicit DictExpr(Pos p) : Expr(ExprKind::Dict, p) {}
  std::vector<DictEntry> entries;
};

// One clause of a comprehension: `for vars in x` or `if cond`.
struct CompClause {
  bool is_for = true;
  Pos pos;
  ExprPtr vars;  // for: the loop variables (an Ident, a Tuple/List of targets)
  ExprPtr expr;  // for: the iterable; if: the condition
};

// [body for ...] or {key: value for ...}
struct ComprehensionExpr : Expr {
  explicit ComprehensionExpr(Pos p) : Expr(ExprKind::Comprehension, p) {}
  bool is_dict = false;
  ExprPtr body;   // list element, or dict key
  ExprPtr value;  // dict value (null for lists)
  std::vector<CompClause> clauses;
};

struct UnaryExpr : Expr {
  UnaryExpr(Pos p, Op o, ExprPtr x) : Expr(ExprKind::Unary, p), op(o), operand(std::move(x)) {}
  Op op;  // Plus, Minus, Tilde, Not
  ExprPtr operand;
};

struct BinaryExpr : Expr {
  BinaryExpr(Pos p, Op o, ExprPtr l, ExprPtr r)
      : Expr(ExprKind::Binary, p), op(o), x(std::move(l)), y(std::move(r)) {}
  Op op;
  Pos op_pos;  // position of the operator token
  ExprPtr x, y;
};

// a if cond else b
struct CondExpr : Expr {
  explicit CondExpr(Pos p) : Expr(ExprKind::Cond, p) {}
  ExprPtr cond, then_expr, else_expr;
};

enum class ArgKind : uint8_t { Positional, Keyword, Star, StarStar };

struct Argument {
  ArgKind kind = ArgKind::Positional;
  Pos pos;
  std::string name;  // for Keyword
  ExprPtr value;
};

struct CallExpr : Expr {
  explicit CallExpr(Pos p) : Expr(ExprKind::Call, p) {}
  ExprPtr fn;
  Pos lparen;
  std::vector<Argument> args;  // in source order; Star/StarStar at most once each, last
};

struct DotExpr : Expr {
  DotExpr(Pos p, ExprPtr x, std::string n)
      : Expr(ExprKind::Dot, p), object(std::move(x)), name(std::move(n)) {}
  ExprPtr object;
  std::string name;
  Pos name_pos;
};

struct IndexExpr : Expr {
  IndexExpr(Pos p, ExprPtr x, ExprPtr i)
      : Expr(ExprKind::Index, p), object(std::move(x)), index(std::move(i)) {}
  ExprPtr object, index;
  Pos lbrack;
};

// x[lo:hi:step]; absent parts are null.
struct SliceExpr : Expr {
  explicit SliceExpr(Pos p) : Expr(ExprKind::Slice, p) {}
  ExprPtr object, lo, hi, step;
  Pos lbrack;
};

enum class ParamKind : uint8_t {
  Required,  // name
  Optional,  // name=default
  Star,      // *name, or a bare * (empty name) that starts keyword-only parameters
  StarStar,  // **name
};

struct Param {
  ParamKind kind = ParamKind::Required;
  Pos pos;
  std::string name;
  ExprPtr default_value;  // for Optional
  Binding* binding = nullptr;
};

// The parameters and body shared by def statements and lambdas.
struct FunctionDef {
  Pos pos;
  std::string name;  // "lambda" for lambdas
  std::vector<Param> params;
  StmtList body;  // a lambda's body is one ReturnStmt
  FunctionInfo info;  // set by the resolver
};

struct LambdaExpr : Expr {
  explicit LambdaExpr(Pos p) : Expr(ExprKind::Lambda, p) {}
  std::unique_ptr<FunctionDef> fn;
};

// Statements ---------------------------------------------------------------

enum class StmtKind : uint8_t {
  Expr, Assign, Def, If, For, While, Return, Break, Continue, Pass, Load,
};

struct Stmt {
  Stmt(StmtKind k, Pos p) : kind(k), pos(p) {}
  virtual ~Stmt() = default;
  StmtKind kind;
  Pos pos;
};

struct ExprStmt : Stmt {
  ExprStmt(Pos p, ExprPtr e) : Stmt(StmtKind::Expr, p), expr(std::move(e)) {}
  ExprPtr expr;
};

// lhs = rhs, or lhs op= rhs when `augmented` is set (op is the binary op).
struct AssignStmt : Stmt {
  explicit AssignStmt(Pos p) : Stmt(StmtKind::Assign, p) {}
  bool augmented = false;
  Op op = Op::Plus;
  Pos op_pos;
  ExprPtr lhs, rhs;
};

struct DefStmt : Stmt {
  explicit DefStmt(Pos p) : Stmt(StmtKind::Def, p) {}
  std::unique_ptr<FunctionDef> fn;
  std::unique_ptr<IdentExpr> name;  // the bound name, resolved like an assignment target
};

// if/elif/else; an elif becomes a nested IfStmt alone in else_body.
struct IfStmt : Stmt {
  explicit IfStmt(Pos p) : Stmt(StmtKind::If, p) {}
  ExprPtr cond;
  StmtList then_body, else_body;
};

struct ForStmt : Stmt {
  explicit ForStmt(Pos p) : Stmt(StmtKind::For, p) {}
  ExprPtr vars;
  ExprPtr iterable;
  StmtList body;
};

struct WhileStmt : Stmt {
  explicit WhileStmt(Pos p) : Stmt(StmtKind::While, p) {}
  ExprPtr cond;
  StmtList body;
};

struct ReturnStmt : Stmt {
  explicit ReturnStmt(Pos p) : Stmt(StmtKind::Return, p) {}
  ExprPtr result;  // null for a bare return
};

// break, continue, pass
struct BranchStmt : Stmt {
  BranchStmt(StmtKind k, Pos p) : Stmt(k, p) {}
};

// load("module", "a", b="c"): to[i] is bound to the module's from[i].
struct LoadStmt : Stmt {
  explicit LoadStmt(Pos p) : Stmt(StmtKind::Load, p) {}
  std::string module;
  std::vector<std::unique_ptr<IdentExpr>> to;
  std::vector<std::string> from;
};

// A parsed file.
struct File {
  std::string name;  // source name used in positions
  StmtList stmts;
  FunctionInfo toplevel;  // set by the resolver: the module's own locals
  std::vector<Binding*> globals;  // set by the resolver, in index order
  bool has_load = false;
  // Set by the resolver: the predeclared names the file uses, in index order.
  std::vector<std::string> predeclared;
  // Set by the resolver: owns every Binding the annotations point to.
  std::vector<std::unique_ptr<Binding>> bindings;
};

}  // namespace fenra::starlark::syntax
