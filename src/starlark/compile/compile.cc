// Compiler: a resolved syntax tree to stack-machine code.
#include <algorithm>
#include <cmath>

#include "base/check.h"
#include "starlark/compile/bytecode.h"
#include "starlark/eval/internal.h"
#include "starlark/syntax/parser.h"

namespace fenra::starlark::compile {

using namespace syntax;  // NOLINT: the compiler is a walk over syntax nodes

// Turns a resolved syntax tree into stack-machine code, one instruction list per function body.
// CompileFile sets up the program and runs an FnCompiler over the top-level statements; a nested
// def or lambda gets its own FnCompiler, which fills another FuncCode but shares the program's
// constants, names and error string. Expressions leave one value on the stack, Store consumes one,
// and Emit tracks the depth as code is appended. Forward jumps are emitted with operand 0 and
// patched once their target is reached. Errors don't stop the walk: the first is kept, and
// CompileFile returns it instead of the program at the end.
const char* OpcodeName(Opcode op) {
  // Indexed by opcode, so the list must expand in the order of the opcode values. OP_COUNT and
  // above give "?" rather than reading past the table.
  static const char* const names[] = {
#define FENRA_OP_NAME(name, pops, pushes) #name,
      FENRA_OPCODES(FENRA_OP_NAME)
#undef FENRA_OP_NAME
  };
  return op < OP_COUNT ? names[op] : "?";
}

namespace {

// Compiles one function body.
class FnCompiler {
 public:
  FnCompiler(CompiledProgram& prog, FuncCode& fc, std::string& err) : prog_(prog), fc_(fc), err_(err) {}

  // The closing None and RETURN are emitted even after an explicit return. They give a body that
  // runs off its end a result, and they give a jump patched to the end of the last statement a
  // real instruction to land on.
  void Body(const StmtList& stmts) {
    for (const auto& s : stmts) Stmt(*s);
    Emit(OP_NONE, 0, fc_.pos);
    Emit(OP_RETURN, 0, fc_.pos);
  }

  // Compiles a function's parameters' metadata and body.
  void Function(const FunctionDef& def) {
    const FunctionInfo& info = def.info;
    fc_.name = def.name;
    fc_.pos = def.pos;
    SetLocals(info);
    fc_.num_params = info.num_params;
    fc_.num_kwonly = info.num_kwonly;
    fc_.has_varargs = info.has_varargs;
    fc_.has_kwargs = info.has_kwargs;
    fc_.num_freevars = static_cast<int>(info.freevars.size());
    // Maps each parameter to its place in the defaults tuple that MakeFunction builds in the same
    // order, or -1 if it is required. For f(a, b=1, *, c, d=2) the result is -1, 0, -1, 1; star
    // parameters add no entry.
    int ndefault = 0;
    for (const syntax::Param& p : def.params) {
      if (p.kind == ParamKind::Optional) {
        fc_.param_default.push_back(ndefault++);
      } else if (p.kind == ParamKind::Required) {
        fc_.param_default.push_back(-1);
      }
    }
    // The parameters are taken to be the first locals, with those for * and ** counted after the
    // ordinary ones. For f(a, *r, **k) this is 1 + 1 + 1 = 3 names.
    int nparams = info.num_params + (info.has_varargs ? 1 : 0) + (info.has_kwargs ? 1 : 0);
    for (int i = 0; i < nparams && i < static_cast<int>(info.locals.size()); ++i)
      fc_.param_names.push_back(String::Intern(info.locals[i]->name));
    Body(def.body);
  }

  // A local's position in info.locals is its slot number. Slots whose variable is shared with an
  // inner function are also listed in cell_slots, since they hold a cell and not the bare value.
  void SetLocals(const FunctionInfo& info) {
    fc_.num_locals = static_cast<int>(info.locals.size());
    for (size_t i = 0; i < info.locals.size(); ++i) {
      fc_.local_names.push_back(info.locals[i]->name);
      if (info.locals[i]->scope == Scope::Cell) fc_.cell_slots.push_back(static_cast<int>(i));
    }
  }

 private:
  // An enclosing loop of the function being compiled. The head is known at once, so continue can
  // jump straight to it, while each break waits in the list until the end is known.
  struct Loop {
    bool is_for;
    std::vector<size_t> breaks;  // JMP words to patch to the loop's end
    size_t head;
  };

