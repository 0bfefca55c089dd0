// Recursive-descent parser for Starlark.
//
// Binary operators are parsed by precedence climbing, so a long chain such
// as a + b + ... costs a loop, not a recursion. Every construct that does
// recurse (brackets, unary operators, conditional and lambda bodies, blocks)
// counts against kMaxNesting. The depth of the tree built is bounded too
// (kMaxTreeDepth), since later passes and the tree's destructor recurse on it.
//
// Errors are sticky: the first one is kept by the scanner, the current token
// turns into Eof, and every loop ends there.

#include "starlark/syntax/parser.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "starlark/syntax/scanner.h"

namespace fenra::starlark::syntax {

// The length is passed through %.*s because a string_view need not end in a zero byte. Position
// {3, 7} in a.star gives "a.star:3:7".
std::string FormatPos(std::string_view filename, Pos pos) {
  return base::Format("%.*s:%u:%u", static_cast<int>(filename.size()), filename.data(), pos.line,
                      pos.col);
}

namespace {

// Deepest tree the parser builds: nodes from a statement down to its
// innermost expression, and statements from the file down to the innermost
// nested statement (each elif nests one level deeper).
constexpr int kMaxTreeDepth = 5 * kMaxNesting;

// Binary operator precedence, loosest first. kNot is the level of the
// prefix `not`, which binds looser than comparisons.
enum Prec : int { kNone, kOr, kAnd, kNot, kCompare, kPipe, kCaret, kAmp, kShift, kAdd, kMul };

// A token that is no binary operator gets kNone, which is how the loop in ParseBinary ends. kNot
// is not returned here: in operator position `not` can only begin `not in`, a comparison.
int Precedence(Token t) {
  switch (t) {
    case Token::Or:
      return kOr;
    case Token::And:
      return kAnd;
    case Token::EqEq:
    case Token::Ne:
    case Token::Lt:
    case Token::Gt:
    case Token::Le:
    case Token::Ge:
    case Token::In:
    case Token::Not:  // the start of `not in`
      return kCompare;
    case Token::Pipe:
      return kPipe;
    case Token::Caret:
      return kCaret;
    case Token::Amp:
      return kAmp;
    case Token::LtLt:
    case Token::GtGt:
      return kShift;
    case Token::Plus:
    case Token::Minus:
      return kAdd;
    case Token::Star:
    case Token::Slash:
    case Token::SlashSlash:
    case Token::Percent:
      return kMul;
    default:
      return kNone;
  }
}

// The default case stands for Percent, so call this only with a token for which Precedence gives
// something other than kNone. Not maps to NotIn because ParseBinary has already consumed the `in`
// by then.
Op BinaryOp(Token t) {
  switch (t) {
    case Token::Or:
      return Op::Or;
    case Token::And:
      return Op::And;
    case Token::EqEq:
      return Op::Eq;
    case Token::Ne:
      return Op::Ne;
    case Token::Lt:
      return Op::Lt;
    case Token::Gt:
      return Op::Gt;
    case Token::Le:
      return Op::Le;
    case Token::Ge:
      return Op::Ge;
    case Token::In:
      return Op::In;
    case Token::Not:
      return Op::NotIn;
    case Token::Pipe:
      return Op::Pipe;
    case Token::Caret:
      return Op::Caret;
    case Token::Amp:
      return Op::Amp;
    case Token::LtLt:
      return Op::LtLt;
    case Token::GtGt:
      return Op::GtGt;
    case Token::Plus:
      return Op::Plus;
    case Token::Minus:
      return Op::Minus;
    case Token::Star:
      return Op::Star;
    case Token::Slash:
      return Op::Slash;
    case Token::SlashSlash:
      return Op::SlashSlash;
    default:
      return Op::Percent;
  }
}

// The binary operator of an augmented assignment token such as `+=`.
bool AugmentedOp(Token t, Op* op) {
  // When the token is not an augmented assignment, *op is left as it was, so the caller must give
  // it a value beforehand.
  switch (t) {
    case Token::PlusEq:
      *op = Op::Plus;
      return true;
    case Token::MinusEq:
      *op = Op::Minus;
      return true;
    case Token::StarEq:
      *op = Op::Star;
      return true;
    case Token::SlashEq:
      *op = Op::Slash;
      return true;
    case Token::SlashSlashEq:
      *op = Op::SlashSlash;
      return true;
    case Token::PercentEq:
      *op = Op::Percent;
      return true;
    case Token::AmpEq:
      *op = Op::Amp;
      return true;
    case Token::PipeEq:
      *op = Op::Pipe;
      return true;
    case Token::CaretEq:
      *op = Op::Caret;
      return true;
    case Token::LtLtEq:
      *op = Op::LtLt;
      return true;
    case Token::GtGtEq:
      *op = Op::GtGt;
      return true;
    default:
      return false;
  }
}

// Names an expression kind in "cannot assign to ..." messages.
const char* Describe(ExprKind k) {
  // The kinds that CheckTarget accepts or descends into have no text of their own here and would
  // fall to the default.
  switch (k) {
    case ExprKind::Int:
      return "an int literal";
    case ExprKind::Float:
      return "a float literal";
    case ExprKind::String:
      return "a string literal";
    case ExprKind::Bytes:
      return "a bytes literal";
    case ExprKind::Dict:
      return "a dict expression";
    case ExprKind::Comprehension:
      return "a comprehension";
    case ExprKind::Unary:
      return "a unary expression";
    case ExprKind::Binary:
      return "a binary expression";
    case ExprKind::Cond:
      return "a conditional expression";
    case ExprKind::Call:
      return "a function call";
    case ExprKind::Slice:
      return "a slice";
    case ExprKind::Lambda:
      return "a lambda";
    default:
      return "this expression";
  }
}

// An expression and the depth of its tree (0 when parsing failed).
struct Node {
  // Null when no expression could be read. Nodes built above it may then hold null children, so
  // code that runs before Run reports the error must tolerate that.
  ExprPtr expr;
  int depth = 0;
};

// Works with one token of lookahead: each Parse method expects the first token of its construct in
// tok_ and leaves tok_ on the token after it. Methods do not report failure to each other; they
// return partial nodes while tok_ stays at Eof, and Run turns the stored error into the result.
class Parser {
 public:
  Parser(std::string_view filename, std::string_view src)
      : filename_(filename), scanner_(filename, src) {
    // Loads the first token, since the Parse methods look at tok_ before they advance.
    Advance();
  }

