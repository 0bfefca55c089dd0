/*
 * Turns the names in a parsed Starlark file into variables and reports static errors on the way.
 * ResolveFile builds one Resolver and calls Run, which declares the top-level names first and then
 * walks the statements in order. Entering a function repeats that pattern: parameters and body
 * names are declared, then the body is walked with fn_, block_ and loop_depth_ switched to it and
 * restored afterwards. Identifiers go through Lookup, which climbs the chain of blocks and calls
 * Capture when the name belongs to an enclosing function. Errors do not stop the walk; they
 * collect in errors_, and Run returns the earliest by position.
 */
#include "starlark/resolve/resolve.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "starlark/syntax/parser.h"

namespace fenra::starlark::resolve {
namespace {

using syntax::Binding;
using syntax::Expr;
using syntax::ExprKind;
using syntax::File;
using syntax::FunctionDef;
using syntax::FunctionInfo;
using syntax::Pos;
using syntax::Scope;
using syntax::Stmt;
using syntax::StmtKind;
using syntax::StmtList;

// A def, a lambda, or the module's top level during resolution.
struct Function {
  // Null for the top level. Capture climbs this chain towards the function that owns a variable.
  Function* parent = nullptr;
  FunctionInfo* info = nullptr;
  // Binding in the enclosing function -> this function's Free binding for it.
  std::unordered_map<Binding*, Binding*> free;
};

// A lexical block: the module, a function body, or a comprehension.
struct Block {
  // The next block outwards, null for the module. Lookup follows this chain from the innermost
  // block.
  Block* parent = nullptr;
  // A comprehension's block carries the function around it, so comparing this with the current
  // function tells a plain local from a variable that must be captured.
  Function* fn = nullptr;  // whose locals the block's bindings are
  bool is_module = false;  // bindings are globals, never captured
  // Filled before the block's own statements or clauses are walked, so a use that precedes the
  // binding still finds it.
  std::unordered_map<std::string, Binding*> names;
};

// How a top-level statement binds a name; the rules for rebinding differ.
enum class GlobalUse { Assign, Augmented, Load };

// Orders by line, then by column: 3:9 comes before 4:1, and 4:1 before 4:7.
bool PosLess(const Pos& a, const Pos& b) {
  return a.line != b.line ? a.line < b.line : a.col < b.col;
}

class Resolver {
 public:
  Resolver(File& file, const Dialect& dialect,
           const std::function<bool(std::string_view)>& is_predeclared,
           const std::function<bool(std::string_view)>& is_universal)
      : file_(file),
        dialect_(dialect),
        is_predeclared_(is_predeclared),
        is_universal_(is_universal) {}

  // Call once per Resolver: the globals, bindings and slot lists are appended to, never cleared.
  base::Status Run() {
    file_.toplevel.name = "<toplevel>";
    file_.toplevel.pos = Pos{1, 1};
    toplevel_.info = &file_.toplevel;
    module_.fn = &toplevel_;
    module_.is_module = true;
    fn_ = &toplevel_;
    block_ = &module_;

    // Must finish before any statement is walked. A function body may name a global that is bound
    // further down, and Lookup would otherwise report it as undefined.
    DeclareGlobals(file_.stmts);
    for (auto& s : file_.stmts) Statement(*s, /*direct_toplevel=*/true);

    if (errors_.empty()) return {};
    // Errors are recorded in walking order, not source order: a reassignment at 9:1 found while
    // declaring globals is recorded before an undefined name at 2:5 found while walking, yet 2:5
    // must be returned. For equal positions min_element keeps the one recorded first.
    auto first = std::min_element(errors_.begin(), errors_.end(), [](const auto& a, const auto& b) {
      return PosLess(a.first, b.first);
    });
    return base::Error(syntax::FormatPos(file_.name, first->first) + ": " + first->second);
  }

 private:
  // Records the error and lets the caller go on, so code after a failure must cope with what it
  // left behind, such as an identifier with a null binding.
  void Fail(Pos pos, std::string msg) { errors_.emplace_back(pos, std::move(msg)); }

  std::string Where(Pos pos) const { return syntax::FormatPos(file_.name, pos); }