  // Appends one instruction and applies its stack effect from the opcode
  // table to the running depth. After a jump the depth is that of the path
  // that falls through; code reached only by jumps sets it with SetDepth.
  size_t Emit(Opcode op, uint32_t arg, Pos pos) {
    // An operand that is too large is recorded as an error and then masked, so that it can't spill
    // into the opcode bits while the walk goes on.
    if (arg > kMaxOperand) Fail(pos, "program too large");
    fc_.code.push_back(Encode(op, arg & kMaxOperand));
    // positions runs parallel to code, one entry per word, so both must grow together. Patch
    // relies on this to find the position for its error.
    fc_.positions.push_back(pos);
    depth_ += StackDelta(op, arg & kMaxOperand);
    fc_.max_stack = std::max(fc_.max_stack, depth_);
    return fc_.code.size() - 1;
  }
  void SetDepth(int depth) { depth_ = depth; }
  // Appends a raw operand word that belongs to the instruction just emitted. It has no opcode and
  // no stack effect of its own, so it must follow that instruction directly.
  void EmitWord(uint32_t w, Pos pos) {
    fc_.code.push_back(w);
    fc_.positions.push_back(pos);
  }
  size_t Here() const { return fc_.code.size(); }
  // Keeps the opcode already at this place and replaces only its operand, so one routine serves
  // every kind of jump.
  void Patch(size_t at, size_t target) {
    if (target > kMaxOperand) Fail(fc_.positions[at], "program too large");
    fc_.code[at] = Encode(OpOf(fc_.code[at]), static_cast<uint32_t>(target) & kMaxOperand);
  }
  // Later errors are dropped because they may only follow from the first. The string is shared
  // with the compilers of nested functions, so the first error in the whole file wins.
  void Fail(Pos pos, const std::string& msg) {
    if (err_.empty()) err_ = FormatPos(prog_.filename, pos) + ": " + msg;
  }

  // A string literal. Short ones (keys, mostly) are interned, so a dict key
  // written in the program or read from a payload is the same object as the
  // program's literal and a lookup matches it by address.
  Value StringConstant(std::string_view text) {
    constexpr size_t kInternMax = 64;
    if (text.size() <= kInternMax) {
      // TryIntern may return null, and then even a short literal becomes an ordinary string on the
      // program's heap. Code must not count on every short constant being interned.
      if (const String* s = String::TryIntern(text)) return Value(const_cast<String*>(s));
    }
    return Value(String::New(*prog_.heap, text));
  }

  // Whether a dict literal has a few keys, all string literals, no two alike.
  static bool DistinctStringKeys(const DictExpr& d) {
    constexpr size_t kMaxKeys = 64;  // its values sit on the stack at once
    // An empty literal, or one with more than 64 entries, takes the general path in ExprInner, as
    // does one with a repeated key.
    if (d.entries.empty() || d.entries.size() > kMaxKeys) return false;
    for (size_t i = 0; i < d.entries.size(); ++i) {
      if (d.entries[i].key->kind != ExprKind::String) return false;
      const std::string& k = static_cast<const StringExpr&>(*d.entries[i].key).value;
      // Comparing each key with all earlier ones is affordable because of the limit: 64 keys need
      // at most 2016 comparisons.
      for (size_t j = 0; j < i; ++j) {
        if (static_cast<const StringExpr&>(*d.entries[j].key).value == k) return false;
      }
    }
    return true;
  }

  // Each call appends a new entry, even for a value already present. The dict literal code depends
  // on this: its keys must get consecutive indexes, which reusing old entries would break.
  uint32_t Const(Value v) {
    prog_.constants.push_back(v);
    return static_cast<uint32_t>(prog_.constants.size() - 1);
  }
  uint32_t Name(std::string_view name) {
    const String* s = String::Intern(name);
    // Interned strings are equal exactly when their addresses are, so comparing pointers is
    // enough. The index returned also selects the row of the methods table that CompileFile builds
    // from names.
    for (size_t i = 0; i < prog_.names.size(); ++i)
      if (prog_.names[i] == s) return static_cast<uint32_t>(i);
    prog_.names.push_back(s);
    return static_cast<uint32_t>(prog_.names.size() - 1);
  }

  // Statements ---------------------------------------------------------------

  void Stmts(const StmtList& list) {
    for (const auto& s : list) Stmt(*s);
  }