  base::Result<std::unique_ptr<File>> Run();

 private:
  // One level of recursion in the parser; more than kMaxNesting is an error.
  class Nest {
   public:
    // Counts the level for as long as the object lives. The count goes up even when the limit is
    // exceeded, so the destructor's decrement balances it on both paths.
    Nest(Parser* p, Pos pos) : p_(p) {
      if (++p_->nesting_ > kMaxNesting) {
        p_->Fail(pos, base::Format("nesting too deep (more than %d levels)", kMaxNesting));
      }
    }
    ~Nest() { --p_->nesting_; }
    // A copy would run the destructor twice for one increment and leave nesting_ too low.
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser* p_;
  };

  // Tokens.
  void Advance() {
    // Must be saved before the scanner overwrites tok_. ParseCall uses it to tell f(x=1) from
    // f((x)=1).
    prev_ = tok_.kind;
    scanner_.Next(&tok_);
  }
  bool Is(Token t) const { return tok_.kind == t; }
  // Consumes the token only on a match, so it serves both as a test for optional syntax and as a
  // loop condition.
  bool Accept(Token t) {
    if (!Is(t)) return false;
    Advance();
    return true;
  }
  // Many callers ignore the result: a mismatch has already recorded the error and set tok_ to Eof,
  // so parsing winds down by itself. Check it where the next step would read the token's contents
  // or where an early exit is wanted.
  bool Expect(Token t, std::string_view want) {
    if (Accept(t)) return true;
    FailGot(want);
    return false;
  }
  // Only the kind of the current token changes. Callers may still advance afterwards, so the
  // parser counts on the scanner to keep giving Eof once it has failed.
  void Fail(Pos pos, const std::string& message) {
    scanner_.Fail(pos, message);
    tok_.kind = Token::Eof;
  }
  void FailGot(std::string_view want) {
    // Has to be read before Fail, which replaces the kind with Eof and would make the message name
    // the wrong token.
    std::string_view got = TokenName(tok_.kind);
    Fail(tok_.pos, base::Format("got %.*s, want %.*s", static_cast<int>(got.size()), got.data(),
                                static_cast<int>(want.size()), want.data()));
  }
  // Wraps a finished node and checks its depth, which callers compute as the deepest child plus
  // one. Loops such as a + b + c or a.b.c add a level per step without using a Nest, so this is
  // what limits their length. A node that is too deep is still returned; the failure ends the
  // parse.
  Node Make(ExprPtr e, int depth) {
    if (depth > kMaxTreeDepth) {
      Fail(e->pos,
           base::Format("expression nested too deeply (more than %d levels)", kMaxTreeDepth));
    }
    return Node{std::move(e), depth};
  }
  // Raises stmt_depth_ even when it returns false, so the caller must lower it again in both
  // cases.
  bool EnterStatementLevel(Pos pos) {
    if (++stmt_depth_ <= kMaxTreeDepth) return true;
    Fail(pos, base::Format("statements nested too deeply (more than %d levels, counting each "
                           "elif)",
                           kMaxTreeDepth));
    return false;
  }

  // Statements.
  void ParseStatement(StmtList* out);
  // Appends one or more statements to out, since a single line can hold several separated by
  // semicolons.
  void ParseSimpleStatements(StmtList* out);
  StmtPtr ParseSmallStatement();
  void ParseSuite(StmtList* body);
  StmtPtr ParseDef();
  StmtPtr ParseIf();
  StmtPtr ParseFor();
  StmtPtr ParseWhile();
  StmtPtr ParseLoad();
  int ParseParams(FunctionDef* fn, Token close, bool trailing_comma);
  void CheckTarget(const Expr* e, bool augmented);

  // Expressions.
  Node ParseExpression();
  Node ParseTest();
  Node ParseBinary(int min_prec);
  Node ParseUnary();
  Node ParsePrimary();
  Node ParseOperand();
  Node ParseParen();
  Node ParseList();
  Node ParseDict();
  Node ParseComprehension(Pos pos, bool is_dict, Node body, Node value, Token close);
  Node ParseLoopVars();
  Node ParseCall(Pos start, Node fn);
  Node ParseIndex(Pos start, Node object);
  Node ParseLambda();