  // The Binding has its own allocation, owned by file_.bindings, so the raw pointers held by the
  // tree and by the name maps stay valid as that container grows. The caller picks the index and
  // adds the binding to the list the index refers to.
  Binding* NewBinding(Scope scope, int32_t index, const std::string& name, Pos first) {
    auto b = std::make_unique<Binding>();
    b->scope = scope;
    b->index = index;
    b->name = name;
    b->first = first;
    file_.bindings.push_back(std::move(b));
    return file_.bindings.back().get();
  }

  // Also true inside top-level if, for and while bodies and in comprehensions there, since only
  // ResolveFunction changes fn_.
  bool AtToplevel() const { return fn_ == &toplevel_; }

  // Module bindings -----------------------------------------------------------

  // Collects the names bound at top level, also inside top-level if/for/while
  // bodies, so that uses anywhere (before the binding too) see the globals.
  void DeclareGlobals(const StmtList& stmts) {
    for (const auto& s : stmts) {
      switch (s->kind) {
        case StmtKind::Assign: {
          auto& a = static_cast<syntax::AssignStmt&>(*s);
          if (a.augmented) {
            // Only a plain name can be bound by an augmented assignment; x[0] += 1 declares
            // nothing.
            if (a.lhs && a.lhs->kind == ExprKind::Ident) {
              auto& id = static_cast<syntax::IdentExpr&>(*a.lhs);
              DeclareGlobal(id.name, id.pos, GlobalUse::Augmented);
            }
          } else {
            DeclareGlobalTargets(a.lhs.get());
          }
          break;
        }
        case StmtKind::Def: {
          auto& d = static_cast<syntax::DefStmt&>(*s);
          // Only the function's name is global. Its body is not entered here, because the names
          // bound there are its locals.
          if (d.name) DeclareGlobal(d.name->name, d.name->pos, GlobalUse::Assign);
          break;
        }
        case StmtKind::For: {
          auto& f = static_cast<syntax::ForStmt&>(*s);
          DeclareGlobalTargets(f.vars.get());
          DeclareGlobals(f.body);
          break;
        }
        case StmtKind::If: {
          auto& i = static_cast<syntax::IfStmt&>(*s);
          DeclareGlobals(i.then_body);
          DeclareGlobals(i.else_body);
          break;
        }
        case StmtKind::While:
          DeclareGlobals(static_cast<syntax::WhileStmt&>(*s).body);
          break;
        case StmtKind::Load:
          // Also reached for a load nested in a top-level if or loop. Statement reports that load
          // as misplaced, but declaring its names keeps their uses from being undefined as well.
          for (const auto& id : static_cast<syntax::LoadStmt&>(*s).to) {
            if (id) DeclareGlobal(id->name, id->pos, GlobalUse::Load);
          }
          break;
        default:
          break;
      }
    }
  }

  // Descends into nested tuples and lists, so (a, [b, c]) = v declares a, b and c in that order.
  // Index and dot targets bind no name and are skipped; invalid targets are left for Target to
  // report.
  void DeclareGlobalTargets(const Expr* e) {
    if (!e) return;
    if (e->kind == ExprKind::Ident) {
      auto& id = static_cast<const syntax::IdentExpr&>(*e);
      DeclareGlobal(id.name, id.pos, GlobalUse::Assign);
    } else if (e->kind == ExprKind::Tuple || e->kind == ExprKind::List) {
      for (const auto& item : static_cast<const syntax::ListExpr&>(*e).items) {
        DeclareGlobalTargets(item.get());
      }
    }
  }

  // Keeps one Binding per global name. The failing paths still leave the name declared, so later
  // uses of it resolve and do not add errors of their own.
  void DeclareGlobal(const std::string& name, Pos pos, GlobalUse use) {
    auto it = module_.names.find(name);
    if (it == module_.names.end()) {
      if (use == GlobalUse::Augmented && !dialect_.global_reassign) {
        // x += y reads x and binds it again: a rebinding even when first.
        Fail(pos, "cannot reassign global " + name + " (augmented assignment at top level)");
      }
      // The index is the list's size before the push, so file_.globals[b->index] is b: the first
      // global gets 0, the next 1.
      Binding* b = NewBinding(Scope::Global, static_cast<int32_t>(file_.globals.size()), name, pos);
      file_.globals.push_back(b);
      module_.names.emplace(name, b);
      if (use == GlobalUse::Load) loaded_.insert(b);
      return;
    }
    Binding* b = it->second;
    // A clash between load and another kind of binding is tested before the dialect flag, so it is
    // an error even where global_reassign is set. Two loads of one name, or two assignments, reach
    // the last branch and fail only without the flag.
    bool was_loaded = loaded_.count(b) != 0;
    if (was_loaded && use != GlobalUse::Load) {
      Fail(pos, "cannot reassign " + name + ", bound by load at " + Where(b->first));
    } else if (!was_loaded && use == GlobalUse::Load) {
      Fail(pos, "load cannot bind " + name + ": global declared at " + Where(b->first));
    } else if (!dialect_.global_reassign) {
      Fail(pos, "cannot reassign global " + name + " declared at " + Where(b->first));
    }
  }