  void Stmt(const syntax::Stmt& s) {
    switch (s.kind) {
      case StmtKind::Expr: {
        auto& e = static_cast<const ExprStmt&>(s);
        Expr(*e.expr);
        // A statement must leave the stack as it found it, so the unused value is dropped here.
        Emit(OP_POP, 0, s.pos);
        break;
      }
      case StmtKind::Assign:
        Assign(static_cast<const AssignStmt&>(s));
        break;
      case StmtKind::Def: {
        auto& d = static_cast<const DefStmt&>(s);
        MakeFunction(*d.fn);
        Store(*d.name);
        break;
      }
      case StmtKind::If: {
        auto& i = static_cast<const IfStmt&>(s);
        Expr(*i.cond);
        // Both outcomes of the test start with the condition already popped. With an else part,
        // the then branch needs a jump of its own to get past it.
        size_t jf = Emit(OP_JMPF, 0, i.cond->pos);
        Stmts(i.then_body);
        if (i.else_body.empty()) {
          Patch(jf, Here());
        } else {
          size_t j = Emit(OP_JMP, 0, s.pos);
          Patch(jf, Here());
          Stmts(i.else_body);
          Patch(j, Here());
        }
        break;
      }
      case StmtKind::For: {
        auto& f = static_cast<const ForStmt&>(s);
        // The iterable is evaluated once, ahead of the loop head. Each pass starts at ITERJMP,
        // which either supplies the next item for Store or leaves the loop.
        Expr(*f.iterable);
        Emit(OP_ITERPUSH, 0, f.iterable->pos);
        PushIter();
        size_t head = Here();
        size_t jend = Emit(OP_ITERJMP, 0, s.pos);
        Store(*f.vars);
        loops_.push_back({true, {}, head});
        Stmts(f.body);
        Emit(OP_JMP, static_cast<uint32_t>(head), s.pos);
        size_t end = Here();
        Patch(jend, end);
        for (size_t b : loops_.back().breaks) Patch(b, end);
        loops_.pop_back();
        // The iterator is live only within the loop, so loops that follow one another share a
        // level. Two in sequence need max_iters of 1, one inside the other needs 2.
        --iters_;
        break;
      }
      case StmtKind::While: {
        auto& w = static_cast<const WhileStmt&>(s);
        // The head lies before the condition, so both the jump at the end of the body and continue
        // test it again.
        size_t head = Here();
        Expr(*w.cond);
        size_t jf = Emit(OP_JMPF, 0, w.cond->pos);
        loops_.push_back({false, {}, head});
        Stmts(w.body);
        Emit(OP_JMP, static_cast<uint32_t>(head), s.pos);
        size_t end = Here();
        Patch(jf, end);
        for (size_t b : loops_.back().breaks) Patch(b, end);
        loops_.pop_back();
        break;
      }
      case StmtKind::Return: {
        auto& r = static_cast<const ReturnStmt&>(s);
        if (r.result) {
          Expr(*r.result);
        } else {
          // RETURN takes its result from the stack, so a bare return has to push None.
          Emit(OP_NONE, 0, s.pos);
        }
        Emit(OP_RETURN, 0, s.pos);
        break;
      }
      case StmtKind::Break: {
        // loops_ belongs to one function body, so a break inside a nested def can't reach a loop
        // around that def.
        if (loops_.empty()) return Fail(s.pos, "break not in a loop");
        Loop& l = loops_.back();
        // Leaving a for loop early abandons an iterator that still has to be dropped. The normal
        // exit through ITERJMP lands on the same end with no ITERPOP, so the pop has to sit on the
        // break path. A while loop has no iterator.
        if (l.is_for) Emit(OP_ITERPOP, 0, s.pos);
        l.breaks.push_back(Emit(OP_JMP, 0, s.pos));
        break;
      }
      case StmtKind::Continue: {
        if (loops_.empty()) return Fail(s.pos, "continue not in a loop");
        Emit(OP_JMP, static_cast<uint32_t>(loops_.back().head), s.pos);
        break;
      }
      case StmtKind::Pass:
        break;
      case StmtKind::Load: {
        auto& l = static_cast<const LoadStmt&>(s);
        Emit(OP_LOAD, Const(String::New(*prog_.heap, l.module)), s.pos);
        break;
      }
    }
  }

  // Counts a newly opened iterator and records the deepest nesting in max_iters. The caller lowers
  // iters_ again when its loop is finished.
  void PushIter() {
    ++iters_;
    fc_.max_iters = std::max(fc_.max_iters, iters_);
  }

  static BinaryOp ToBinaryOp(Op op) {
    switch (op) {
      case Op::Plus: return BinaryOp::Plus;
      case Op::Minus: return BinaryOp::Minus;
      case Op::Star: return BinaryOp::Star;
      case Op::Slash: return BinaryOp::Slash;
      case Op::SlashSlash: return BinaryOp::SlashSlash;
      case Op::Percent: return BinaryOp::Percent;
      case Op::Amp: return BinaryOp::Amp;
      case Op::Pipe: return BinaryOp::Pipe;
      case Op::Caret: return BinaryOp::Caret;
      case Op::LtLt: return BinaryOp::LtLt;
      case Op::GtGt: return BinaryOp::GtGt;
      default: return BinaryOp::Plus;
    }
  }