  // A view, not a copy: the caller's text must outlive the parser.
  std::string_view filename_;
  Scanner scanner_;
  // The current token. Its text and digits are moved out by the methods that use them, so they
  // must be taken before Advance and read only once, unless they are copied.
  TokenValue tok_;
  Token prev_ = Token::Eof;  // the kind of the token before tok_
  // Number of Nest objects alive, which tracks the recursion of the parser itself.
  int nesting_ = 0;
  // Depth of the statement tree: one level for each open indented block and one for each elif in
  // the chains being parsed. It is separate from nesting_ because an elif deepens the tree without
  // deepening the parser's recursion.
  int stmt_depth_ = 0;
  // Set by ParseLoad wherever the load stands, even inside a block, and copied to the File by Run.
  bool has_load_ = false;
};

// Parses statements until Eof, which is reached at the end of the source or right after an error,
// so the two must be told apart before the tree is handed out.
base::Result<std::unique_ptr<File>> Parser::Run() {
  auto file = std::make_unique<File>();
  file->name = std::string(filename_);
  while (!Is(Token::Eof)) {
    // Stray newlines between statements carry no meaning and would otherwise be parsed as an
    // expression.
    if (Accept(Token::Newline)) continue;
    ParseStatement(&file->stmts);
  }
  // The tree may hold null or half-filled nodes after an error. Returning here drops it, so later
  // passes do not see such nodes.
  if (scanner_.failed()) return scanner_.error();
  file->has_load = has_load_;
  return file;
}

// Statements ---------------------------------------------------------------

void Parser::ParseStatement(StmtList* out) {
  // Picks the method by the first token. Compound statements end with ParseSuite, which consumes
  // the newline or the dedent, so only simple statements need a newline check of their own.
  switch (tok_.kind) {
    case Token::Def:
      out->push_back(ParseDef());
      return;
    case Token::If:
      out->push_back(ParseIf());
      return;
    case Token::For:
      out->push_back(ParseFor());
      return;
    case Token::While:
      out->push_back(ParseWhile());
      return;
    // ParseSuite consumes the indent that opens a block, so one that shows up here does not belong
    // to a block header.
    case Token::Indent:
      Fail(tok_.pos, "unexpected indent");
      return;
    default:
      ParseSimpleStatements(out);
  }
}

// SmallStmt {';' SmallStmt} [';'] newline
void Parser::ParseSimpleStatements(StmtList* out) {
  for (;;) {
    out->push_back(ParseSmallStatement());
    if (!Accept(Token::Semi)) break;
    // Allows a trailing semicolon: in `a; b;` the second semicolon is followed by the newline, and
    // no third statement is attempted.
    if (Is(Token::Newline) || Is(Token::Eof)) break;
  }
  // The last line may end at Eof without a newline. Eof is also the state after an error, which
  // needs no second message.
  if (!Is(Token::Eof)) Expect(Token::Newline, "newline");
}

// Keyword statements are recognised by their first token. Anything else is read as an expression
// first, because `a, b` and `a, b = 1, 2` look the same until the operator is reached.
StmtPtr Parser::ParseSmallStatement() {
  Pos start = tok_.pos;
  switch (tok_.kind) {
    case Token::Return: {
      Advance();
      auto r = std::make_unique<ReturnStmt>(start);
      // A bare return is known by what may follow a small statement: newline, semicolon or Eof.
      // The result then stays null.
      if (!Is(Token::Newline) && !Is(Token::Semi) && !Is(Token::Eof)) {
        r->result = ParseExpression().expr;
      }
      return r;
    }
    case Token::Break:
      Advance();
      return std::make_unique<BranchStmt>(StmtKind::Break, start);
    case Token::Continue:
      Advance();
      return std::make_unique<BranchStmt>(StmtKind::Continue, start);
    case Token::Pass:
      Advance();
      return std::make_unique<BranchStmt>(StmtKind::Pass, start);
    case Token::Load:
      return ParseLoad();
    default:
      break;
  }
  Node lhs = ParseExpression();
  // Plus is just a starting value; it stays in the node for a plain `=`, where augmented is false
  // and op has no meaning.
  Op op = Op::Plus;
  bool augmented = AugmentedOp(tok_.kind, &op);
  if (!augmented && !Is(Token::Eq)) return std::make_unique<ExprStmt>(start, std::move(lhs.expr));
  auto a = std::make_unique<AssignStmt>(start);
  a->augmented = augmented;
  a->op = op;
  // Taken before Advance, which moves tok_ on to the right-hand side.
  a->op_pos = tok_.pos;
  // Must run before lhs.expr is moved into the statement; afterwards the pointer would be null and
  // CheckTarget would accept it without looking.
  CheckTarget(lhs.expr.get(), augmented);
  Advance();
  a->lhs = std::move(lhs.expr);
  // The right side is an expression, not another assignment, so a = b = c stops at the second `=`,
  // where ParseSimpleStatements wants a newline.
  a->rhs = ParseExpression().expr;
  return a;
}

// Either simple statements on the rest of the line, or an indented block.
void Parser::ParseSuite(StmtList* body) {
  // A body on the header's line goes straight to simple statements, so `if a: pass` is accepted,
  // while `if a: if b: pass` fails because `if` cannot start an expression.
  if (!Accept(Token::Newline)) {
    ParseSimpleStatements(body);
    return;
  }
  if (!Is(Token::Indent)) {
    Fail(tok_.pos, "expected an indented block");
    return;
  }
  // Both limits apply to a block: Nest bounds the recursion of the parser, and EnterStatementLevel
  // bounds the depth of the tree.
  Nest nest(this, tok_.pos);
  if (EnterStatementLevel(tok_.pos)) {
    Advance();
    while (!Is(Token::Outdent) && !Is(Token::Eof)) {
      if (Accept(Token::Newline)) continue;
      ParseStatement(body);
    }
    // Accept rather than Expect, because the loop also ends at Eof, where there may be no dedent
    // to consume.
    Accept(Token::Outdent);
  }
  // Undoes the increment in EnterStatementLevel, which happens whether or not the level was
  // allowed.
  --stmt_depth_;
}

// 'def' identifier '(' [Parameters [',']] ')' ':' Suite
StmtPtr Parser::ParseDef() {
  Pos pos = tok_.pos;
  Advance();
  auto def = std::make_unique<DefStmt>(pos);
  def->fn = std::make_unique<FunctionDef>();
  FunctionDef* fn = def->fn.get();
  fn->pos = pos;
  if (!Is(Token::Ident)) {
    FailGot("function name");
    return def;
  }
  // The text is copied, not moved, because it is needed again for the IdentExpr on the next line.
  fn->name = tok_.text;
  def->name = std::make_unique<IdentExpr>(tok_.pos, tok_.text);
  Advance();
  if (!Expect(Token::LParen, "'('")) return def;
  // ParseParams reads at least one parameter, so an empty list has to be skipped here.
  if (!Is(Token::RParen)) ParseParams(fn, Token::RParen, true);
  if (!Expect(Token::RParen, "',' or ')'")) return def;
  if (!Expect(Token::Colon, "':'")) return def;
  ParseSuite(&fn->body);
  return def;
}

// 'if' Test ':' Suite {'elif' Test ':' Suite} ['else' ':' Suite]
StmtPtr Parser::ParseIf() {
  // The elif chain is built in a loop, with cur pointing at the innermost IfStmt. For `if a`,
  // `elif b`, `else`, the root tests a, its else_body holds one IfStmt testing b, and the else
  // statements go into that inner node.
  Pos pos = tok_.pos;
  Advance();
  auto root = std::make_unique<IfStmt>(pos);
  IfStmt* cur = root.get();
  cur->cond = ParseTest().expr;
  Expect(Token::Colon, "':'");
  ParseSuite(&cur->then_body);
  int levels = 0;
  while (Is(Token::Elif)) {
    Pos elif_pos = tok_.pos;
    // Counted before the check, because EnterStatementLevel raises stmt_depth_ even when it fails
    // and the subtraction at the end must match.
    ++levels;
    if (!EnterStatementLevel(elif_pos)) break;
    Advance();
    auto next = std::make_unique<IfStmt>(elif_pos);
    // The raw pointer is taken before ownership moves into else_body. It stays valid because the
    // vector holds the pointer to the node, not the node itself.
    IfStmt* n = next.get();
    cur->else_body.push_back(std::move(next));
    cur = n;
    cur->cond = ParseTest().expr;
    Expect(Token::Colon, "':'");
    ParseSuite(&cur->then_body);
  }
  // cur is the last elif by now, or the root when there was none, so the else attaches to the
  // innermost condition.
  if (Accept(Token::Else)) {
    Expect(Token::Colon, "':'");
    ParseSuite(&cur->else_body);
  }
  // The levels are given back only here: each elif sits inside the else_body of the one before, so
  // its suite must be measured with all earlier levels still counted.
  stmt_depth_ -= levels;
  return root;
}

// 'for' LoopVariables 'in' Expression ':' Suite
StmtPtr Parser::ParseFor() {
  auto f = std::make_unique<ForStmt>(tok_.pos);
  Advance();
  f->vars = ParseLoopVars().expr;
  Expect(Token::In, "'in'");
  // A full expression, so `for x in 1, 2:` iterates over a tuple without parentheses; a
  // comprehension does not allow this.
  f->iterable = ParseExpression().expr;
  Expect(Token::Colon, "':'");
  ParseSuite(&f->body);
  return f;
}

// 'while' Test ':' Suite
StmtPtr Parser::ParseWhile() {
  auto w = std::make_unique<WhileStmt>(tok_.pos);
  Advance();
  // ParseTest does not take a comma, so a bare tuple as the condition fails at the colon check.
  w->cond = ParseTest().expr;
  Expect(Token::Colon, "':'");
  ParseSuite(&w->body);
  return w;
}

// 'load' '(' string {',' [identifier '='] string} [','] ')'
StmtPtr Parser::ParseLoad() {
  Pos pos = tok_.pos;
  Advance();
  has_load_ = true;
  auto load = std::make_unique<LoadStmt>(pos);
  if (!Expect(Token::LParen, "'('")) return load;
  if (!Is(Token::String)) {
    FailGot("module name string");
    return load;
  }
  // Safe to move because the module name is not read from the token again before Advance replaces
  // it.
  load->module = std::move(tok_.text);
  Advance();
  while (Accept(Token::Comma)) {
    // Lets the list end with a trailing comma.
    if (Is(Token::RParen)) break;
    Pos name_pos = tok_.pos;
    std::string local;
    // An identifier here can only be the local name in b="c"; a plain "a" goes directly to the
    // string check.
    bool alias = Is(Token::Ident);
    if (alias) {
      local = std::move(tok_.text);
      Advance();
      if (!Expect(Token::Eq, "'='")) break;
    }
    if (!Is(Token::String)) {
      FailGot(alias ? "string literal" : "string literal or name=\"...\"");
      break;
    }
    Pos from_pos = tok_.pos;
    std::string from = std::move(tok_.text);
    Advance();
    if (!IsIdentifier(from)) {
      Fail(from_pos, base::Format("load: \"%s\" is not a valid identifier", from.c_str()));
      break;
    }
    // The first character is read only after the identifier check above has accepted the name.
    if (from[0] == '_') {
      Fail(from_pos,
           base::Format("load: names with leading underscores are not exported: %s", from.c_str()));
      break;
    }
    if (!alias) local = from;
    // name_pos is the position of the alias if there is one, otherwise of the string. The two
    // vectors are extended together so that equal indexes keep belonging together.
    load->to.push_back(std::make_unique<IdentExpr>(name_pos, std::move(local)));
    load->from.push_back(std::move(from));
  }
  // Tested after the closing parenthesis so that a syntax error inside the list is reported in
  // preference. The message points at the load keyword, since no symbol exists to point at.
  if (Expect(Token::RParen, "',' or ')'") && load->to.empty()) {
    Fail(pos, "load statement must import at least 1 symbol");
  }
  return load;
}

// Parameters of a def (closed by ')', trailing comma allowed) or a lambda
// (closed by ':'). Returns the depth of the deepest default value.
int Parser::ParseParams(FunctionDef* fn, Token close, bool trailing_comma) {
  bool seen_optional = false, seen_star = false, seen_starstar = false;
  bool bare_star = false;
  Pos bare_star_pos;
  int keyword_only = 0, depth = 0;
  // Shared by every kind of parameter, so *a clashes with an ordinary a as well.
  std::unordered_set<std::string> names;
  for (;;) {
    Param p;
    p.pos = tok_.pos;
    // Checked at the start of the next round rather than after reading **kwargs, so a trailing
    // comma, as in def f(**kw,), is still accepted where the caller allows one.
    if (seen_starstar) {
      Fail(p.pos, "no parameter may follow **kwargs");
      break;
    }
    if (Accept(Token::StarStar)) {
      if (!Is(Token::Ident)) {
        FailGot("parameter name");
        break;
      }
      p.kind = ParamKind::StarStar;
      p.name = tok_.text;
      Advance();
      seen_starstar = true;
    } else if (Accept(Token::Star)) {
      if (seen_star) {
        Fail(p.pos, "multiple * parameters");
        break;
      }
      p.kind = ParamKind::Star;
      seen_star = true;
      if (Is(Token::Ident)) {
        p.name = tok_.text;
        Advance();
      } else {
        // A bare star keeps its empty name, which is what tells it from *args in the tree. Its
        // position is saved for the check after the loop.
        bare_star = true;
        bare_star_pos = p.pos;
      }
    } else {
      if (!Is(Token::Ident)) {
        FailGot("parameter");
        break;
      }
      p.name = tok_.text;
      Advance();
      if (Accept(Token::Eq)) {
        p.kind = ParamKind::Optional;
        Node d = ParseTest();
        // ParseLambda adds this depth to its own node. ParseDef discards it, as statement depth is
        // counted separately.
        depth = std::max(depth, d.depth);
        p.default_value = std::move(d.expr);
        seen_optional = true;
      } else if (seen_optional && !seen_star) {
        // The rule stops at a star, because keyword-only parameters are passed by name: def f(a=1,
        // b) is an error, def f(a=1, *, b) is not.
        Fail(p.pos, "required parameter may not follow optional");
        break;
      }
      // Counts named parameters after the star, with or without a default.
      if (seen_star) ++keyword_only;
    }
    // A bare star has no name and must stay out of the duplicate check.
    if (!p.name.empty() && !names.insert(p.name).second) {
      Fail(p.pos, base::Format("duplicate parameter: %s", p.name.c_str()));
      break;
    }
    fn->params.push_back(std::move(p));
    if (!Accept(Token::Comma)) break;
    if (Is(close)) {
      if (!trailing_comma) FailGot("parameter");
      break;
    }
  }
  // Only named parameters satisfy this, so both def f(a, *) and def f(*, **kw) are errors.
  if (bare_star && keyword_only == 0) {
    Fail(bare_star_pos, "bare * must be followed by keyword-only parameters");
  }
  return depth;
}

// Checks that e may be assigned to: a name, an index or dot expression, or
// (not for augmented assignment) a tuple or list of targets.
void Parser::CheckTarget(const Expr* e, bool augmented) {
  // Null means the expression failed to parse, and that error is already recorded.
  if (e == nullptr) return;
  switch (e->kind) {
    case ExprKind::Ident:
    case ExprKind::Index:
    case ExprKind::Dot:
      return;
    case ExprKind::Tuple:
    case ExprKind::List:
      if (augmented) {
        Fail(e->pos, base::Format("cannot use augmented assignment with a %s",
                                  e->kind == ExprKind::Tuple ? "tuple" : "list"));
        return;
      }
      // Targets may nest, as in (a, [b, c.d]). The flag is false because augmented assignment to a
      // tuple or list has been rejected above. Parentheses around a single name leave no node, so
      // (a) = 1 passes as a name.
      for (const ExprPtr& item : static_cast<const ListExpr*>(e)->items) {
        CheckTarget(item.get(), false);
      }
      return;
    default:
      Fail(e->pos, base::Format("cannot assign to %s", Describe(e->kind)));
  }
}

// Expressions --------------------------------------------------------------

// Test {',' Test}: a tuple when there is a comma; no trailing comma.
Node Parser::ParseExpression() {
  Pos start = tok_.pos;
  Node first = ParseTest();
  // Without a comma the expression is returned as it is, with no tuple around it.
  if (!Is(Token::Comma)) return first;
  auto tuple = std::make_unique<ListExpr>(ExprKind::Tuple, start);
  int depth = first.depth;
  tuple->items.push_back(std::move(first.expr));
  while (Accept(Token::Comma)) {
    Node x = ParseTest();
    depth = std::max(depth, x.depth);
    tuple->items.push_back(std::move(x.expr));
  }
  // The tuple is one level above its deepest item: `1, 2` has depth 2.
  return Make(std::move(tuple), depth + 1);
}

// LambdaExpr | x [if cond else Test]
Node Parser::ParseTest() {
  if (Is(Token::Lambda)) return ParseLambda();
  Pos start = tok_.pos;
  Node x = ParseBinary(kOr);
  if (!Is(Token::If)) return x;
  // Needed only once an `if` is found, because the else branch recurses into ParseTest. A plain
  // expression costs no nesting level here.
  Nest nest(this, tok_.pos);
  Advance();
  // Read without conditionals, so the `else` that follows belongs to this `if`.
  Node cond = ParseBinary(kOr);
  Expect(Token::Else, "'else'");
  // Recursing here groups chains to the right: a if p else b if q else c means a if p else (b if q
  // else c).
  Node other = ParseTest();
  auto c = std::make_unique<CondExpr>(start);
  int depth = std::max({x.depth, cond.depth, other.depth}) + 1;
  c->then_expr = std::move(x.expr);
  c->cond = std::move(cond.expr);
  c->else_expr = std::move(other.expr);
  return Make(std::move(c), depth);
}

// Binary operators of precedence min_prec or tighter, and prefix `not`.
Node Parser::ParseBinary(int min_prec) {
  // Reads one operand, then folds in operators while they bind at least as tightly as min_prec.
  // For a + b * c, the `+` asks for a right side of kMul or tighter and gets b * c. For a - b - c,
  // the right side of the first `-` is just b, and the loop then builds (a - b) - c.
  Pos start = tok_.pos;
  Node x;
  // Accepted only where the level is loose enough: in a == not b the right side is parsed at
  // kPipe, so `not` is an error there. The operand is parsed at kNot, which makes not a == b mean
  // not (a == b).
  if (min_prec <= kNot && Is(Token::Not)) {
    Nest nest(this, start);
    Advance();
    Node operand = ParseBinary(kNot);
    int depth = operand.depth + 1;
    x = Make(std::make_unique<UnaryExpr>(start, Op::Not, std::move(operand.expr)), depth);
  } else {
    x = ParseUnary();
  }
  // Tells whether x is a comparison just built by this loop. In a < b < c it is true at the second
  // `<`. In (a < b) < c the parenthesised part comes from ParseUnary, so it is false and the
  // expression is accepted.
  bool after_compare = false;
  for (;;) {
    int prec = Precedence(tok_.kind);
    if (prec == kNone || prec < min_prec) break;
    Token op_token = tok_.kind;
    Pos op_pos = tok_.pos;
    if (prec == kCompare && after_compare) {
      Fail(op_pos, base::Format("%s after a comparison: comparison operators are not associative "
                                "(add parentheses)",
                                op_token == Token::Not ? "'not in'" : TokenName(op_token).data()));
      break;
    }
    Advance();
    // op_token stays Not after the `in` is consumed, so that BinaryOp gives NotIn.
    if (op_token == Token::Not && !Expect(Token::In, "'in'")) break;
    // Asking for one level tighter makes equal operators group to the left. It also makes this
    // recursion end without a Nest, since min_prec rises with each call; kMul + 1 matches no
    // operator and yields a single operand.
    Node y = ParseBinary(prec + 1);
    int depth = std::max(x.depth, y.depth) + 1;
    // The node's position is the start of its leftmost operand; the operator's own position goes
    // into op_pos.
    auto b = std::make_unique<BinaryExpr>(start, BinaryOp(op_token), std::move(x.expr),
                                          std::move(y.expr));
    b->op_pos = op_pos;
    x = Make(std::move(b), depth);
    after_compare = prec == kCompare;
  }
  return x;
}

// ('+' | '-' | '~') Unary | Primary
Node Parser::ParseUnary() {
  Pos start = tok_.pos;
  Op op;
  switch (tok_.kind) {
    case Token::Plus:
      op = Op::Plus;
      break;
    case Token::Minus:
      op = Op::Minus;
      break;
    case Token::Tilde:
      op = Op::Tilde;
      break;
    default:
      return ParsePrimary();
  }
  // A run such as - - - x recurses once per sign, so each sign counts as a level.
  Nest nest(this, start);
  Advance();
  // The operand is a unary or a primary, so -a.b negates a.b, while -a * b multiplies (-a) by b in
  // ParseBinary.
  Node x = ParseUnary();
  int depth = x.depth + 1;
  return Make(std::make_unique<UnaryExpr>(start, op, std::move(x.expr)), depth);
}

// Operand followed by any number of .name, (args) and [index] suffixes.
Node Parser::ParsePrimary() {
  // Each suffix node gets this same start, so the position of a.b(c) is that of a. Suffixes are
  // applied in a loop, each wrapping the previous result: a.b.c has depth 3.
  Pos start = tok_.pos;
  Node x = ParseOperand();
  for (;;) {
    if (Is(Token::Dot)) {
      Advance();
      if (!Is(Token::Ident)) {
        FailGot("field or method name after '.'");
        break;
      }
      int depth = x.depth + 1;
      // Moves the name out of the token; the position is still intact for the next line, and both
      // must be used before Advance.
      auto d = std::make_unique<DotExpr>(start, std::move(x.expr), std::move(tok_.text));
      d->name_pos = tok_.pos;
      Advance();
      x = Make(std::move(d), depth);
    } else if (Is(Token::LParen)) {
      x = ParseCall(start, std::move(x));
    } else if (Is(Token::LBrack)) {
      x = ParseIndex(start, std::move(x));
    } else {
      break;
    }
  }
  return x;
}

// Leaves share the single Advance at the end, after their contents have been moved out of the
// token. Bracketed forms return early because their methods consume their own tokens.
Node Parser::ParseOperand() {
  Pos pos = tok_.pos;
  ExprPtr e;
  switch (tok_.kind) {
    case Token::Ident:
      e = std::make_unique<IdentExpr>(pos, std::move(tok_.text));
      break;
    case Token::Int: {
      auto i = std::make_unique<IntExpr>(pos, tok_.int_value);
      // Carried over even for small literals, where it is empty; a non-empty string tells users of
      // the node not to rely on value.
      i->big = std::move(tok_.big);
      i->base = tok_.base;
      e = std::move(i);
      break;
    }
    case Token::Float:
      e = std::make_unique<FloatExpr>(pos, tok_.float_value);
      break;
    case Token::String:
      e = std::make_unique<StringExpr>(ExprKind::String, pos, std::move(tok_.text));
      break;
    case Token::Bytes:
      e = std::make_unique<StringExpr>(ExprKind::Bytes, pos, std::move(tok_.text));
      break;
    case Token::LParen:
      return ParseParen();
    case Token::LBrack:
      return ParseList();
    case Token::LBrace:
      return ParseDict();
    default:
      FailGot("expression");
      // A null expression with depth 0. Callers go on to wrap it, and the recorded error keeps the
      // result from leaving Run.
      return Node{};
  }
  Advance();
  return Node{std::move(e), 1};
}

// '(' ')' | '(' Test ')' | '(' Test ',' [Test {',' Test} [',']] ')'
Node Parser::ParseParen() {
  Pos pos = tok_.pos;
  Nest nest(this, pos);
  Advance();
  if (Accept(Token::RParen)) return Make(std::make_unique<ListExpr>(ExprKind::Tuple, pos), 1);
  Node x = ParseTest();
  if (!Is(Token::Comma)) {
    Expect(Token::RParen, "')'");
    // Parentheses leave no trace in the tree: (a) is returned as a itself, with a's position.
    return x;
  }
  auto tuple = std::make_unique<ListExpr>(ExprKind::Tuple, pos);
  int depth = x.depth;
  tuple->items.push_back(std::move(x.expr));
  while (Accept(Token::Comma)) {
    // A trailing comma is allowed, and (a,) is how a tuple of one item is written.
    if (Is(Token::RParen)) break;
    Node y = ParseTest();
    depth = std::max(depth, y.depth);
    tuple->items.push_back(std::move(y.expr));
  }
  Expect(Token::RParen, "',' or ')'");
  return Make(std::move(tuple), depth + 1);
}

// '[' [Test {',' Test} [',']] ']' | '[' Test CompClause {CompClause} ']'
Node Parser::ParseList() {
  Pos pos = tok_.pos;
  Nest nest(this, pos);
  Advance();
  if (Accept(Token::RBrack)) return Make(std::make_unique<ListExpr>(ExprKind::List, pos), 1);
  Node first = ParseTest();
  // Looked for only after the first item, so [a, b for x in y] fails at the `for`, where a comma
  // or bracket is wanted.
  if (Is(Token::For))
    return ParseComprehension(pos, false, std::move(first), Node{}, Token::RBrack);
  auto list = std::make_unique<ListExpr>(ExprKind::List, pos);
  int depth = first.depth;
  list->items.push_back(std::move(first.expr));
  while (Accept(Token::Comma)) {
    if (Is(Token::RBrack)) break;
    Node x = ParseTest();
    depth = std::max(depth, x.depth);
    list->items.push_back(std::move(x.expr));
  }
  Expect(Token::RBrack, "',' or ']'");
  return Make(std::move(list), depth + 1);
}

// '{' [Entry {',' Entry} [',']] '}' | '{' Entry CompClause {CompClause} '}'
Node Parser::ParseDict() {
  Pos pos = tok_.pos;
  Nest nest(this, pos);
  Advance();
  auto dict = std::make_unique<DictExpr>(pos);
  if (Accept(Token::RBrace)) return Make(std::move(dict), 1);
  int depth = 0;
  bool first = true;
  do {
    // Ends after a trailing comma. The empty dict was handled above, so on the first round an
    // entry is required.
    if (!first && Is(Token::RBrace)) break;
    Node key = ParseTest();
    Expect(Token::Colon, "':'");
    Node value = ParseTest();
    // As with lists, only the first entry can become the body of a comprehension.
    if (first && Is(Token::For)) {
      return ParseComprehension(pos, true, std::move(key), std::move(value), Token::RBrace);
    }
    first = false;
    depth = std::max({depth, key.depth, value.depth});
    dict->entries.push_back(DictEntry{std::move(key.expr), std::move(value.expr)});
  } while (Accept(Token::Comma));
  Expect(Token::RBrace, "',' or '}'");
  return Make(std::move(dict), depth + 1);
}

// The clauses of a comprehension whose body has been parsed. A for clause's
// operand, like an if clause's condition, is a binary expression: neither a
// conditional (its `if` would be ambiguous), nor a lambda, nor a bare tuple.
Node Parser::ParseComprehension(Pos pos, bool is_dict, Node body, Node value, Token close) {
  // Callers come here with tok_ at a `for`, so the first clause is a for clause. For a list, value
  // is an empty Node whose depth 0 does not affect the maximum.
  auto comp = std::make_unique<ComprehensionExpr>(pos);
  comp->is_dict = is_dict;
  int depth = std::max(body.depth, value.depth);
  comp->body = std::move(body.expr);
  comp->value = std::move(value.expr);
  while (Is(Token::For) || Is(Token::If)) {
    CompClause clause;
    clause.pos = tok_.pos;
    clause.is_for = Is(Token::For);
    Advance();
    if (clause.is_for) {
      Node vars = ParseLoopVars();
      depth = std::max(depth, vars.depth);
      clause.vars = std::move(vars.expr);
      Expect(Token::In, "'in'");
    }
    // With ParseTest, the clause in [x for x in a if b] would be read as the start of `a if b else
    // ...` and fail for want of an `else`.
    Node x = ParseBinary(kOr);
    depth = std::max(depth, x.depth);
    clause.expr = std::move(x.expr);
    comp->clauses.push_back(std::move(clause));
  }
  Expect(close, close == Token::RBrack ? "']'" : "'}'");
  return Make(std::move(comp), depth + 1);
}

// Primary {',' Primary}, checked as assignment targets.
Node Parser::ParseLoopVars() {
  Pos start = tok_.pos;
  // ParsePrimary stops before binary operators. A full expression would read `x in xs` as a
  // membership test and swallow the `in` of the loop.
  Node x = ParsePrimary();
  if (Is(Token::Comma)) {
    auto tuple = std::make_unique<ListExpr>(ExprKind::Tuple, start);
    int depth = x.depth;
    tuple->items.push_back(std::move(x.expr));
    while (Accept(Token::Comma)) {
      Node y = ParsePrimary();
      depth = std::max(depth, y.depth);
      tuple->items.push_back(std::move(y.expr));
    }
    x = Make(std::move(tuple), depth + 1);
  }
  // Run on the final node, so a tuple has each of its items checked, and for f() in xs is reported
  // as an assignment to a function call.
  CheckTarget(x.expr.get(), false);
  return x;
}

// '(' [Argument {',' Argument} [',']] ')'. Arguments come in the order
// positional, keyword, *args, **kwargs, with at most one of the last two each.
Node Parser::ParseCall(Pos start, Node fn) {
  Pos lparen = tok_.pos;
  Nest nest(this, lparen);
  Advance();
  auto call = std::make_unique<CallExpr>(start);
  call->lparen = lparen;
  int depth = fn.depth;
  call->fn = std::move(fn.expr);
  bool seen_keyword = false, seen_star = false, seen_starstar = false;
  std::unordered_set<std::string> names;
  // The condition covers both f() and the trailing comma in f(a,). Failures inside the loop need
  // not break out, because tok_ is then at Eof.
  while (!Is(Token::RParen) && !Is(Token::Eof)) {
    Argument arg;
    arg.pos = tok_.pos;
    if (Accept(Token::StarStar)) {
      if (seen_starstar) Fail(arg.pos, "multiple **kwargs arguments");
      arg.kind = ArgKind::StarStar;
      seen_starstar = true;
    } else if (Accept(Token::Star)) {
      if (seen_star) Fail(arg.pos, "multiple *args arguments");
      if (seen_starstar) Fail(arg.pos, "*args argument may not follow **kwargs");
      arg.kind = ArgKind::Star;
      seen_star = true;
    }
    Node value = ParseTest();
    // A name cannot be told from a positional value until the `=` is seen, so the name has been
    // parsed as an expression by now. The test below needs both parts: in (x)=1 the node is an
    // identifier but the previous token is not, and in a.x=1 it is the other way round.
    if (arg.kind == ArgKind::Positional && Is(Token::Eq)) {
      // Only a bare identifier names a keyword argument: not (x), not a.x.
      if (prev_ != Token::Ident || value.expr == nullptr || value.expr->kind != ExprKind::Ident) {
        Fail(tok_.pos, "keyword argument must have the form name=value");
        break;
      }
      Advance();
      arg.kind = ArgKind::Keyword;
      // Copied before value is overwritten with the argument's real value, which destroys the
      // identifier node.
      arg.name = static_cast<IdentExpr*>(value.expr.get())->name;
      if (seen_star || seen_starstar) {
        Fail(arg.pos, base::Format("keyword argument may not follow %s",
                                   seen_starstar ? "**kwargs" : "*args"));
      } else if (!names.insert(arg.name).second) {
        Fail(arg.pos, base::Format("keyword argument %s repeated", arg.name.c_str()));
      }
      seen_keyword = true;
      value = ParseTest();
    } else if (arg.kind == ArgKind::Positional) {
      if (seen_star || seen_starstar) {
        Fail(arg.pos, base::Format("positional argument may not follow %s",
                                   seen_starstar ? "**kwargs" : "*args"));
      } else if (seen_keyword) {
        Fail(arg.pos, "positional argument may not follow keyword argument");
      }
    }
    depth = std::max(depth, value.depth);
    arg.value = std::move(value.expr);
    call->args.push_back(std::move(arg));
    if (!Accept(Token::Comma)) break;
  }
  Expect(Token::RParen, "',' or ')'");
  return Make(std::move(call), depth + 1);
}

// '[' Expression ']' | '[' [Expression] ':' [Test] [':' [Test]] ']'
Node Parser::ParseIndex(Pos start, Node object) {
  Pos lbrack = tok_.pos;
  Nest nest(this, lbrack);
  Advance();
  int depth = object.depth;
  // Parts that are absent keep a null expression and depth 0, so they do not change the maximum
  // taken at the end.
  Node lo, hi, step;
  // A colon right after the bracket means there is no lower bound, as in x[:n]. Otherwise an
  // expression is required, so x[] is an error.
  if (!Is(Token::Colon)) {
    Pos index_pos = tok_.pos;
    lo = ParseTest();
    if (Is(Token::Comma)) {
      // x[a, b] indexes with the tuple (a, b); in x[a, b:] the tuple starts a slice.
      auto tuple = std::make_unique<ListExpr>(ExprKind::Tuple, index_pos);
      int tuple_depth = lo.depth;
      tuple->items.push_back(std::move(lo.expr));
      while (Accept(Token::Comma)) {
        Node y = ParseTest();
        tuple_depth = std::max(tuple_depth, y.depth);
        tuple->items.push_back(std::move(y.expr));
      }
      lo = Make(std::move(tuple), tuple_depth + 1);
    }
  }
  // With no colon this is a plain index, and lo holds the index itself.
  if (!Accept(Token::Colon)) {
    Expect(Token::RBrack, "']'");
    auto index = std::make_unique<IndexExpr>(start, std::move(object.expr), std::move(lo.expr));
    index->lbrack = lbrack;
    return Make(std::move(index), std::max(depth, lo.depth) + 1);
  }
  // In x[a::c] the next token is the second colon, so hi stays null.
  if (!Is(Token::Colon) && !Is(Token::RBrack)) hi = ParseTest();
  // The second colon may be followed by nothing: x[a:b:] is accepted with a null step.
  if (Accept(Token::Colon) && !Is(Token::RBrack)) step = ParseTest();
  Expect(Token::RBrack, "']'");
  auto slice = std::make_unique<SliceExpr>(start);
  slice->lbrack = lbrack;
  slice->object = std::move(object.expr);
  slice->lo = std::move(lo.expr);
  slice->hi = std::move(hi.expr);
  slice->step = std::move(step.expr);
  return Make(std::move(slice), std::max({depth, lo.depth, hi.depth, step.depth}) + 1);
}

// 'lambda' [Parameters] ':' Test
Node Parser::ParseLambda() {
  Pos pos = tok_.pos;
  Nest nest(this, pos);
  Advance();
  auto fn = std::make_unique<FunctionDef>();
  fn->pos = pos;
  fn->name = "lambda";
  int depth = 0;
  // The parameters have no parentheses; the colon closes them, and a trailing comma before it is
  // an error.
  if (!Is(Token::Colon)) depth = ParseParams(fn.get(), Token::Colon, false);
  Expect(Token::Colon, "',' or ':'");
  Pos body_pos = tok_.pos;
  // ParseTest stops at a comma, so in f(lambda x: x, 1) the body is x and 1 is the next argument.
  Node body = ParseTest();
  auto ret = std::make_unique<ReturnStmt>(body_pos);
  ret->result = std::move(body.expr);
  fn->body.push_back(std::move(ret));
  // For lambda x: x + 1 the body has depth 2, so the lambda gets depth 4. A default value deeper
  // than the body would set the depth instead.
  auto lambda = std::make_unique<LambdaExpr>(pos);
  lambda->fn = std::move(fn);
  // One level for the lambda, one for the return statement of its body.
  return Make(std::move(lambda), std::max(depth, body.depth) + 2);
}

}  // namespace

// The parser is a temporary that lasts for this one call, and the tree keeps its names and
// literals in strings of its own, so it does not point into src or filename.
base::Result<std::unique_ptr<File>> ParseFile(std::string_view filename, std::string_view src) {
  return Parser(filename, src).Run();
}

}  // namespace fenra::starlark::syntax