  // Function bindings ---------------------------------------------------------

  Binding* DeclareLocal(Block* block, const std::string& name, Pos pos) {
    // Binding a name again in the same block returns the first Binding, so x = 1 followed by x = 2
    // uses one slot, and an assignment to a parameter reuses the parameter's slot.
    auto it = block->names.find(name);
    if (it != block->names.end()) return it->second;
    // Slots are numbered per function, not per block. With parameters a and b in slots 0 and 1 and
    // a body variable c in slot 2, the x of a first comprehension takes slot 3 and the x of a
    // second one slot 4.
    FunctionInfo* info = block->fn->info;
    Binding* b = NewBinding(Scope::Local, static_cast<int32_t>(info->locals.size()), name, pos);
    info->locals.push_back(b);
    block->names.emplace(name, b);
    return b;
  }

  // Collects the names a function body binds (not inside nested functions or
  // comprehensions, which have blocks of their own).
  void DeclareLocals(const StmtList& stmts, Block* block) {
    for (const auto& s : stmts) {
      switch (s->kind) {
        case StmtKind::Assign: {
          auto& a = static_cast<syntax::AssignStmt&>(*s);
          // x += 1 makes x a local of the function even when a global x exists, so the read in it
          // does not reach the global. Index and dot targets of an augmented assignment bind
          // nothing.
          if (!a.augmented || (a.lhs && a.lhs->kind == ExprKind::Ident)) {
            DeclareLocalTargets(a.lhs.get(), block);
          }
          break;
        }
        case StmtKind::Def: {
          auto& d = static_cast<syntax::DefStmt&>(*s);
          if (d.name) DeclareLocal(block, d.name->name, d.name->pos);
          break;
        }
        case StmtKind::For: {
          auto& f = static_cast<syntax::ForStmt&>(*s);
          DeclareLocalTargets(f.vars.get(), block);
          DeclareLocals(f.body, block);
          break;
        }
        case StmtKind::If: {
          auto& i = static_cast<syntax::IfStmt&>(*s);
          DeclareLocals(i.then_body, block);
          DeclareLocals(i.else_body, block);
          break;
        }
        case StmtKind::While:
          DeclareLocals(static_cast<syntax::WhileStmt&>(*s).body, block);
          break;
        default:
          // A load inside a function binds nothing: it is reported as misplaced.
          break;
      }
    }
  }

  void DeclareLocalTargets(const Expr* e, Block* block) {
    if (!e) return;
    if (e->kind == ExprKind::Ident) {
      auto& id = static_cast<const syntax::IdentExpr&>(*e);
      DeclareLocal(block, id.name, id.pos);
    } else if (e->kind == ExprKind::Tuple || e->kind == ExprKind::List) {
      for (const auto& item : static_cast<const syntax::ListExpr&>(*e).items) {
        DeclareLocalTargets(item.get(), block);
      }
    }
  }

  // Lookup --------------------------------------------------------------------

  void Use(syntax::IdentExpr& id) { id.binding = Lookup(id.name, id.pos); }