  // And and Or don't reach this from ExprInner, which compiles them to jumps because they may skip
  // their right operand.
  static Opcode BinaryOpcode(Op op) {
    switch (op) {
      case Op::Plus: return OP_ADD;
      case Op::Minus: return OP_SUB;
      case Op::Star: return OP_MUL;
      case Op::Slash: return OP_DIV;
      case Op::SlashSlash: return OP_FLOORDIV;
      case Op::Percent: return OP_MOD;
      case Op::Amp: return OP_BITAND;
      case Op::Pipe: return OP_BITOR;
      case Op::Caret: return OP_BITXOR;
      case Op::LtLt: return OP_SHL;
      case Op::GtGt: return OP_SHR;
      case Op::Eq: return OP_EQ;
      case Op::Ne: return OP_NE;
      case Op::Lt: return OP_LT;
      case Op::Le: return OP_LE;
      case Op::Gt: return OP_GT;
      case Op::Ge: return OP_GE;
      case Op::In: return OP_IN;
      case Op::NotIn: return OP_NOTIN;
      default: return OP_NOP;
    }
  }

  void Assign(const AssignStmt& a) {
    if (!a.augmented) {
      // The value is computed before any object or index within the target, since Store evaluates
      // those itself.
      Expr(*a.rhs);
      Store(*a.lhs);
      return;
    }
    // Only += has an opcode separate from the plain operator; the others reuse the binary one and
    // store its result back.
    Opcode op = a.op == Op::Plus ? OP_INPLACE_ADD : BinaryOpcode(a.op);
    const syntax::Expr& lhs = *a.lhs;
    switch (lhs.kind) {
      case ExprKind::Ident:
        Expr(lhs);
        Expr(*a.rhs);
        Emit(op, 0, a.op_pos);
        Store(lhs);
        break;
      case ExprKind::Index: {
        auto& ix = static_cast<const IndexExpr&>(lhs);
        Expr(*ix.object);
        Expr(*ix.index);
        // Object and index are evaluated once and duplicated, so x[f()] += 1 calls f a single
        // time. The stack goes from obj, i to obj, i, obj, i, and INDEX turns the upper pair into
        // the old value.
        Emit(OP_DUP2, 0, ix.lbrack);
        Emit(OP_INDEX, 0, ix.lbrack);
        Expr(*a.rhs);
        Emit(op, 0, a.op_pos);
        // The stack holds obj, i, new here. ROT3 makes it new, obj, i, the order SETINDEX also
        // gets from Store.
        Emit(OP_ROT3, 0, a.op_pos);
        Emit(OP_SETINDEX, 0, ix.lbrack);
        break;
      }
      case ExprKind::Dot: {
        auto& d = static_cast<const DotExpr&>(lhs);
        Expr(*d.object);
        // The copy is used up by ATTR and the original is kept for SETFIELD. SWAP later turns obj,
        // new into new, obj, the order in which Store leaves them.
        Emit(OP_DUP, 0, d.name_pos);
        uint32_t n = Name(d.name);
        Emit(OP_ATTR, n, d.name_pos);
        Expr(*a.rhs);
        Emit(op, 0, a.op_pos);
        Emit(OP_SWAP, 0, a.op_pos);
        Emit(OP_SETFIELD, n, d.name_pos);
        break;
      }
      default:
        Fail(lhs.pos, "invalid target for augmented assignment");
    }
  }

  // Stores the value on top of the stack into a target.
  void Store(const syntax::Expr& target) {
    switch (target.kind) {
      case ExprKind::Ident: {
        auto& id = static_cast<const IdentExpr&>(target);
        const Binding* b = id.binding;
        if (b == nullptr) return Fail(id.pos, "internal error: unresolved name " + id.name);
        switch (b->scope) {
          case Scope::Local:
            Emit(OP_SETLOCAL, b->index, id.pos);
            break;
          case Scope::Cell:
            Emit(OP_SETCELL, b->index, id.pos);
            break;
          case Scope::Global:
            Emit(OP_SETGLOBAL, b->index, id.pos);
            break;
          // Free, predeclared and universal names can be read but not assigned.
          default:
            Fail(id.pos, "cannot assign to " + id.name);
        }
        break;
      }
      case ExprKind::Tuple:
      case ExprKind::List: {
        auto& l = static_cast<const ListExpr&>(target);
        int n = static_cast<int>(l.items.size());
        Emit(OP_UNPACK, n, target.pos);
        // Each Store takes the top of the stack, so UNPACK has to leave the first item uppermost.
        // Recursion handles nested targets such as a, (b, c).
        for (const auto& item : l.items) Store(*item);
        break;
      }
      case ExprKind::Index: {
        auto& ix = static_cast<const IndexExpr&>(target);
        Expr(*ix.object);
        Expr(*ix.index);
        Emit(OP_SETINDEX, 0, ix.lbrack);
        break;
      }
      case ExprKind::Dot: {
        auto& d = static_cast<const DotExpr&>(target);
        Expr(*d.object);
        Emit(OP_SETFIELD, Name(d.name), d.name_pos);
        break;
      }
      default:
        Fail(target.pos, "cannot assign to this expression");
    }
  }

  // Expressions ------------------------------------------------------------