  Binding* Lookup(const std::string& name, Pos pos) {
    // The innermost block wins. Blocks shadow predeclared names, which in turn shadow universal
    // ones.
    for (Block* b = block_; b; b = b->parent) {
      auto it = b->names.find(name);
      if (it == b->names.end()) continue;
      // Globals are reached directly from any depth. A block of the current function,
      // comprehension blocks included, needs no capture either. The loop variable of a top-level
      // comprehension does: it is a local of the top level, not a global, so a lambda inside the
      // comprehension captures it.
      if (b->is_module || b->fn == fn_) return it->second;
      return Capture(fn_, b->fn, it->second);
    }
    if (is_predeclared_ && is_predeclared_(name)) {
      // The map gives repeated uses one Binding and adds the name to file_.predeclared only once,
      // at the position stored as its index.
      auto [it, inserted] = predeclared_.try_emplace(name, nullptr);
      if (inserted) {
        it->second = NewBinding(Scope::Predeclared, static_cast<int32_t>(file_.predeclared.size()),
                                name, pos);
        file_.predeclared.push_back(name);
      }
      return it->second;
    }
    if (is_universal_ && is_universal_(name)) {
      // Checked only after the blocks and the predeclared names, so a program or host that
      // supplies its own set is not affected by the flag.
      if (name == "set" && !dialect_.set) {
        Fail(pos, "dialect does not support set");
        return nullptr;
      }
      auto [it, inserted] = universal_.try_emplace(name, nullptr);
      if (inserted) it->second = NewBinding(Scope::Universal, -1, name, pos);
      return it->second;
    }
    // The identifier is left with a null binding, which is acceptable only because the recorded
    // error makes Run fail.
    Fail(pos, "undefined: " + name);
    return nullptr;
  }

  // The Free binding through which function f reaches `b`, a local of the
  // enclosing function `owner`. Every function between them captures it too,
  // so each closure can hand the cell on to the next.
  Binding* Capture(Function* f, Function* owner, Binding* b) {
    // The owner must be a proper ancestor of f, or the climb would run past the top level. Lookup
    // ensures it by returning early for the current function's own blocks. Changing the scope on
    // the shared Binding also affects uses resolved earlier.
    if (b->scope == Scope::Local) b->scope = Scope::Cell;
    // Say f binds x, g is defined in f, and h in g uses x. Capture for h first recurses for g,
    // whose parent is the owner, so g gets a Free binding with index 0 that refers to f's x. Then
    // h gets its own Free binding with index 0 that refers to g's.
    Binding* outer = f->parent == owner ? b : Capture(f->parent, owner, b);
    // Keyed by the binding one level out, so a second use of the variable, or another nested
    // function passing through f, reuses the same entry and freevars index.
    auto [it, inserted] = f->free.try_emplace(outer, nullptr);
    if (inserted) {
      it->second = NewBinding(Scope::Free, static_cast<int32_t>(f->info->freevars.size()), b->name,
                              b->first);
      f->info->freevars.push_back(outer);
    }
    return it->second;
  }

  // Statements ----------------------------------------------------------------

  void Statements(const StmtList& stmts) {
    for (const auto& s : stmts) Statement(*s, false);
  }

  // direct_toplevel is set only for the statements Run passes itself; Statements clears it for
  // nested ones. It matters only to load, which is rejected even in a permitted top-level if.
  void Statement(Stmt& s, bool direct_toplevel) {
    switch (s.kind) {
      case StmtKind::Expr:
        Expression(static_cast<syntax::ExprStmt&>(s).expr.get());
        break;
      case StmtKind::Assign: {
        auto& a = static_cast<syntax::AssignStmt&>(s);
        Expression(a.rhs.get());
        if (a.augmented) {
          AugmentedTarget(a.lhs.get(), a.pos);
        } else {
          Target(a.lhs.get());
        }
        break;
      }
      case StmtKind::Def: {
        auto& d = static_cast<syntax::DefStmt&>(s);
        // The name was declared before the walk began, so the body can refer to it. A nested def
        // that calls itself captures its own name, which turns that local into a Cell.
        if (d.name) Use(*d.name);
        if (d.fn) ResolveFunction(*d.fn);
        break;
      }
      case StmtKind::If: {
        auto& i = static_cast<syntax::IfStmt&>(s);
        // The condition and bodies are still resolved after this error, since an earlier position
        // may yet turn up elsewhere and the walk keeps one shape.
        if (AtToplevel() && !dialect_.toplevel_control) {
          Fail(s.pos, "if statement not within a function");
        }
        Expression(i.cond.get());
        Statements(i.then_body);
        Statements(i.else_body);
        break;
      }
      case StmtKind::For: {
        auto& f = static_cast<syntax::ForStmt&>(s);
        if (AtToplevel() && !dialect_.toplevel_control) {
          Fail(s.pos, "for loop not within a function");
        }
        Expression(f.iterable.get());
        Target(f.vars.get());
        // A count rather than a flag, so leaving an inner loop does not end the outer one for a
        // later break.
        ++loop_depth_;
        Statements(f.body);
        --loop_depth_;
        break;
      }
      case StmtKind::While: {
        auto& w = static_cast<syntax::WhileStmt&>(s);
        // At most one of the two errors is reported for a while statement; the dialect's ban on
        // the loop itself comes first.
        if (!dialect_.while_loops) {
          Fail(s.pos, "dialect does not support while loops");
        } else if (AtToplevel() && !dialect_.toplevel_control) {
          Fail(s.pos, "while loop not within a function");
        }
        Expression(w.cond.get());
        ++loop_depth_;
        Statements(w.body);
        --loop_depth_;
        break;
      }
      case StmtKind::Return:
        if (AtToplevel()) Fail(s.pos, "return statement not within a function");
        Expression(static_cast<syntax::ReturnStmt&>(s).result.get());
        break;
      case StmtKind::Break:
        if (loop_depth_ == 0) Fail(s.pos, "break not in a loop");
        break;
      case StmtKind::Continue:
        if (loop_depth_ == 0) Fail(s.pos, "continue not in a loop");
        break;
      case StmtKind::Pass:
        break;
      case StmtKind::Load: {
        auto& l = static_cast<syntax::LoadStmt&>(s);
        file_.has_load = true;
        // The names are not resolved here: inside a function nothing declared them, so Use would
        // report them as undefined or tie them to an unrelated outer variable.
        if (!direct_toplevel) {
          Fail(s.pos, "load statement not at top level");
          break;
        }
        for (const auto& id : l.to) {
          if (id) Use(*id);
        }
        break;
      }
    }
  }

  // An assignment target: names are uses of the bindings already declared in
  // this block; index and dot targets evaluate their operands.
  void Target(Expr* e) {
    // Binds nothing new. A target name missing from the block would be looked up further out, so
    // the declaring pass has to accept the same target shapes as this switch.
    if (!e) return;
    switch (e->kind) {
      case ExprKind::Ident:
        Use(static_cast<syntax::IdentExpr&>(*e));
        break;
      case ExprKind::Tuple:
      case ExprKind::List:
        for (auto& item : static_cast<syntax::ListExpr&>(*e).items) Target(item.get());
        break;
      case ExprKind::Index:
      case ExprKind::Dot:
        // In a[i] = v both a and i are read, so they are ordinary uses and may refer to outer or
        // global variables.
        Expression(e);
        break;
      default:
        Fail(e->pos, "cannot assign to this expression");
        Expression(e);
        break;
    }
  }

  // Tuple and list targets are refused here, although Target accepts them: (a, b) += c is an
  // error, reported at the statement's position.
  void AugmentedTarget(Expr* e, Pos stmt_pos) {
    if (!e) return;
    switch (e->kind) {
      case ExprKind::Ident:
      case ExprKind::Index:
      case ExprKind::Dot:
        Target(e);
        break;
      default:
        Fail(stmt_pos, "invalid target of augmented assignment");
        Expression(e);
        break;
    }
  }

  // Functions -----------------------------------------------------------------

  void ResolveFunction(FunctionDef& def) {
    // Defaults are evaluated where the function is defined.
    for (auto& p : def.params) Expression(p.default_value.get());

    // fn and body live on this stack frame while fn_ and block_ point to them, so both pointers
    // must be restored before returning. What lasts goes into def.info and file_.bindings. The
    // defaults were resolved while the enclosing scope was still current, so in def f(x=x) the
    // default is the outer x.
    Function fn;
    fn.parent = fn_;
    fn.info = &def.info;
    def.info.name = def.name;
    def.info.pos = def.pos;
    Block body;
    // The parent is the current block, not the enclosing function's body, so a lambda inside a
    // comprehension sees its loop variables.
    body.parent = block_;
    body.fn = &fn;
    // Parameters come first so that they take the lowest slots; body variables follow them.
    DeclareParams(def, &body);
    DeclareLocals(def.body, &body);

    Function* saved_fn = fn_;
    Block* saved_block = block_;
    int saved_loops = loop_depth_;
    fn_ = &fn;
    block_ = &body;
    // A loop around the def does not count for its body: a break directly in the function is an
    // error even when the def itself stands in a for.
    loop_depth_ = 0;
    Statements(def.body);
    fn_ = saved_fn;
    block_ = saved_block;
    loop_depth_ = saved_loops;
  }