  // A constant value for literal scalars, or nothing.
  std::optional<Value> Literal(const syntax::Expr& e) {
    switch (e.kind) {
      case ExprKind::Int: {
        auto& i = static_cast<const IntExpr&>(e);
        if (i.big.empty()) return Value::Int(i.value);
        auto v = ParseInt(*prog_.heap, i.big, i.base);
        if (!v) {
          Fail(e.pos, "invalid int literal");
          // Giving back zero lets the walk carry on. The error is already recorded, so the program
          // is not returned.
          return Value::Int(0);
        }
        return *v;
      }
      case ExprKind::Float:
        return Value::Float(static_cast<const FloatExpr&>(e).value);
      case ExprKind::String:
        return StringConstant(static_cast<const StringExpr&>(e).value);
      case ExprKind::Bytes:
        return Value(Bytes::New(*prog_.heap, static_cast<const StringExpr&>(e).value));
      case ExprKind::Tuple: {
        auto& t = static_cast<const ListExpr&>(e);
        std::vector<Value> items;
        // A tuple is constant only if all its items are: (1, (2, "a")) becomes one constant, as
        // does the empty tuple, but (1, x) does not. None and True are identifiers here, so (1,
        // None) is built at run time too.
        for (const auto& x : t.items) {
          auto v = Literal(*x);
          if (!v) return std::nullopt;
          items.push_back(*v);
        }
        Tuple* tup = Tuple::New(*prog_.heap, items);
        tup->Freeze();
        return Value(tup);
      }
      default:
        return std::nullopt;
    }
  }

  void Expr(const syntax::Expr& e) {
    // Bounds the recursion through Expr. The failing level emits nothing and undoes its own
    // increment, because it returns before the usual decrement.
    if (++nesting_ > 10000) {
      Fail(e.pos, "expression too deeply nested");
      --nesting_;
      return;
    }
    ExprInner(e);
    --nesting_;
  }