  // Declares the parameters in slot order: named ones in source order, then
  // *args, then **kwargs. The parser already rejects malformed lists; they
  // are checked again because the slot layout depends on their shape.
  void DeclareParams(FunctionDef& def, Block* block) {
    FunctionInfo& info = def.info;
    std::vector<syntax::Param*> named;
    syntax::Param* varargs = nullptr;
    syntax::Param* kwargs = nullptr;
    const syntax::Param* bare_star = nullptr;
    bool seen_star = false;
    bool seen_optional = false;
    int kwonly = 0;
    for (auto& p : def.params) {
      // Anything after **kwargs is reported and skipped, so it gets neither a slot nor a binding.
      if (kwargs) {
        Fail(p.pos, "parameter may not follow **" + kwargs->name);
        continue;
      }
      switch (p.kind) {
        case syntax::ParamKind::Required:
        case syntax::ParamKind::Optional:
          // Parameters after * are keyword-only, and the rule against a required one following an
          // optional one no longer applies: def f(a=1, *, b) is accepted.
          if (seen_star) {
            ++kwonly;
          } else if (p.kind == syntax::ParamKind::Optional) {
            seen_optional = true;
          } else if (seen_optional) {
            Fail(p.pos, "required parameter " + p.name + " may not follow an optional one");
          }
          named.push_back(&p);
          break;
        case syntax::ParamKind::Star:
          if (seen_star) {
            Fail(p.pos, "only one * parameter is allowed");
            continue;
          }
          seen_star = true;
          // A bare * only separates the keyword-only parameters. It takes no slot and leaves
          // has_varargs false.
          if (p.name.empty()) {
            bare_star = &p;
          } else {
            varargs = &p;
          }
          break;
        case syntax::ParamKind::StarStar:
          kwargs = &p;
          break;
      }
    }
    // Rejects def f(a, *) and also def f(*, **kw), because ** does not count as a named parameter.
    if (bare_star && kwonly == 0) {
      Fail(bare_star->pos, "bare * must be followed by a named parameter");
    }

    std::unordered_map<std::string, Pos> seen;
    auto declare = [&](syntax::Param* p) {
      // DeclareLocal quietly returns the existing binding for a repeated name, so duplicates have
      // to be detected here.
      auto [it, inserted] = seen.emplace(p->name, p->pos);
      if (!inserted) Fail(p->pos, "duplicate parameter: " + p->name);
      p->binding = DeclareLocal(block, p->name, p->pos);
    };
    // For def f(a, b=1, *args, c, **kw) the named list is a, b, c, so the slots are a 0, b 1, c 2,
    // args 3 and kw 4, with num_params 3 and num_kwonly 1. Moving c ahead of args keeps the named
    // parameters contiguous.
    for (syntax::Param* p : named) declare(p);
    if (varargs) declare(varargs);
    if (kwargs) declare(kwargs);
    // Includes the keyword-only parameters but not *args or **kwargs; the last num_kwonly of these
    // slots are the keyword-only ones.
    info.num_params = static_cast<int>(named.size());
    info.num_kwonly = kwonly;
    info.has_varargs = varargs != nullptr;
    info.has_kwargs = kwargs != nullptr;
  }

  // Expressions ---------------------------------------------------------------

  void Expression(Expr* e) {
    // Null stands for an absent part, such as a default a parameter lacks or an omitted slice
    // bound, so callers pass optional children without testing them.
    if (!e) return;
    switch (e->kind) {
      case ExprKind::Ident:
        Use(static_cast<syntax::IdentExpr&>(*e));
        break;
      case ExprKind::Int:
      case ExprKind::Float:
      case ExprKind::String:
      case ExprKind::Bytes:
        break;
      case ExprKind::List:
      case ExprKind::Tuple:
        for (auto& item : static_cast<syntax::ListExpr&>(*e).items) Expression(item.get());
        break;
      case ExprKind::Dict:
        for (auto& entry : static_cast<syntax::DictExpr&>(*e).entries) {
          Expression(entry.key.get());
          Expression(entry.value.get());
        }
        break;
      case ExprKind::Comprehension:
        Comprehension(static_cast<syntax::ComprehensionExpr&>(*e));
        break;
      case ExprKind::Unary:
        Expression(static_cast<syntax::UnaryExpr&>(*e).operand.get());
        break;
      case ExprKind::Binary: {
        auto& b = static_cast<syntax::BinaryExpr&>(*e);
        Expression(b.x.get());
        Expression(b.y.get());
        break;
      }
      case ExprKind::Cond: {
        auto& c = static_cast<syntax::CondExpr&>(*e);
        Expression(c.cond.get());
        Expression(c.then_expr.get());
        Expression(c.else_expr.get());
        break;
      }
      case ExprKind::Call:
        Call(static_cast<syntax::CallExpr&>(*e));
        break;
      case ExprKind::Dot:
        Expression(static_cast<syntax::DotExpr&>(*e).object.get());
        break;
      case ExprKind::Index: {
        auto& x = static_cast<syntax::IndexExpr&>(*e);
        Expression(x.object.get());
        Expression(x.index.get());
        break;
      }
      case ExprKind::Slice: {
        auto& x = static_cast<syntax::SliceExpr&>(*e);
        Expression(x.object.get());
        Expression(x.lo.get());
        Expression(x.hi.get());
        Expression(x.step.get());
        break;
      }
      case ExprKind::Lambda: {
        auto& l = static_cast<syntax::LambdaExpr&>(*e);
        // Takes the same path as a def, so a lambda has its own slots, captures and loop depth;
        // only a name to bind is lacking.
        if (l.fn) ResolveFunction(*l.fn);
        break;
      }
    }
  }

  void Call(syntax::CallExpr& call) {
    Expression(call.fn.get());
    for (auto& arg : call.args) Expression(arg.value.get());
  }

  // The loop variables of a comprehension live in a block of their own (as
  // locals of the enclosing function); only the first iterable is resolved
  // outside it.
  void Comprehension(syntax::ComprehensionExpr& c) {
    Block block;
    block.parent = block_;
    block.fn = fn_;
    // Loop variables of all the clauses are declared before any clause is resolved. In [y for x in
    // a for y in y] the last y is therefore the loop variable, not an outer y.
    for (auto& clause : c.clauses) {
      if (clause.is_for) DeclareLocalTargets(clause.vars.get(), &block);
    }
    size_t first = 0;
    // Resolved while block_ is still the outer block: in [x for x in x] the iterable is the outer
    // x.
    if (!c.clauses.empty() && c.clauses[0].is_for) {
      Expression(c.clauses[0].expr.get());
      first = 1;
    }
    Block* saved = block_;
    block_ = &block;
    // Has to wait until block_ is switched, or the loop variables would be looked up in the outer
    // block.
    if (first == 1) Target(c.clauses[0].vars.get());
    for (size_t i = first; i < c.clauses.size(); ++i) {
      auto& clause = c.clauses[i];
      // Clauses are taken in source order; a later for resolves its iterable before its own
      // variables, inside the comprehension's block.
      Expression(clause.expr.get());
      if (clause.is_for) Target(clause.vars.get());
    }
    Expression(c.body.get());
    Expression(c.value.get());
    block_ = saved;
  }

  // These four are references, so the file, the dialect and both predicates must outlive the
  // Resolver.
  File& file_;
  const Dialect& dialect_;
  const std::function<bool(std::string_view)>& is_predeclared_;
  const std::function<bool(std::string_view)>& is_universal_;

  Function toplevel_;
  Block module_;
  Function* fn_ = nullptr;
  Block* block_ = nullptr;
  // Loops around the current statement within the current function.
  int loop_depth_ = 0;
  std::unordered_set<const Binding*> loaded_;  // globals bound by load
  std::unordered_map<std::string, Binding*> predeclared_;
  std::unordered_map<std::string, Binding*> universal_;
  std::vector<std::pair<Pos, std::string>> errors_;
};

}  // namespace

// Resolve a file once only: a second run would append to the lists the first one filled and shift
// the new indices.
base::Status ResolveFile(syntax::File& file, const Dialect& dialect,
                         const std::function<bool(std::string_view)>& is_predeclared,
                         const std::function<bool(std::string_view)>& is_universal) {
  return Resolver(file, dialect, is_predeclared, is_universal).Run();
}

}  // namespace fenra::starlark::resolve