  void ExprInner(const syntax::Expr& e) {
    switch (e.kind) {
      case ExprKind::Ident:
        Ident(static_cast<const IdentExpr&>(e));
        return;
      case ExprKind::Int: {
        auto& i = static_cast<const IntExpr&>(e);
        // Values from -8388608 to 8388607 travel in the instruction itself; 8388608 already needs
        // a constant.
        if (i.big.empty() && i.value >= -(1 << 23) && i.value < (1 << 23)) {
          // The mask keeps the low bits of a negative value. Unmasked, -1 would convert to a huge
          // unsigned number and Emit would reject it.
          Emit(OP_SMALLINT, static_cast<uint32_t>(i.value) & kMaxOperand, e.pos);
          return;
        }
        break;
      }
      case ExprKind::Float:
      case ExprKind::String:
      case ExprKind::Bytes:
        break;
      case ExprKind::Tuple: {
        if (auto v = Literal(e)) {
          Emit(OP_CONST, Const(*v), e.pos);
          return;
        }
        auto& t = static_cast<const ListExpr&>(e);
        for (const auto& x : t.items) Expr(*x);
        int n = static_cast<int>(t.items.size());
        Emit(OP_MAKETUPLE, n, e.pos);
        return;
      }
      case ExprKind::List: {
        auto& l = static_cast<const ListExpr&>(e);
        for (const auto& x : l.items) Expr(*x);
        int n = static_cast<int>(l.items.size());
        Emit(OP_MAKELIST, n, e.pos);
        return;
      }
      case ExprKind::Dict: {
        auto& d = static_cast<const DictExpr&>(e);
        if (DistinctStringKeys(d)) {
          // A record literal: its keys are known here, so the dict is built
          // at its final size with no key lookups.
          for (const auto& entry : d.entries) Expr(*entry.value);
          // Taken only after the values are compiled, since they may add constants of their own.
          // For {"a": 1.5, "b": 2.5} in an empty pool the values take 0 and 1, the keys 2 and 3,
          // and first is 2. Nothing may be added between the keys, as the instruction carries just
          // a start and a count.
          uint32_t first = static_cast<uint32_t>(prog_.constants.size());
          for (const auto& entry : d.entries) {
            Const(StringConstant(static_cast<const StringExpr&>(*entry.key).value));
          }
          Emit(OP_MAKEDICTK, static_cast<uint32_t>(d.entries.size()), e.pos);
          EmitWord(first, e.pos);
          return;
        }
        Emit(OP_MAKEDICT, 0, e.pos);
        for (const auto& entry : d.entries) {
          Expr(*entry.key);
          Expr(*entry.value);
          Emit(OP_SETDICTUNIQ, 0, entry.key->pos);
        }
        return;
      }
      case ExprKind::Comprehension:
        Comprehension(static_cast<const ComprehensionExpr&>(e));
        return;
      case ExprKind::Unary: {
        auto& u = static_cast<const UnaryExpr&>(e);
        Expr(*u.operand);
        Opcode op = u.op == Op::Not     ? OP_NOT
                    : u.op == Op::Minus ? OP_UMINUS
                    : u.op == Op::Plus  ? OP_UPLUS
                                        : OP_INVERT;
        Emit(op, 0, e.pos);
        return;
      }
      case ExprKind::Binary: {
        auto& b = static_cast<const BinaryExpr&>(e);
        if (b.op == Op::And || b.op == Op::Or) {
          Expr(*b.x);
          // If the jump is taken, x stays as the result; otherwise x is popped and y replaces it.
          // Either way one value is left, so the depth needs no correction.
          size_t j = Emit(b.op == Op::And ? OP_JMPF_OR_POP : OP_JMPT_OR_POP, 0, b.op_pos);
          Expr(*b.y);
          Patch(j, Here());
          return;
        }
        Expr(*b.x);
        Expr(*b.y);
        Emit(BinaryOpcode(b.op), 0, b.op_pos);
        return;
      }
      case ExprKind::Cond: {
        auto& c = static_cast<const CondExpr&>(e);
        Expr(*c.cond);
        size_t jf = Emit(OP_JMPF, 0, c.cond->pos);
        // If the depth is 3 here, the then value makes it 4. Without going back to 3, the else
        // value would be counted as a fifth, although only one of the two is ever pushed.
        const int branch_depth = depth_;
        Expr(*c.then_expr);
        size_t j = Emit(OP_JMP, 0, e.pos);
        Patch(jf, Here());
        SetDepth(branch_depth);  // the else value takes the place of the then value
        Expr(*c.else_expr);
        Patch(j, Here());
        return;
      }
      case ExprKind::Call:
        Call(static_cast<const CallExpr&>(e));
        return;
      case ExprKind::Dot: {
        auto& d = static_cast<const DotExpr&>(e);
        Expr(*d.object);
        Emit(OP_ATTR, Name(d.name), d.name_pos);
        return;
      }
      case ExprKind::Index: {
        auto& ix = static_cast<const IndexExpr&>(e);
        Expr(*ix.object);
        Expr(*ix.index);
        Emit(OP_INDEX, 0, ix.lbrack);
        return;
      }
      case ExprKind::Slice: {
        auto& s = static_cast<const SliceExpr&>(e);
        Expr(*s.object);
        for (const ExprPtr* part : {&s.lo, &s.hi, &s.step}) {
          if (*part) {
            Expr(**part);
          } else {
            // Omitted parts are pushed as None, so SLICE finds the object and three bounds
            // whatever was written.
            Emit(OP_NONE, 0, s.lbrack);
          }
        }
        Emit(OP_SLICE, 0, s.lbrack);
        return;
      }
      case ExprKind::Lambda:
        MakeFunction(*static_cast<const LambdaExpr&>(e).fn);
        return;
    }
    // Reached by floats, strings, bytes and the ints too large for SMALLINT, whose cases break out
    // of the switch instead of returning.
    auto v = Literal(e);
    Emit(OP_CONST, Const(v.value_or(Value())), e.pos);
  }

  void Ident(const IdentExpr& id) {
    const Binding* b = id.binding;
    if (b == nullptr) return Fail(id.pos, "internal error: unresolved name " + id.name);
    switch (b->scope) {
      case Scope::Local:
        Emit(OP_LOCAL, b->index, id.pos);
        break;
      case Scope::Cell:
        Emit(OP_CELL, b->index, id.pos);
        break;
      case Scope::Free:
        Emit(OP_FREE, b->index, id.pos);
        break;
      case Scope::Global:
        Emit(OP_GLOBAL, b->index, id.pos);
        break;
      case Scope::Predeclared:
        Emit(OP_PREDECLARED, b->index, id.pos);
        break;
      case Scope::Universal: {
        // The spelling is tested only once the binding is known to be universal, so a program's
        // own variable of the same name is loaded through its own scope.
        if (id.name == "None") {
          Emit(OP_NONE, 0, id.pos);
        } else if (id.name == "True") {
          Emit(OP_TRUE, 0, id.pos);
        } else if (id.name == "False") {
          Emit(OP_FALSE, 0, id.pos);
        } else {
          auto idx = Universe::IndexOf(id.name);
          if (!idx) return Fail(id.pos, "undefined: " + id.name);
          Emit(OP_UNIVERSAL, *idx, id.pos);
        }
        break;
      }
      case Scope::Undefined:
        Fail(id.pos, "undefined: " + id.name);
        break;
    }
  }

  void Call(const CallExpr& c) {
    // len(x) of the universal len, the commonest builtin call, has an
    // instruction of its own.
    if (c.fn->kind == ExprKind::Ident && c.args.size() == 1 &&
        c.args[0].kind == ArgKind::Positional) {
      auto& id = static_cast<const IdentExpr&>(*c.fn);
      // A program may define its own len. Its binding is then not universal, and the call takes
      // the general path below.
      if (id.name == "len" && id.binding != nullptr && id.binding->scope == Scope::Universal) {
        Expr(*c.args[0].value);
        Emit(OP_LEN, 0, c.lparen);
        return;
      }
    }
    // For a method call only the receiver is pushed. The method's name goes into the extra word,
    // so no ATTR instruction is needed to fetch it first.
    bool method = c.fn->kind == ExprKind::Dot;
    if (method) {
      Expr(*static_cast<const DotExpr&>(*c.fn).object);
    } else {
      Expr(*c.fn);
    }
    CallOperand op;
    std::vector<const String*> kwnames;
    for (const Argument& a : c.args) {
      // Values are pushed in the order written, but the operand keeps only counts and two flags.
      // For f(1, 2, k=3, *a) that is npos 2, nkw 1 and star set, with four values above the
      // function.
      Expr(*a.value);
      switch (a.kind) {
        case ArgKind::Positional:
          ++op.npos;
          break;
        case ArgKind::Keyword:
          ++op.nkw;
          kwnames.push_back(String::Intern(a.name));
          break;
        case ArgKind::Star:
          op.star = true;
          break;
        case ArgKind::StarStar:
          op.starstar = true;
          break;
      }
    }
    if (op.npos > CallOperand::kMaxCount || op.nkw > CallOperand::kMaxCount)
      return Fail(c.lparen, "too many arguments in call");
    CallExtra extra;
    if (!kwnames.empty()) {
      prog_.kwname_lists.push_back(std::move(kwnames));
      // Read after the push, so it is the list's index plus one: the first list, at index 0, gets
      // 1.
      extra.kwidx = static_cast<uint32_t>(prog_.kwname_lists.size());  // 0 means none
    }
    if (method) {
      auto& d = static_cast<const DotExpr&>(*c.fn);
      extra.name = Name(d.name);
      // PackMethod puts both indexes into a single word, so each has a tighter limit than in a
      // plain call, where kwidx has the word to itself.
      if (extra.name > CallExtra::kMaxIndex || extra.kwidx > CallExtra::kMaxIndex)
        return Fail(c.lparen, "program too large");
      Emit(OP_CALLMETHOD, op.Pack(), c.lparen);
      EmitWord(extra.PackMethod(), c.lparen);
    } else {
      Emit(OP_CALL, op.Pack(), c.lparen);
      EmitWord(extra.kwidx, c.lparen);
    }
  }

  void Comprehension(const ComprehensionExpr& c) {
    // The collection is pushed before any clause runs and stays beneath the working values while
    // the loops add to it.
    Emit(c.is_dict ? OP_MAKEDICT : OP_MAKELIST, 0, c.pos);
    Clause(c, 0);
  }

  // Compiles clause i with all later ones nested inside it, and the body once none is left. In [x
  // for x in xs if x > 1], clause 0 emits the loop, clause 1 the test, and i = 2 the append.
  void Clause(const ComprehensionExpr& c, size_t i) {
    if (i == c.clauses.size()) {
      Expr(*c.body);
      if (c.is_dict) {
        Expr(*c.value);
        Emit(OP_SETDICT, 0, c.body->pos);
      } else {
        Emit(OP_APPEND, 0, c.body->pos);
      }
      return;
    }
    const CompClause& cl = c.clauses[i];
    if (!cl.is_for) {
      Expr(*cl.expr);
      size_t jf = Emit(OP_JMPF, 0, cl.pos);
      Clause(c, i + 1);
      // Falls just after the code of the inner clauses, so a failed test goes on to the jump back
      // of the enclosing loop and only skips this item.
      Patch(jf, Here());
      return;
    }
    // An inner clause's iterable lies within the outer loop's code, so it is evaluated anew on
    // each outer pass and may use the outer variables.
    Expr(*cl.expr);
    Emit(OP_ITERPUSH, 0, cl.expr->pos);
    PushIter();
    size_t head = Here();
    size_t jend = Emit(OP_ITERJMP, 0, cl.pos);
    Store(*cl.vars);
    Clause(c, i + 1);
    Emit(OP_JMP, static_cast<uint32_t>(head), cl.pos);
    Patch(jend, Here());
    --iters_;
  }

  // Leaves one function value on the stack. MAKEFUNC expects two operands below it, the defaults
  // and the captured cells, each a tuple or None, so both are pushed even when there is nothing to
  // pass.
  void MakeFunction(const FunctionDef& def) {
    // Defaults of optional parameters, evaluated now, in parameter order.
    int ndefaults = 0;
    for (const syntax::Param& p : def.params) {
      if (p.kind == ParamKind::Optional) {
        Expr(*p.default_value);
        ++ndefaults;
      }
    }
    if (ndefaults > 0) {
      Emit(OP_MAKETUPLE, ndefaults, def.pos);
    } else {
      Emit(OP_NONE, 0, def.pos);
    }
    // Cells captured from this function (or passed through from further out).
    const auto& freevars = def.info.freevars;
    for (const Binding* b : freevars) {
      if (b->scope == Scope::Free) {
        // The variable belongs to a function further out, so this function's own captured cell is
        // handed on. The cell must be passed, not its content, for later assignments to be seen by
        // both.
        Emit(OP_FREECELL, b->index, def.pos);
      } else {
        Emit(OP_LOCAL, b->index, def.pos);  // a cell slot holds the cell itself
      }
    }
    int n = static_cast<int>(freevars.size());
    if (n > 0) {
      Emit(OP_MAKETUPLE, n, def.pos);
    } else {
      Emit(OP_NONE, 0, def.pos);
    }
    auto fc = std::make_unique<FuncCode>();
    fc->program = &prog_;
    // funcs owns each FuncCode through a pointer, so this one stays put when nested functions make
    // the vector grow.
    FuncCode* raw = fc.get();
    prog_.funcs.push_back(std::move(fc));
    // Taken before the body is compiled, because functions inside it add more entries: with the
    // outer at 1, its inner one becomes 2.
    uint32_t index = static_cast<uint32_t>(prog_.funcs.size() - 1);
    // The new compiler starts with its own depth, iterator count, nesting and loops, as the body
    // runs in a frame of its own.
    FnCompiler inner(prog_, *raw, err_);
    inner.Function(def);
    Emit(OP_MAKEFUNC, index, def.pos);
  }

  CompiledProgram& prog_;
  FuncCode& fc_;
  std::string& err_;
  // Operand stack depth at the point of emission; its peak goes into max_stack. Iterators are
  // counted apart from it, in iters_.
  int depth_ = 0;
  int iters_ = 0;
  int nesting_ = 0;
  std::vector<Loop> loops_;
};

}  // namespace

Result<std::unique_ptr<CompiledProgram>> CompileFile(const File& file, const Dialect& d) {
  auto prog = std::make_unique<CompiledProgram>();
  // The file name and the heap must be set before compiling starts: Fail reads the one, and
  // literals are allocated on the other.
  prog->filename = file.name;
  prog->has_load = file.has_load;
  prog->dialect = d;
  prog->heap = std::make_unique<Heap>();
  for (const Binding* g : file.globals) prog->global_names.push_back(g->name);
  prog->predeclared_names = file.predeclared;
  for (const auto& s : file.stmts) {
    // One entry is added per top-level statement, in order; those that are not a def keep the
    // default values.
    TopLevelStmt t;
    if (s->kind == StmtKind::Def) {
      auto& def = static_cast<const DefStmt&>(*s);
      t.kind = TopLevelStmt::Kind::Def;
      t.name = def.fn->name;
      for (const syntax::Param& p : def.fn->params) {
        // A bare * only marks the start of the keyword-only parameters and has no name, so it
        // doesn't count as varargs.
        if (p.kind == ParamKind::Star && !p.name.empty()) t.has_varargs = true;
        if (p.kind == ParamKind::StarStar) t.has_kwargs = true;
      }
    }
    prog->toplevel_stmts.push_back(std::move(t));
  }
  auto top = std::make_unique<FuncCode>();
  top->program = prog.get();
  top->name = "<toplevel>";
  FuncCode* raw = top.get();
  // Added before anything is compiled, so the top-level code is function 0 and nested functions
  // are numbered from 1.
  prog->funcs.push_back(std::move(top));
  std::string err;
  FnCompiler c(*prog, *raw, err);
  // The top level has locals but no parameters, so it takes SetLocals and Body directly instead of
  // Function.
  c.SetLocals(file.toplevel);
  c.Body(file.stmts);
  if (!err.empty()) return Error(err);
  // One constant object serves every execution of the instruction that loads it, so it must not be
  // changed by any of them.
  for (Value& v : prog->constants) Freeze(v);
  // Looks up every attribute name once for each built-in kind, so methods[i] belongs to names[i].
  // This has to wait until compiling is done, as names grows until then.
  for (const String* name : prog->names) {
    std::array<const internal::MethodDef*, kMethodColumns> row{};
    for (size_t k = 0; k < row.size(); ++k) row[k] = internal::FindMethod(kMethodKinds[k], name->view());
    prog->methods.push_back(row);
  }
  // Builds with debug checks on also run the finished code through the verifier, and a failure is
  // returned like any compile error.
  if constexpr (base::kDchecksOn) {
    if (Status s = VerifyProgram(*prog); !s.ok()) return s.error();
  }
  return prog;
}

}  // namespace fenra::starlark::compile
