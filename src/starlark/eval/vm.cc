// The virtual machine: runs compiled functions on a thread.
#include "base/check.h"
#include "starlark/eval/vm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>
#include <pthread.h>

#include "starlark/eval/internal.h"
#include "starlark/syntax/parser.h"

namespace fenra::starlark {

using compile::ArgOf;
using compile::FuncCode;
using compile::Opcode;
using compile::OpOf;
using internal::Errorf;

// Functions and cells ---------------------------------------------------------

void Function::Repr(Printer& p) const {
  p.out += "<function ";
  p.out += code->name;
  p.out += ">";
}

Result<uint64_t> Function::Hash(Thread&) const {
  // Hashes the address, so two functions made from the same def hash apart and the value changes
  // between runs. The shift drops low bits that alignment tends to keep equal.
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this) >> 4) * 0x9E3779B97F4A7C15ull;
}

void Function::Freeze() {
  // The mark is set before the defaults and cells are visited. A closure that refers to itself
  // reaches this function again through its cell, and the early return ends the cycle.
  if (frozen_) return;
  frozen_ = true;
  if (defaults) defaults->Freeze();
  if (cells) cells->Freeze();
}

bool Function::Trace(Tracer& tracer) const {
  if (defaults != nullptr) tracer.VisitObject(defaults);
  if (cells != nullptr) tracer.VisitObject(cells);
  // The module's globals: a function made by an execution keeps them alive
  // even once no frame of that module is running.
  const size_t n = env->program->global_names.size() + env->program->predeclared_names.size();
  // Init places the predeclared values right after the globals in one array, so a single loop
  // covers both.
  for (size_t i = 0; i < n; ++i) tracer.Visit(env->globals[i]);
  return true;
}

bool Cell::Trace(Tracer& tracer) const {
  tracer.Visit(value);
  return true;
}

void Cell::Freeze() {
  if (frozen_) return;
  frozen_ = true;
  // An unbound cell holds a marker and not a real value, so there is nothing to freeze.
  if (!IsUnbound(value)) starlark::Freeze(value);
}

// Errors ------------------------------------------------------------------------

std::string EvalErrorData::Backtrace() const {
  std::string out = "Traceback (most recent call last):\n";
  const Frame* innermost_builtin = nullptr;
  // Frames run from outermost to innermost, and a frame without a position is a builtin's. A
  // builtin is named in the last line if no script frame follows it: script f then builtin int
  // ends in "Error in int: ...", while f, sorted, g ends in plain "Error: ...".
  for (const Frame& f : stack) {
    if (f.position.empty()) {
      innermost_builtin = &f;
      continue;
    }
    innermost_builtin = nullptr;
    out += "  " + f.position + ": in " + f.function + "\n";
  }
  if (innermost_builtin != nullptr) {
    out += "Error in " + innermost_builtin->function + ": " + message;
  } else {
    out += "Error: " + message;
  }
  return out;
}

const EvalErrorData* AsEvalError(const Error& err) {
  // Follows the chain of causes, so an evaluation error wrapped by another error is still found;
  // the outermost one wins. The pointer belongs to err and lives no longer than its data.
  for (const base::ErrorData* d = err.data(); d != nullptr; d = d->cause.get()) {
    if (auto* e = dynamic_cast<const EvalErrorData*>(d)) return e;
  }
  return nullptr;
}

namespace vm {
namespace {

// Stores v at dst, a slot of the value stack or a local, in one 16-byte
// write. A Value written as its parts (a tag byte, then a payload word), as
// the compiler writes a new one or a callee its result, cannot be forwarded
// to the whole 16-byte read of the next instruction that copies it: that
// read waits for both writes to retire. So v is read apart (each part is
// forwarded) and written whole, and the next copy of it is cheap.
inline void PutValue(Value* dst, const Value& v) {
  // The store below relies on this layout: a tag in the low 8 bytes and the payload in the high 8.
  static_assert(sizeof(Value) == 16 && alignof(Value) == 8 && std::is_trivially_copyable_v<Value>);
  // The unaligned form is needed because a Value is aligned to 8 bytes only. _mm_set_epi64x takes
  // the high half first, hence payload before tag.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                   _mm_set_epi64x(v.int_value(), static_cast<long long>(v.tag())));
  FENRA_DCHECK(dst->Identical(v));
}

// Turns an error raised inside the script into an evaluation error carrying
// the current call stack; evaluation errors pass through unchanged.
Error Raise(Thread& t, const Error& err) {
  // The first raise happens in the innermost frame and records the deepest stack. Outer frames
  // that pass the error on must not replace it with their shorter one.
  if (dynamic_cast<const EvalErrorData*>(err.data()) != nullptr) return err;
  auto d = std::make_shared<EvalErrorData>();
  d->message = err.message();
  // Keeps the original error reachable, so a caller can still look for its concrete type along the
  // cause chain.
  d->cause = err.shared();
  for (const ActiveFrame& f : t.state().frames) {
    Frame fr;
    if (f.code != nullptr) {
      fr.function = f.code->name;
      // A pc past the end of the table falls back to the function's own position; CallFunction
      // sets one on purpose for a host call whose arguments do not bind.
      syntax::Pos pos = f.pc < f.code->positions.size() ? f.code->positions[f.pc] : f.code->pos;
      fr.position = syntax::FormatPos(f.code->program->filename, pos);
    } else if (f.builtin != nullptr) {
      fr.function = std::string(f.builtin->name());
    }
    d->stack.push_back(std::move(fr));
  }
  return Error(std::shared_ptr<const base::ErrorData>(std::move(d)));
}

// Releases the iterators a frame pushed.
void UnwindIters(Thread::State& st, size_t base) {
  // Lists lose the busy mark that PushIter set, and generic iterators are told they are done.
  // Tuple and range slots hold nothing to release.
  while (st.iters.size() > base) {
    IterSlot& s = st.iters.back();
    if (s.kind == IterSlot::kList) {
      --static_cast<List*>(s.container)->iterating();
    } else if (s.kind == IterSlot::kGeneric && s.gen) {
      s.gen->Done();
    }
    st.iters.pop_back();
  }
}

// Undoes a frame on every way out, a failed BindArgs included. Create it just after pushing the
// frame, with the iterator count taken before the body runs, so that iterators of calling frames
// are left alone.
struct FrameGuard {
  Thread::State& st;
  Thread::State::Mark mark;
  size_t iter_base;
  ~FrameGuard() {
    UnwindIters(st, iter_base);
    st.Pop(mark);
    st.frames.pop_back();
  }
};

Result<Value> Execute(Thread& t, const FuncCode& fc, ModuleEnv* env, Tuple* cells, Value* locals);

// Binds arguments to a function's parameters in `locals`.
Status BindArgs(Thread& t, Function* fn, Args args, Value* locals) {
  const FuncCode& fc = *fn->code;
  const int nlocals = fc.num_locals;
  const size_t given = args.positional.size();
  // The common call: one positional value per parameter of a plain function.
  if (given == static_cast<size_t>(fc.num_params) && args.keywords.empty() && fc.num_kwonly == 0 &&
      !fc.has_varargs && !fc.has_kwargs && fc.cell_slots.empty()) {
    for (size_t i = 0; i < given; ++i) locals[i] = args.positional[i];
    // Marks the remaining slots as unassigned; otherwise a read before assignment would see
    // whatever an earlier call left in this part of the value stack.
    for (int i = fc.num_params; i < nlocals; ++i) locals[i] = Unbound();
    return Status();
  }
  // Must come first: the unbound marker is how the steps below tell which parameters have been
  // given.
  for (int i = 0; i < nlocals; ++i) locals[i] = Unbound();
  // Slots hold the parameters, keyword-only ones last, then *args, then **kwargs. For def f(a, b,
  // *args, c, **kw), num_params is 3 and npositional 2; the call f(1, 2, 3, c=4) fills slots 0 and
  // 1, puts (3,) in slot 3, 4 in slot 2 and an empty dict in slot 4.
  const int npositional = fc.num_params - fc.num_kwonly;
  const size_t n = std::min(given, static_cast<size_t>(npositional));
  for (size_t i = 0; i < n; ++i) locals[i] = args.positional[i];
  int slot = fc.num_params;
  if (fc.has_varargs) {
    // Without surplus arguments this is 0, and *args becomes an empty tuple.
    size_t extra = given > n ? given - n : 0;
    locals[slot++] = Tuple::New(t.heap(), args.positional.subspan(n, extra));
  } else if (given > n) {
    return Errorf("%s: got %zu positional arguments, want at most %d", fc.name.c_str(), given,
                  npositional);
  }
  Dict* kwargs = nullptr;
  if (fc.has_kwargs) {
    kwargs = t.heap().New<Dict>();
    locals[slot] = kwargs;
  }
  for (const Kwarg& kw : args.keywords) {
    int j = -1;
    // Interned names match by address, so this pass settles the usual case without reading
    // characters.
    for (int k = 0; k < fc.num_params; ++k) {
      if (fc.param_names[k] == kw.name) {
        j = k;
        break;
      }
    }
    // Compares by text as well, because ExpandArgs passes a key string that is not interned once
    // the intern table is full.
    if (j < 0) {
      std::string_view name = kw.name->view();
      for (int k = 0; k < fc.num_params; ++k) {
        if (fc.param_names[k]->view() == name) {
          j = k;
          break;
        }
      }
    }
    if (j >= 0) {
      // Catches a parameter filled by position and named again, as in f(1, a=2) for def f(a), and
      // a keyword given twice.
      if (!IsUnbound(locals[j])) {
        return Errorf("%s: got multiple values for parameter %s", fc.name.c_str(),
                      fc.local_names[j].c_str());
      }
      locals[j] = kw.value;
      continue;
    }
    if (kwargs == nullptr) {
      return Errorf("%s: unexpected keyword argument \"%.*s\"", fc.name.c_str(),
                    static_cast<int>(kw.name->size()), kw.name->data());
    }
    Result<bool> inserted =
        kwargs->table().Insert(t, Value(const_cast<String*>(kw.name)), kw.value);
    if (!inserted.ok()) return inserted.error();
    // Insert reports false for a key already present, which here means the same extra keyword came
    // twice.
    if (!*inserted) {
      return Errorf("%s: got multiple values for keyword argument \"%.*s\"", fc.name.c_str(),
                    static_cast<int>(kw.name->size()), kw.name->data());
    }
  }
  for (int j = 0; j < fc.num_params; ++j) {
    if (!IsUnbound(locals[j])) continue;
    // An index into the function's tuple of defaults, negative for a required parameter. The value
    // is not copied, so calls that rely on the default share one object.
    int d = fc.param_default[j];
    if (d < 0 || fn->defaults == nullptr) {
      return Errorf("%s: missing argument for %s", fc.name.c_str(), fc.local_names[j].c_str());
    }
    locals[j] = (*fn->defaults)[d];
  }
  // Comes last, when captured parameters have their final argument. From here on the slot holds a
  // Cell instead of the value, and CELL and SETCELL go through it; a captured local that is no
  // parameter gets a cell holding the unbound marker.
  for (int s : fc.cell_slots) {
    Cell* c = t.heap().New<Cell>();
    c->value = locals[s];
    locals[s] = c;
  }
  return Status();
}

// The lowest stack address this OS thread may reach before a call must fail:
// the bottom of its stack plus a safety margin, found once per OS thread.
uintptr_t StackFloor() {
  thread_local uintptr_t floor = 0;
  // Zero means not looked up yet. A failed lookup stores 1, which no real stack address is below,
  // so then the depth limit alone applies.
  if (floor == 0) {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &addr, &size);
      pthread_attr_destroy(&attr);
    }
    // An eighth of the stack but at least 256 KiB: an 8 MiB stack keeps 1 MiB free, a 1 MiB stack
    // keeps 256 KiB. The margin is for C++ code that runs below the last check.
    size_t margin = std::max<size_t>(size / 8, 256 * 1024);
    floor = addr != nullptr ? reinterpret_cast<uintptr_t>(addr) + margin : 1;
  }
  return floor;
}

// Fails when another nested call could overflow the thread's stack or
// exceeds the configured depth.
inline Status CheckDepth(Thread& t) {
  // Builtin frames count as well. With a limit of 1000, a call made while 1000 frames are active
  // fails. The address test relies on a stack that grows downward.
  if (static_cast<int>(t.state().frames.size()) >= t.max_call_depth ||
      reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < StackFloor()) {
    return Errorf("call stack depth exceeded (%zu frames)", t.state().frames.size());
  }
  return Status();
}

Result<Value> CallFunction(Thread& t, Function* fn, Args args) {
  const FuncCode& fc = *fn->code;
  Thread::State& st = t.state();
  if (Status s = CheckDepth(t); !s.ok()) return s.error();
  // Recursion is recognised by code, not by function object, so two closures made from the same
  // def also count as one function calling itself.
  if (!fc.program->dialect.recursion) {
    for (const ActiveFrame& f : st.frames) {
      if (f.code == &fc) return Errorf("function %s called recursively", fc.name.c_str());
    }
  }
  Thread::State::Mark mark;
  // One contiguous block holds the locals with the operand stack right above them. Nested calls
  // may add segments, but the block itself does not move, so locals and sp stay valid.
  Value* locals = st.Push(fc.num_locals + fc.max_stack, &mark);
  st.frames.push_back({&fc, nullptr, 0, locals, locals + fc.num_locals, fn->env, fn->cells});
  // From here each return undoes the frame, so the steps below need no cleanup of their own.
  FrameGuard guard{st, mark, st.iters.size()};
  if (Status s = BindArgs(t, fn, args, locals); !s.ok()) {
    // A call from the host has no script caller to point at: the failure
    // is reported in the function itself, at its definition.
    if (st.frames.size() == 1) {
      // One past the last position, which makes Raise report the place of the definition.
      st.frames.back().pc = static_cast<uint32_t>(fc.positions.size());
      return Raise(t, s.error());
    }
    // Returned without a call stack on purpose: the guard drops this frame, and the calling frame
    // then raises the error at its own call, where the wrong arguments were written.
    return s.error();
  }
  return Execute(t, fc, fn->env, fn->cells, locals);
}

// Expands f(*args, **kwargs) into flat argument lists.
Status ExpandArgs(Thread& t, const Value* base, uint32_t npos, uint32_t nkw, bool star,
                  bool starstar, const std::vector<const String*>* kwnames, std::vector<Value>& pos,
                  std::vector<Kwarg>& kws) {
  // The operand stack holds positional values, keyword values, the * operand and the ** operand,
  // in that order. For f(1, *a, k=2, **d), base is [1, 2, a, d] with npos 1 and nkw 1.
  pos.assign(base, base + npos);
  for (uint32_t i = 0; i < nkw; ++i) kws.push_back({(*kwnames)[i], base[npos + i]});
  const Value* p = base + npos + nkw;
  if (star) {
    Value v = *p++;
    // Refused before Collect so that the message can say string.
    if (v.is_string()) return Errorf("argument after * must be iterable, not string");
    if (Status s = internal::Collect(t, v, pos); !s.ok()) {
      return Errorf("argument after * must be iterable, not %.*s",
                    static_cast<int>(v.TypeName().size()), v.TypeName().data());
    }
  }
  if (starstar) {
    Value v = *p;
    Dict* d = v.as<Dict>();
    // A host mapping is turned into a Dict first, so the loop below deals with one kind of table.
    if (const DictLike* host = d == nullptr ? AsDictLike(v) : nullptr) {
      Result<Dict*> entries = host->ToDict(t);
      if (!entries.ok()) return entries.error();
      d = *entries;
    }
    if (d == nullptr) {
      return Errorf("argument after ** must be a mapping, not %.*s",
                    static_cast<int>(v.TypeName().size()), v.TypeName().data());
    }
    std::string bad;
    d->table().ForEach([&](const HashTable::Entry& e) {
      // The lambda cannot end the walk, so after the first key that is no string the remaining
      // entries are skipped, and the error is made afterwards.
      if (!bad.empty()) return;
      if (!e.key.is_string()) {
        bad = std::string(e.key.TypeName());
        return;
      }
      // Interned while the bounded table has room, so that parameters match
      // by address; past it the key string itself serves (it lives as long
      // as the dict), so a caller's keys cannot grow the table without end.
      const String* name = String::TryIntern(StrView(e.key));
      kws.push_back({name != nullptr ? name : e.key.cast<String>(), e.value});
    });
    if (!bad.empty()) return Errorf("keywords must be strings, not %s", bad.c_str());
    // A name given twice (explicitly and through **) is an error.
    for (size_t i = 0; i < kws.size(); ++i) {
      for (size_t j = i + 1; j < kws.size(); ++j) {
        // The text is compared too, since an uninterned key can equal an interned name at another
        // address.
        if (kws[i].name == kws[j].name || kws[i].name->view() == kws[j].name->view()) {
          return Errorf("got multiple values for keyword argument \"%.*s\"",
                        static_cast<int>(kws[i].name->size()), kws[i].name->data());
        }
      }
    }
  }
  return Status();
}

Result<Value> CallBuiltin(Thread& t, Builtin* b, Args args) {
  Thread::State& st = t.state();
  if (Status s = CheckDepth(t); !s.ok()) return s.error();
  // A frame without code marks native execution: backtraces name the builtin, and TraceRoots
  // refuses to trace past it.
  st.frames.push_back({nullptr, b, 0});
  Result<Value> r = b->fn()(t, *b, args);
  if (!r.ok()) {
    // Raise copies the frames, so it must run before the builtin's own frame is popped, or the
    // backtrace would not name it.
    Error e = Raise(t, r.error());
    st.frames.pop_back();
    return e;
  }
  st.frames.pop_back();
  return r;
}

inline Result<Value> Dispatch(Thread& t, Value fn, Args args) {
  if (fn.is_object() && fn.object() != nullptr) {
    Object* o = fn.object();
    if (o->kind() == ObjKind::Function) return CallFunction(t, static_cast<Function*>(o), args);
    if (o->kind() == ObjKind::Builtin) return CallBuiltin(t, static_cast<Builtin*>(o), args);
    // Other kinds decide for themselves what a call does, or that it fails.
    return o->Call(t, args);
  }
  return Errorf("invalid call of non-function (%.*s)", static_cast<int>(fn.TypeName().size()),
                fn.TypeName().data());
}

// Iteration -----------------------------------------------------------------

// Whether the thread was cancelled or ran past its deadline.
Status CheckInterrupt(Thread& t) {
  // The hook runs first, so a stop or a deadline it sets takes effect in this same check.
  if (t.on_check) t.on_check(t);
  if (t.stop.stop_requested()) return Errorf("execution cancelled");
  if (t.deadline && std::chrono::steady_clock::now() >= *t.deadline) {
    return Errorf("execution exceeded its deadline");
  }
  return {};
}

// Collection ----------------------------------------------------------------

// Visits every value the thread's interpreter state holds: each frame's
// locals and operand stack, its module's globals and its closure cells, and
// the active loop iterators. False when a frame is a builtin's (its C++
// variables are out of sight) or an iterator cannot be traced.
bool TraceRoots(Thread& t, Tracer& tracer) {
  Thread::State& st = t.state();
  // Frames of one module share an environment, so its globals are visited once. Past eight modules
  // an environment is no longer remembered, which costs repeated visits but misses nothing.
  const ModuleEnv* seen[8];
  size_t nseen = 0;
  for (const ActiveFrame& f : st.frames) {
    if (f.code == nullptr || f.locals == nullptr) return false;
    // Slots from sp up are dead. This needs the frame's saved sp to be current, which is why
    // SafePoint and the call instructions store it first.
    for (const Value* v = f.locals; v < f.sp; ++v) tracer.Visit(*v);
    if (f.cells != nullptr) tracer.VisitObject(f.cells);
    if (f.env != nullptr && std::find(seen, seen + nseen, f.env) == seen + nseen) {
      if (nseen < std::size(seen)) seen[nseen++] = f.env;
      const CompiledProgram& prog = *f.env->program;
      const size_t n = prog.global_names.size() + prog.predeclared_names.size();
      for (size_t i = 0; i < n; ++i) tracer.Visit(f.env->globals[i]);
    }
  }
  for (const IterSlot& s : st.iters) {
    if (s.container != nullptr) tracer.VisitObject(s.container);
    if (s.gen != nullptr && !s.gen->Trace(tracer)) return false;
  }
  return true;
}

// A loop's safe point, reached when the heap needs attention: fails when the
// execution ran out of memory, and otherwise collects when one is due and
// possible. `sp` is the top of the current frame's operand stack.
Status SafePoint(Thread& t, size_t frame_index, Value* sp) {
  Heap& h = t.heap();
  // Running out of memory is checked before collecting and ends the execution with an error here,
  // at a loop's back edge.
  if (h.exhausted()) {
    return Errorf("out of memory: execution exceeded its memory budget of %zu bytes",
                  h.budget());
  }
  if (!h.CollectionDue()) return Status();
  Thread::State& st = t.state();
  // More than one native entry means C++ code below has called back into a script. Its local
  // variables may hold values the tracer cannot see, so a collection could free objects still in
  // use.
  if (st.native_entries != 1) {
    h.PostponeCollection();
    return Status();
  }
  // Execute keeps sp in a local variable, so the frame must be told the current top or its
  // operands would be missed.
  st.frames[frame_index].sp = sp;
  h.Collect([&t](Tracer& tracer) { return TraceRoots(t, tracer); });
  return Status();
}

Status PushIter(Thread& t, Value x) {
  Thread::State& st = t.state();
  IterSlot s{};
  if (x.is_object() && x.object() != nullptr) {
    Object* o = x.object();
    switch (o->kind()) {
      case ObjKind::List:
        s.kind = IterSlot::kList;
        s.container = o;
        // Marks the list as being iterated, which keeps it from being changed under the loop;
        // UnwindIters takes the mark off.
        ++static_cast<List*>(o)->iterating();
        st.iters.push_back(std::move(s));
        return Status();
      case ObjKind::Tuple:
        s.kind = IterSlot::kTuple;
        s.container = o;
        // A tuple cannot change size, so its length is taken once; NextIter reads a list's length
        // anew at each step.
        s.n = static_cast<int64_t>(static_cast<Tuple*>(o)->size());
        st.iters.push_back(std::move(s));
        return Status();
      case ObjKind::Range: {
        auto* r = static_cast<Range*>(o);
        // The three numbers are all the loop needs, so the slot keeps no reference to the range
        // object.
        s.kind = IterSlot::kRange;
        s.n = r->len;
        s.start = r->start;
        s.step = r->step;
        st.iters.push_back(std::move(s));
        return Status();
      }
      default:
        break;
    }
  }
  auto it = Iterate(t, x);
  if (!it.ok()) return it.error();
  s.kind = IterSlot::kGeneric;
  // The slot owns the iterator; popping the slot destroys it after UnwindIters has called Done.
  s.gen = std::move(it.value());
  st.iters.push_back(std::move(s));
  return Status();
}

// Stores the next element in *out, or returns false at the end.
inline bool NextIter(IterSlot& s, Value* out) {
  switch (s.kind) {
    case IterSlot::kList: {
      auto& items = static_cast<List*>(s.container)->items();
      if (s.i >= static_cast<int64_t>(items.size())) return false;
      *out = items[s.i++];
      return true;
    }
    case IterSlot::kTuple:
      if (s.i >= s.n) return false;
      *out = (*static_cast<Tuple*>(s.container))[s.i++];
      return true;
    case IterSlot::kRange:
      if (s.i >= s.n) return false;
      // Computed from the index and not by a running sum: range(10, 0, -3) has n 4 and yields 10,
      // 7, 4, 1.
      PutValue(out, Value::Int(s.start + s.i * s.step));
      ++s.i;
      return true;
    case IterSlot::kGeneric:
      return s.gen->Next(out);
  }
  return false;
}

// Goes through UnwindIters so that a single pop releases what the slot holds just as a frame exit
// does.
void PopIter(Thread::State& st) { UnwindIters(st, st.iters.size() - 1); }

Status Unpack(Thread& t, Value x, uint32_t n, Value* out) {
  // A view of the sequence's own storage or of tmp, which is declared outside the branches so that
  // it lives until the copy below.
  std::span<const Value> items;
  std::vector<Value> tmp;
  if (auto* tup = x.as<Tuple>()) {
    items = tup->items();
  } else if (auto* l = x.as<List>()) {
    items = l->items();
  } else {
    if (x.is_string()) return Errorf("got string in sequence assignment");
    if (Status s = internal::Collect(t, x, tmp); !s.ok()) {
      return Errorf("got %.*s in sequence assignment", static_cast<int>(x.TypeName().size()),
                    x.TypeName().data());
    }
    items = tmp;
  }
  // Both length checks come before the first write to out, so a mismatch stores nothing. For a, b
  // = (1, 2) the copy puts 2 in out[0] and 1 in out[1], and popping then yields 1 first.
  if (items.size() > n)
    return Errorf("too many values to unpack (got %zu, want %u)", items.size(), n);
  if (items.size() < n)
    return Errorf("too few values to unpack (got %zu, want %u)", items.size(), n);
  // x[0] ends up on top of the stack.
  for (uint32_t i = 0; i < n; ++i) out[i] = items[n - 1 - i];
  return Status();
}

// The column of a receiver kind in CompiledProgram::methods, or -1.
inline int MethodSlot(ObjKind k) {
  // A switch, which the compiler turns into a table lookup; it must agree
  // with the compiler's columns.
  switch (k) {
    case ObjKind::String:
      return 0;
    case ObjKind::Bytes:
      return 1;
    case ObjKind::List:
      return 2;
    case ObjKind::Dict:
      return 3;
    case ObjKind::Set:
      return 4;
    default:
      return -1;
  }
}
// Ties the hand-written switch to the compiler's numbering: a changed column order stops the build
// instead of picking the wrong method.
static_assert(kMethodColumns == 5);
static_assert(MethodColumn(ObjKind::String) == 0 && MethodColumn(ObjKind::Bytes) == 1 &&
              MethodColumn(ObjKind::List) == 2 && MethodColumn(ObjKind::Dict) == 3 &&
              MethodColumn(ObjKind::Set) == 4);

// The truth of a condition: bools, ints and strings, the usual ones, without
// a call.
inline bool Truth(const Value& c) {
  if (c.is_bool() || c.is_small_int()) return c.int_value() != 0;
  if (c.is_string()) return c.cast<String>()->size() != 0;
  return c.Truth();
}

// Both operands as doubles when one is a float and the other a float or a
// small int, so mixed arithmetic skips the generic path.
inline bool FloatOperands(const Value& x, const Value& y, double* a, double* b) {
  if (x.is_float()) {
    *a = x.float_value();
    if (y.is_float()) {
      *b = y.float_value();
      return true;
    }
    if (y.is_small_int()) {
      *b = static_cast<double>(y.int_value());
      return true;
    }
    return false;
  }
  if (y.is_float() && x.is_small_int()) {
    *a = static_cast<double>(x.int_value());
    *b = y.float_value();
    return true;
  }
  // Two ints also end up here, so overflowing sums and int division go on to the general path.
  return false;
}

inline bool BothSmallInts(const Value& x, const Value& y) {
  return x.is_small_int() && y.is_small_int();
}

// Two floats, neither a NaN: their IEEE comparison is the language's order
// (NaN, equal to every NaN and above +inf, takes the general path).
inline bool BothNumericFloats(const Value& x, const Value& y) {
  return x.is_float() && y.is_float() && !std::isnan(x.float_value()) &&
         !std::isnan(y.float_value());
}

// x += y for a list x: extends it in place. False with *err set on failure.
bool ExtendInPlace(Thread& t, List* l, Value y, Error* err) {
  // Checked before y is looked at, so adding even an empty list to a frozen one fails.
  if (Status s = l->CheckMutable("apply += to"); !s.ok()) {
    *err = s.error();
    return false;
  }
  std::vector<Value> extra;
  if (List* yl = y.as<List>()) {
    // Copied first because y may be the list itself: for x = [1, 2], x += x must append two
    // elements, and walking x while it grows would read moved storage.
    extra.assign(yl->items().begin(), yl->items().end());
  } else if (y.is_string() || !internal::Collect(t, y, extra).ok()) {
    *err = Errorf("unknown binary op: list += %.*s", static_cast<int>(y.TypeName().size()),
                  y.TypeName().data());
    return false;
  }
  for (const Value& v : extra) {
    if (Status s = l->Append(t, v); !s.ok()) {
      *err = s.error();
      return false;
    }
  }
  return true;
}

// Calls the built-in method m on the receiver base[-1] with the npos
// positional arguments at base; stores the result in base[-1]. Methods of
// built-in kinds run no Starlark code, so the call needs no depth check, and
// a frame of its own only to name the method in the backtrace of a failure.
bool CallMethod(Thread& t, const internal::MethodDef* m, Value* base, uint32_t npos, Error* err) {
  // Lives on the C++ stack and avoids a heap object per call; the method gets its receiver through
  // it.
  const Builtin bound(m->name, m->fn, nullptr, base[-1]);
  Result<Value> r = m->fn(t, bound, internal::PositionalArgs(base, npos));
  if (!r.ok()) [[unlikely]] {
    Thread::State& st = t.state();
    // Pushed just while Raise records the stack. The frame points at bound, so it has to be popped
    // before this function returns.
    st.frames.push_back({nullptr, &bound, 0});
    *err = Raise(t, r.error());
    st.frames.pop_back();
    return false;
  }
  PutValue(base - 1, *r);
  return true;
}

// Calls the universal len on sp[-1] and replaces it with the result.
bool CallLen(Thread& t, Value* sp, Error* err) {
  // Looked up once per process; IndexOf registers the built-ins first, so the name is present.
  static const Value len = Universe::At(*Universe::IndexOf("len"));
  Result<Value> r = Dispatch(t, len, internal::PositionalArgs(sp - 1, 1));
  if (!r.ok()) [[unlikely]] {
    *err = r.error();
    return false;
  }
  PutValue(&sp[-1], *r);
  return true;
}

// Calls base[-1] with the npos positional arguments at base; stores the
// result in base[-1].
bool CallPositional(Thread& t, Value* base, uint32_t npos, Error* err) {
  Result<Value> r = Dispatch(t, base[-1], internal::PositionalArgs(base, npos));
  if (!r.ok()) [[unlikely]] {
    *err = r.error();
    return false;
  }
  PutValue(base - 1, *r);
  return true;
}

// Performs a CALL or CALLMETHOD whose callee (or receiver) is base[-1] and
// whose arguments start at base; stores the result in base[-1].
bool CallAt(Thread& t, const CompiledProgram& prog, uint32_t a, uint32_t extra, bool method,
            Value* base, Error* err) {
  const compile::CallOperand op = compile::CallOperand::Unpack(a);
  const uint32_t npos = op.npos, nkw = op.nkw;
  const bool star = op.star, starstar = op.starstar;
  const compile::CallExtra ex =
      method ? compile::CallExtra::UnpackMethod(extra) : compile::CallExtra{extra, 0};
  const uint32_t kwidx = ex.kwidx;
  // The index is stored plus one, so that 0 can mean a call without keyword names.
  const std::vector<const String*>* kwnames =
      kwidx != 0 ? &prog.kwname_lists[kwidx - 1] : nullptr;

  Value fn;
  std::optional<Builtin> bound;  // a method of a built-in type, bound without allocating
  if (method) {
    Value recv = base[-1];
    const internal::MethodDef* m = nullptr;
    if (recv.is_object() && recv.object() != nullptr) {
      int slot = MethodSlot(recv.object()->kind());
      if (slot >= 0) m = prog.methods[ex.name][slot];
    }
    if (m != nullptr) {
      bound.emplace(m->name, m->fn, nullptr, recv);
      // fn refers to the local bound without owning it, so bound is declared outside this block
      // and stays alive through Dispatch.
      fn = Value(&*bound);
    } else {
      // Receivers without a method column, and names the built-in kind does not have, are looked
      // up as ordinary attributes; the latter then fail with the usual attribute error.
      auto attr = GetAttr(t, recv, prog.names[ex.name]->view());
      if (!attr.ok()) {
        *err = attr.error();
        return false;
      }
      fn = attr.value();
    }
  } else {
    fn = base[-1];
  }

  Result<Value> res = Value();
  if (!star && !starstar) {
    // Uninitialised room for a few keyword arguments, filled below.
    union Small {
      // The empty constructor leaves the array unset, so a call without keywords pays nothing for
      // it. Just the first nkw entries are filled and read.
      Small() {}
      Kwarg k[8];
    } small;
    std::vector<Kwarg> big;
    Kwarg* kw = small.k;
    // More than eight keywords move to a vector, which must stay in scope until Dispatch returns.
    if (nkw > 8) {
      big.resize(nkw);
      kw = big.data();
    }
    // Keyword values follow the positional ones on the stack, so name i pairs with base[npos + i].
    for (uint32_t i = 0; i < nkw; ++i) kw[i] = {(*kwnames)[i], base[npos + i]};
    res = Dispatch(t, fn, Args{std::span<const Value>(base, npos), std::span<const Kwarg>(kw, nkw)});
  } else {
    std::vector<Value> pos;
    std::vector<Kwarg> kws;
    Status s = ExpandArgs(t, base, npos, nkw, star, starstar, kwnames, pos, kws);
    if (!s.ok()) {
      *err = s.error();
      return false;
    }
    res = Dispatch(t, fn, Args{pos, kws});
  }
  if (!res.ok()) {
    *err = res.error();
    return false;
  }
  // The result takes the callee's slot; the caller then sets sp to base, which makes it the top of
  // the stack.
  PutValue(base - 1, res.value());
  return true;
}

Result<Value> Execute(Thread& t, const FuncCode& fc, ModuleEnv* env, Tuple* cells, Value* locals) {
  Thread::State& st = t.state();
  // An index and not a reference, because nested calls push onto st.frames and may move its
  // elements.
  const size_t frame_index = st.frames.size() - 1;
  const uint32_t* code = fc.code.data();
  const CompiledProgram& prog = *fc.program;
  const Value* constants = prog.constants.data();
  Value* const stack_base = locals + fc.num_locals;
  Value* sp = stack_base;
  [[maybe_unused]] Value* const stack_limit = stack_base + fc.max_stack;
  const uint32_t* ip = code;  // the next instruction word
  uint32_t word = 0;
  Error err;
  // Decided once on entry, so a run without limits pays one test per loop step. A limit set while
  // this function is running applies to calls entered later.
  const bool counting =
      t.max_steps != 0 || t.deadline || t.stop.stop_possible() || t.on_check != nullptr;

#if defined(__clang__)
// Clang refuses an indirect goto that leaves the scope of a local with a
// destructor, so there every instruction ends in a direct goto to one shared
// dispatch, which also runs those destructors.
#define NEXT() goto dispatch
#else
// Each instruction ends in its own indirect jump, which gives the branch predictor a separate
// history for each one.
#define NEXT()                                           \
  do {                                                   \
    FENRA_DCHECK(sp >= stack_base && sp <= stack_limit); \
    word = *ip++;                                        \
    goto* labels[OpOf(word)];                            \
  } while (0)
#endif
#define ARG() ArgOf(word)
#define FAIL(e) \
  do {          \
    err = (e);  \
    goto fail;  \
  } while (0)
#define CHECK(result)                           \
  do {                                          \
    if (!(result).ok()) FAIL((result).error()); \
  } while (0)
#define PC() static_cast<uint32_t>(ip - code)
// ip already points past the current word, hence the minus one. An instruction that has also read
// its extra word must subtract two.
#define SAVE_PC() (st.frames[frame_index].pc = PC() - 1)
// Used at backward jumps and loop iterations, not at every instruction, so steps measure loop
// work. With max_steps 1000 the 1001st step fails; interrupts are looked at once every 256 steps.
#define STEP()                                                                   \
  do {                                                                           \
    if (counting) {                                                              \
      ++st.steps;                                                                \
      if (t.max_steps != 0 && st.steps > t.max_steps) {                          \
        FAIL(Errorf("execution exceeded its budget of %llu steps",               \
                    static_cast<unsigned long long>(t.max_steps)));              \
      }                                                                          \
      if ((st.steps & 255) == 0) {                                               \
        if (Status s = CheckInterrupt(t); !s.ok()) [[unlikely]] FAIL(s.error()); \
      }                                                                          \
    }                                                                            \
  } while (0)

  // Indexed by opcode number, so the macro's list must be in the order of the Opcode values.
  static void* labels[] = {
#define FENRA_OP_LABEL(name, pops, pushes) &&L_##name,
      FENRA_OPCODES(FENRA_OP_LABEL)
#undef FENRA_OP_LABEL
  };

#if defined(__clang__)
dispatch:
#endif
  // Verified code keeps sp within the frame's max_stack values; checked
  // builds confirm it before every instruction.
  FENRA_DCHECK(sp >= stack_base && sp <= stack_limit);
  word = *ip++;
  goto* labels[OpOf(word)];

L_NOP:
  NEXT();
L_CONST:
  *sp++ = constants[ARG()];
  NEXT();
L_NONE:
  PutValue(sp++, Value::None());
  NEXT();
L_TRUE:
  PutValue(sp++, Value::Bool(true));
  NEXT();
L_FALSE:
  PutValue(sp++, Value::Bool(false));
  NEXT();
// The operand is 24 bits wide: 0xFFFFFF shifted left by 8 is 0xFFFFFF00, or -256 as an int32_t,
// and the arithmetic shift back gives -1.
L_SMALLINT:
  // Sign-extend the 24-bit operand.
  PutValue(sp++, Value::Int(static_cast<int32_t>(ARG() << 8) >> 8));
  NEXT();
L_POP:
  --sp;
  NEXT();
L_DUP:
  *sp = sp[-1];
  ++sp;
  NEXT();
// Turns a, b into a, b, a, b.
L_DUP2:
  sp[0] = sp[-2];
  sp[1] = sp[-1];
  sp += 2;
  NEXT();
L_SWAP:
  std::swap(sp[-1], sp[-2]);
  NEXT();
// Moves the top below the next two: a, b, c becomes c, a, b.
L_ROT3 : {
  Value c = sp[-1];
  sp[-1] = sp[-2];
  sp[-2] = sp[-3];
  sp[-3] = c;
  NEXT();
}
L_LOCAL : {
  const Value& v = locals[ARG()];
  if (IsUnbound(v)) {
    FAIL(Errorf("local variable %s referenced before assignment", fc.local_names[ARG()].c_str()));
  }
  *sp++ = v;
  NEXT();
}
L_SETLOCAL:
  locals[ARG()] = *--sp;
  NEXT();
// The slot holds the Cell that BindArgs or Init put there, which closures share, so an assignment
// on either side is seen by both.
L_CELL : {
  const Value& v = static_cast<Cell*>(locals[ARG()].object())->value;
  if (IsUnbound(v)) {
    FAIL(Errorf("local variable %s referenced before assignment", fc.local_names[ARG()].c_str()));
  }
  *sp++ = v;
  NEXT();
}
L_SETCELL:
  static_cast<Cell*>(locals[ARG()].object())->value = *--sp;
  NEXT();
// Reads the enclosing function's variable as it is now, not as it was when the closure was made;
// it can still be unbound if that function has not assigned it yet.
L_FREE : {
  const Value& v = static_cast<Cell*>((*cells)[ARG()].object())->value;
  if (IsUnbound(v)) FAIL(Errorf("free variable referenced before assignment"));
  *sp++ = v;
  NEXT();
}
// Pushes the cell and not its value, so that an inner function can capture the same variable.
L_FREECELL:
  *sp++ = (*cells)[ARG()];
  NEXT();
L_GLOBAL : {
  const Value& v = env->globals[ARG()];
  if (IsUnbound(v)) {
    FAIL(Errorf("global variable %s referenced before assignment",
                prog.global_names[ARG()].c_str()));
  }
  *sp++ = v;
  NEXT();
}
L_SETGLOBAL:
  env->globals[ARG()] = *--sp;
  NEXT();
// Names the host did not supply are left unbound by Init, so the failure comes when the name is
// used and not at load.
L_PREDECLARED : {
  const Value& v = env->predeclared[ARG()];
  if (IsUnbound(v)) {
    FAIL(Errorf("predeclared name %s has no value", prog.predeclared_names[ARG()].c_str()));
  }
  *sp++ = v;
  NEXT();
}
L_UNIVERSAL:
  *sp++ = Universe::At(static_cast<int>(ARG()));
  NEXT();

// int_expr yields true on overflow. The sum INT64_MAX + 1 thus skips the fast result, is no float
// case either, and reaches internal::Binary, which can produce a larger integer.
#define ARITH(op_label, binop, int_expr)               \
  op_label : {                                         \
    Value y = sp[-1];                                  \
    Value x = sp[-2];                                  \
    if (BothSmallInts(x, y)) {                         \
      int64_t a = x.int_value(), b = y.int_value(), r; \
      if (!(int_expr)) {                               \
        PutValue(&sp[-2], Value::Int(r));              \
        --sp;                                          \
        NEXT();                                        \
      }                                                \
    }                                                  \
    ARITH_FLOAT                                        \
    SAVE_PC();                                         \
    auto res = internal::Binary(t, binop, x, y);       \
    CHECK(res);                                        \
    PutValue(&sp[-2], res.value());                    \
    --sp;                                              \
    NEXT();                                            \
  }

#define FLOAT_CASE(fop)                           \
  {                                               \
    double fa, fb;                                \
    if (FloatOperands(x, y, &fa, &fb)) {          \
      PutValue(&sp[-2], Value::Float(fa fop fb)); \
      --sp;                                       \
      NEXT();                                     \
    }                                             \
  }
// ARITH expands this name at each use, so redefining it between uses selects the float operator.
// It is empty for the bitwise operators, which leaves floats to internal::Binary.
#define ARITH_FLOAT FLOAT_CASE(+)
  ARITH(L_ADD, BinaryOp::Plus, __builtin_add_overflow(a, b, &r))
#undef ARITH_FLOAT
#define ARITH_FLOAT FLOAT_CASE(-)
  ARITH(L_SUB, BinaryOp::Minus, __builtin_sub_overflow(a, b, &r))
#undef ARITH_FLOAT
#define ARITH_FLOAT FLOAT_CASE(*)
  ARITH(L_MUL, BinaryOp::Star, __builtin_mul_overflow(a, b, &r))
#undef ARITH_FLOAT
#define ARITH_FLOAT
  ARITH(L_BITAND, BinaryOp::Amp, (r = a & b, false))
  ARITH(L_BITOR, BinaryOp::Pipe, (r = a | b, false))
  ARITH(L_BITXOR, BinaryOp::Caret, (r = a ^ b, false))
#undef ARITH_FLOAT
#undef FLOAT_CASE
#undef ARITH

#define SLOWBIN(op_label, binop)                           \
  op_label : {                                             \
    SAVE_PC();                                             \
    auto res = internal::Binary(t, binop, sp[-2], sp[-1]); \
    CHECK(res);                                            \
    PutValue(&sp[-2], res.value());                        \
    --sp;                                                  \
    NEXT();                                                \
  }
L_DIV : {
  Value y = sp[-1], x = sp[-2];
  double fa, fb;
  // Division by zero and int by int, such as 7 / 2, go to the general path; a zero divisor must
  // not produce an IEEE infinity here.
  if (FloatOperands(x, y, &fa, &fb) && fb != 0.0) {
    PutValue(&sp[-2], Value::Float(fa / fb));
    --sp;
    NEXT();
  }
  SAVE_PC();
  auto res = internal::Binary(t, BinaryOp::Slash, x, y);
  CHECK(res);
  PutValue(&sp[-2], res.value());
  --sp;
  NEXT();
}
  SLOWBIN(L_SHL, BinaryOp::LtLt)
  SLOWBIN(L_SHR, BinaryOp::GtGt)
#undef SLOWBIN

L_FLOORDIV : {
  Value y = sp[-1], x = sp[-2];
  // C++ division rounds toward zero but the language rounds down: -7 // 2 is -4, not -3. The two
  // agree for these signs, and the test also excludes a zero divisor.
  if (BothSmallInts(x, y) && y.int_value() > 0 && x.int_value() >= 0) {
    PutValue(&sp[-2], Value::Int(x.int_value() / y.int_value()));
    --sp;
    NEXT();
  }
  SAVE_PC();
  auto res = internal::Binary(t, BinaryOp::SlashSlash, x, y);
  CHECK(res);
  PutValue(&sp[-2], res.value());
  --sp;
  NEXT();
}
L_MOD : {
  Value y = sp[-1], x = sp[-2];
  // For the same reason as in FLOORDIV: -7 % 3 is 2 in the language, while C++ gives -1.
  if (BothSmallInts(x, y) && y.int_value() > 0 && x.int_value() >= 0) {
    PutValue(&sp[-2], Value::Int(x.int_value() % y.int_value()));
    --sp;
    NEXT();
  }
  SAVE_PC();
  // On a string % is formatting, with y as the arguments.
  Result<Value> res = x.is_string() ? internal::Interpolate(t, StrView(x), y)
                                    : internal::Binary(t, BinaryOp::Percent, x, y);
  CHECK(res);
  PutValue(&sp[-2], res.value());
  --sp;
  NEXT();
}
L_INPLACE_ADD : {
  Value y = sp[-1], x = sp[-2];
  if (BothSmallInts(x, y)) {
    int64_t r;
    if (!__builtin_add_overflow(x.int_value(), y.int_value(), &r)) {
      PutValue(&sp[-2], Value::Int(r));
      --sp;
      NEXT();
    }
  }
  {
    double fa, fb;
    if (FloatOperands(x, y, &fa, &fb)) {
      PutValue(&sp[-2], Value::Float(fa + fb));
      --sp;
      NEXT();
    }
  }
  SAVE_PC();
  // The list is changed in place, so other references to it see the new elements. It already sits
  // in the result slot, so just y is popped.
  if (List* l = x.as<List>()) {
    if (!ExtendInPlace(t, l, y, &err)) goto fail;
    --sp;
    NEXT();
  }
  auto res = internal::Binary(t, BinaryOp::Plus, x, y);
  CHECK(res);
  PutValue(&sp[-2], res.value());
  --sp;
  NEXT();
}

// Mixed int and float operands take the general path, because converting a large int to double
// could round it and make unequal numbers look equal.
#define COMPARE(op_label, cmpop, cop)                                      \
  op_label : {                                                             \
    Value y = sp[-1], x = sp[-2];                                          \
    if (BothSmallInts(x, y)) {                                             \
      PutValue(&sp[-2], Value::Bool(x.int_value() cop y.int_value()));     \
      --sp;                                                                \
      NEXT();                                                              \
    }                                                                      \
    if (BothNumericFloats(x, y)) {                                         \
      PutValue(&sp[-2], Value::Bool(x.float_value() cop y.float_value())); \
      --sp;                                                                \
      NEXT();                                                              \
    }                                                                      \
    SAVE_PC();                                                             \
    auto res = Compare(t, cmpop, x, y);                                    \
    CHECK(res);                                                            \
    PutValue(&sp[-2], Value::Bool(res.value()));                           \
    --sp;                                                                  \
    NEXT();                                                                \
  }
  COMPARE(L_EQ, CompareOp::Eq, ==)
  COMPARE(L_NE, CompareOp::Ne, !=)
  COMPARE(L_LT, CompareOp::Lt, <)
  COMPARE(L_LE, CompareOp::Le, <=)
  COMPARE(L_GT, CompareOp::Gt, >)
  COMPARE(L_GE, CompareOp::Ge, >=)
#undef COMPARE

L_IN:
// Both opcodes share this code; the instruction word still tells whether to invert the answer.
L_NOTIN : {
  SAVE_PC();
  auto res = internal::In(t, sp[-2], sp[-1]);
  CHECK(res);
  bool in = res.value();
  PutValue(&sp[-2], Value::Bool(OpOf(word) == compile::OP_IN ? in : !in));
  --sp;
  NEXT();
}
L_UPLUS:
L_UMINUS:
L_INVERT : {
  Value x = sp[-1];
  Opcode op = OpOf(word);
  // The negation of INT64_MIN does not fit in 64 bits, so it is left to the general path.
  if (x.is_small_int() && op == compile::OP_UMINUS && x.int_value() != INT64_MIN) {
    PutValue(&sp[-1], Value::Int(-x.int_value()));
    NEXT();
  }
  SAVE_PC();
  auto res = internal::Unary(t,
                             op == compile::OP_UPLUS    ? '+'
                             : op == compile::OP_UMINUS ? '-'
                                                        : '~',
                             x);
  CHECK(res);
  PutValue(&sp[-1], res.value());
  NEXT();
}
L_NOT:
  PutValue(&sp[-1], Value::Bool(!sp[-1].Truth()));
  NEXT();
L_JMP:
  // PC() is the next instruction, so a target up to it is a jump back. A while-style loop must
  // take one, which makes this the place for limits and collection; forward jumps skip the cost.
  if (ARG() <= PC()) {
    if (counting) STEP();
    if (t.heap().needs_attention()) [[unlikely]] {
      SAVE_PC();
      if (Status s = SafePoint(t, frame_index, sp); !s.ok()) FAIL(s.error());
    }
  }
  ip = code + ARG();
  NEXT();
L_JMPF : {
  Value c = *--sp;
  if (!Truth(c)) ip = code + ARG();
  NEXT();
}
L_JMPT : {
  Value c = *--sp;
  if (Truth(c)) ip = code + ARG();
  NEXT();
}
// Keeps the value when it jumps, since x and y yields x itself if x is false; otherwise x is
// dropped and y is evaluated. JMPT_OR_POP does the same for or.
L_JMPF_OR_POP:
  if (!sp[-1].Truth()) {
    ip = code + ARG();
  } else {
    --sp;
  }
  NEXT();
L_JMPT_OR_POP:
  if (sp[-1].Truth()) {
    ip = code + ARG();
  } else {
    --sp;
  }
  NEXT();
L_ITERPUSH : {
  SAVE_PC();
  Status s = PushIter(t, *--sp);
  if (!s.ok()) FAIL(s.error());
  NEXT();
}
L_ITERJMP : {
  if (counting) STEP();
  // Comes before the next element is fetched, so that sp covers every live operand if a collection
  // runs.
  if (t.heap().needs_attention()) [[unlikely]] {
    SAVE_PC();
    if (Status s = SafePoint(t, frame_index, sp); !s.ok()) FAIL(s.error());
  }
  // Writes the element just above the stack top; sp moves only if there was one.
  if (NextIter(st.iters.back(), sp)) {
    ++sp;
  } else {
    // An exhausted loop releases its own iterator here, so ITERPOP must not follow on this path;
    // it serves for leaving a loop early.
    PopIter(st);
    ip = code + ARG();
  }
  NEXT();
}
L_ITERPOP:
  PopIter(st);
  NEXT();
L_MAKELIST : {
  uint32_t n = ARG();
  List* l = t.heap().New<List>(t.heap());
  if (n > 0) {
    // The elements lie in evaluation order from sp - n up, so a plain copy keeps the order of the
    // literal.
    l->items().assign(sp - n, sp);
    sp -= n;
  }
  PutValue(sp++, Value(l));
  NEXT();
}
L_MAKETUPLE : {
  uint32_t n = ARG();
  Tuple* tup = Tuple::New(t.heap(), std::span<const Value>(sp - n, n));
  sp -= n;
  PutValue(sp++, Value(tup));
  NEXT();
}
L_MAKEDICT:
  PutValue(sp++, Value(t.heap().New<Dict>()));
  NEXT();
L_MAKEDICTK : {
  SAVE_PC();
  const uint32_t n = ARG();
  // The following word gives the index of the first key in the constants; the n keys stand in a
  // row there, matching the n values on the stack. FillDistinct requires that no key occurs twice.
  const Value* keys = constants + *ip++;
  Dict* d = t.heap().New<Dict>();
  Status s = d->table().FillDistinct(t, keys, sp - n, n);
  if (!s.ok()) FAIL(s.error());
  sp -= n;
  PutValue(sp++, Value(d));
  NEXT();
}
L_SETDICTUNIQ:
L_SETDICT : {
  SAVE_PC();
  // The dict stays below the key and value and is not popped, ready for the next entry.
  Dict* d = sp[-3].cast<Dict>();
  if (OpOf(word) == compile::OP_SETDICTUNIQ) {
    // Insert does not overwrite, so a repeated key is an error; SETDICT replaces the earlier value
    // instead.
    Result<bool> inserted = d->table().Insert(t, sp[-2], sp[-1]);
    CHECK(inserted);
    if (!*inserted) FAIL(Errorf("duplicate key: %s", sp[-2].Repr().c_str()));
  } else {
    Status s = d->table().Put(t, sp[-2], sp[-1]);
    if (!s.ok()) FAIL(s.error());
  }
  sp -= 2;
  NEXT();
}
L_APPEND : {
  List* l = sp[-2].cast<List>();
  Status s = l->Append(t, sp[-1]);
  if (!s.ok()) FAIL(s.error());
  --sp;
  NEXT();
}
L_INDEX : {
  Value k = sp[-1], x = sp[-2];
  if (x.is_object()) {
    // In range list and tuple elements, and dict entries under string keys,
    // are read here; misses and errors take the general path.
    const Object* o = x.object();
    if (k.is_small_int()) {
      const Value* items = nullptr;
      int64_t n = 0;
      if (o->kind() == ObjKind::List) {
        const auto& v = static_cast<const List*>(o)->items();
        items = v.data();
        n = static_cast<int64_t>(v.size());
      } else if (o->kind() == ObjKind::Tuple) {
        items = static_cast<const Tuple*>(o)->data();
        n = static_cast<int64_t>(static_cast<const Tuple*>(o)->size());
      }
      int64_t i = k.int_value();
      // In a list of three, -1 becomes 2 and is read here, while -4 becomes -1 and goes to the
      // general path for its error. For other kinds n stays 0, so no index passes the range test.
      if (i < 0) i += n;
      if (i >= 0 && i < n) {
        sp[-2] = items[i];
        --sp;
        NEXT();
      }
    } else if (o->kind() == ObjKind::Dict && k.is_string()) {
      // A null entry means the key is absent, and GetIndex below then reports it.
      if (const HashTable::Entry* e =
              static_cast<const Dict*>(o)->table().FindString(k.cast<String>())) {
        sp[-2] = e->value;
        --sp;
        NEXT();
      }
    }
  }
  SAVE_PC();
  auto res = internal::GetIndex(t, x, k);
  CHECK(res);
  PutValue(&sp[-2], res.value());
  --sp;
  NEXT();
}
L_SETINDEX : {
  {
    // x[k] = v for an in-range list element and for a dict under a string
    // key, when the container may change; everything else (errors included)
    // takes the general path.
    Value x = sp[-2], k = sp[-1];
    if (x.is_object()) {
      Object* o = x.object();
      if (o->kind() == ObjKind::List && k.is_small_int()) {
        auto* l = static_cast<List*>(o);
        int64_t n = static_cast<int64_t>(l->items().size()), i = k.int_value();
        if (i < 0) i += n;
        // Frozen lists and lists under iteration are left to SetIndex, so the rules about changing
        // them need not be repeated here.
        if (i >= 0 && i < n && !l->frozen() && l->iterating() == 0) {
          l->items()[i] = sp[-3];
          sp -= 3;
          NEXT();
        }
      } else if (o->kind() == ObjKind::Dict && k.is_string()) {
        auto* d = static_cast<Dict*>(o);
        if (!d->frozen() && d->iterating() == 0) {
          // Put can fail, unlike the list store above, so the position must be known first.
          SAVE_PC();
          Status s = d->table().Put(t, k, sp[-3]);
          if (!s.ok()) FAIL(s.error());
          sp -= 3;
          NEXT();
        }
      }
    }
  }
  SAVE_PC();
  Status s = internal::SetIndex(t, sp[-2], sp[-1], sp[-3]);
  if (!s.ok()) FAIL(s.error());
  sp -= 3;
  NEXT();
}
L_SLICE : {
  SAVE_PC();
  // Takes the sequence and its three slice operands; the result replaces the sequence, so three
  // slots are freed.
  auto res = internal::SliceOf(t, sp[-4], sp[-3], sp[-2], sp[-1]);
  CHECK(res);
  PutValue(&sp[-4], res.value());
  sp -= 3;
  NEXT();
}
L_ATTR : {
  SAVE_PC();
  auto res = GetAttr(t, sp[-1], prog.names[ARG()]->view());
  CHECK(res);
  PutValue(&sp[-1], res.value());
  NEXT();
}
L_SETFIELD : {
  SAVE_PC();
  Value x = sp[-1];
  std::string_view name = prog.names[ARG()]->view();
  // The object is on top and the new value below it.
  Status s =
      x.is_object()
          ? x.object()->SetAttr(t, name, sp[-2])
          : Status(Errorf("can't assign to .%.*s field of %.*s", static_cast<int>(name.size()),
                          name.data(), static_cast<int>(x.TypeName().size()), x.TypeName().data()));
  if (!s.ok()) FAIL(s.error());
  sp -= 2;
  NEXT();
}
L_UNPACK : {
  SAVE_PC();
  uint32_t n = ARG();
  // Copied out before Unpack writes, since the first element goes into the very slot x came from.
  Value x = *--sp;
  Status s = Unpack(t, x, n, sp);
  if (!s.ok()) FAIL(s.error());
  sp += n;
  NEXT();
}
L_CALLMETHOD : {
  // The common method call, x.m(positional args...) on a built-in kind whose
  // method m the compiler resolved, goes straight to the method.
  const uint32_t a = ARG();
  if (compile::CallOperand::PositionalOnly(a)) {
    // In a call with positional arguments only, the operand is simply their number; the receiver
    // lies just below the first one.
    Value* base = sp - a;
    const Value recv = base[-1];
    if (recv.is_object()) {
      const int slot = MethodSlot(recv.object()->kind());
      if (slot >= 0) {
        // Looks at the extra word without consuming it, so that the shared call code can still
        // read it if no method is found.
        const compile::CallExtra ex = compile::CallExtra::UnpackMethod(*ip);
        if (const internal::MethodDef* m = prog.methods[ex.name][slot]) {
          ++ip;
          // Both words have been read by now, so two is subtracted to name the call itself. The
          // backtrace of a failing method reads this.
          st.frames[frame_index].pc = PC() - 2;
          st.frames[frame_index].sp = sp;
          if (!CallMethod(t, m, base, a, &err)) goto fail;
          sp = base;
          NEXT();
        }
      }
    }
  }
  goto call;
}
L_LEN : {
  Value x = sp[-1];
  if (x.is_object() && x.object() != nullptr) {
    const Object* o = x.object();
    // Stays -1 for kinds not handled here, so that an empty container, with length 0, is still
    // answered by the fast path.
    int64_t n = -1;
    switch (o->kind()) {
      case ObjKind::String:
        n = static_cast<int64_t>(static_cast<const String*>(o)->size());
        break;
      case ObjKind::List:
        n = static_cast<int64_t>(static_cast<const List*>(o)->items().size());
        break;
      case ObjKind::Tuple:
        n = static_cast<int64_t>(static_cast<const Tuple*>(o)->size());
        break;
      case ObjKind::Dict:
        n = static_cast<int64_t>(static_cast<const Dict*>(o)->table().size());
        break;
      default:
        break;
    }
    if (n >= 0) {
      PutValue(&sp[-1], Value::Int(n));
      NEXT();
    }
  }
  // Any other value: the builtin itself answers, or fails as a call of it would.
  SAVE_PC();
  // Saved because the builtin may run other code that inspects this frame, and its operands end at
  // sp.
  st.frames[frame_index].sp = sp;
  if (!CallLen(t, sp, &err)) goto fail;
  NEXT();
}
L_CALL : {
  // A call with positional arguments only needs no argument lists of its own.
  const uint32_t a = ARG();
  if (compile::CallOperand::PositionalOnly(a)) {
    Value* base = sp - a;
    ++ip;
    st.frames[frame_index].pc = PC() - 2;
    st.frames[frame_index].sp = sp;
    if (!CallPositional(t, base, a, &err)) goto fail;
    sp = base;
    NEXT();
  }
  goto call;
}
call : {
  // The call runs in a helper so that its non-trivial locals are destroyed
  // before dispatching the next instruction (computed gotos skip destructors).
  const uint32_t a = ARG();
  const uint32_t extra = *ip++;
  st.frames[frame_index].pc = PC() - 2;  // the call itself, not its extra word
  st.frames[frame_index].sp = sp;
  // Counts the operands above the callee: the low byte is the positional number, the next byte the
  // keywords, then one bit each for * and **. For f(1, 2, k=3, **d) that is 2 + 1 + 0 + 1 = 4.
  const uint32_t consumed = (a & 0xFF) + ((a >> 8) & 0xFF) + ((a >> 16) & 1) + ((a >> 17) & 1);
  Value* base = sp - consumed;
  if (!CallAt(t, prog, a, extra, OpOf(word) == compile::OP_CALLMETHOD, base, &err)) goto fail;
  sp = base;
  NEXT();
}
L_MAKEFUNC : {
  // The tuple of captured cells is on top and the tuple of defaults below it, with None in place
  // of either when there are none.
  Value cellv = sp[-1], defv = sp[-2];
  sp -= 2;
  const FuncCode* code_of = prog.funcs[ARG()].get();
  // The new function shares this module's environment, so it sees later changes to the globals.
  auto* f = t.heap().New<Function>(code_of, env, defv.is_none() ? nullptr : defv.cast<Tuple>(),
                                   cellv.is_none() ? nullptr : cellv.cast<Tuple>());
  PutValue(sp++, Value(f));
  NEXT();
}
L_LOAD : {
  SAVE_PC();
  // Printing through data() relies on the NUL that ends each String.
  FAIL(Errorf("cannot load %s: no module loader", StrView(constants[ARG()]).data()));
}
L_RETURN:
  // Loops may still be open here; the caller's FrameGuard releases their iterators and the frame's
  // slots.
  return *--sp;

fail:
  // Set again because some instructions, LOCAL among them, can fail without having saved their
  // position.
  st.frames[frame_index].pc = PC() - 1;
  return Raise(t, err);

#undef NEXT
#undef ARG
#undef FAIL
#undef CHECK
#undef SAVE_PC
#undef PC
#undef STEP
}

}  // namespace

// Counts entries from C++ for SafePoint: with a single one, no native code stands between script
// frames through Function::Call, and collection is possible.
NativeEntry::NativeEntry(Thread& t) : st(t.state()) { ++st.native_entries; }
NativeEntry::~NativeEntry() { --st.native_entries; }

}  // namespace vm

Result<Value> Function::Call(Thread& t, Args args) {
  // Calls from one script function to another go straight to CallFunction through Dispatch and do
  // not count, so deep script recursion does not block collection.
  vm::NativeEntry entry(t);
  return vm::CallFunction(t, this, args);
}

Result<bool> In(Thread& t, Value x, Value y) { return internal::In(t, x, y); }

std::string CallerPosition(Thread& t) {
  const auto& frames = t.state().frames;
  // Searches from the innermost frame outward and skips builtins, so a builtin asking for its
  // caller gets the script line that called it. Without a script frame the result is empty.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it->code == nullptr) continue;
    syntax::Pos pos =
        it->pc < it->code->positions.size() ? it->code->positions[it->pc] : it->code->pos;
    return syntax::FormatPos(it->code->program->filename, pos);
  }
  return "";
}

// Programs --------------------------------------------------------------------

std::optional<Value> Globals::Get(std::string_view name) const {
  for (size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) {
      // A global that the module names but has not assigned counts as absent.
      if (IsUnbound(values_[i])) return std::nullopt;
      return values_[i];
    }
  }
  return std::nullopt;
}

void Globals::Freeze() {
  for (size_t i = 0; i < names_->size(); ++i) {
    if (!IsUnbound(values_[i])) starlark::Freeze(values_[i]);
  }
}

Program::~Program() = default;

const std::string& Program::filename() const { return impl_->filename; }
bool Program::HasLoad() const { return impl_->has_load; }
const std::vector<TopLevelStmt>& Program::TopLevel() const { return impl_->toplevel_stmts; }

Program::InitResult Program::Init(Thread& t, const Predeclared& predeclared) const {
  const CompiledProgram& prog = *impl_;
  Heap& h = t.heap();
  // The environment comes from the thread's heap, and the returned Globals points into it and into
  // the program's name list. Both the heap's contents and the program must therefore outlive the
  // result.
  auto* env = static_cast<ModuleEnv*>(h.Allocate(sizeof(ModuleEnv)));
  env->program = &prog;
  size_t ng = prog.global_names.size(), np = prog.predeclared_names.size();
  // Globals first, predeclared values right behind them; Function::Trace and TraceRoots rely on
  // this order. The spare slot keeps the size above zero for a module with no names.
  env->globals = static_cast<Value*>(h.Allocate(sizeof(Value) * (ng + np + 1)));
  env->predeclared = env->globals + ng;
  for (size_t i = 0; i < ng; ++i) env->globals[i] = Unbound();
  for (size_t i = 0; i < np; ++i) {
    env->predeclared[i] = Unbound();
    for (const auto& [name, v] : predeclared) {
      // The first entry with a matching name wins; a name without one keeps the unbound marker and
      // fails when it is read.
      if (name == prog.predeclared_names[i]) {
        env->predeclared[i] = v;
        break;
      }
    }
  }
  InitResult out;
  // Made before the module runs, so the globals assigned up to a failure can be read even when
  // out.error is set.
  out.globals = std::make_unique<Globals>(&prog.global_names, env->globals);

  // The program's first function is the module's top-level code.
  const FuncCode& top = *prog.funcs[0];
  Thread::State& st = t.state();
  vm::NativeEntry entry(t);
  Thread::State::Mark mark;
  Value* locals = st.Push(top.num_locals + top.max_stack, &mark);
  // No cells are passed, since top-level code has no enclosing function to capture from.
  st.frames.push_back({&top, nullptr, 0, locals, locals + top.num_locals, env, nullptr});
  {
    // Scoped to this block so that the frame and its iterators are gone before the result is
    // returned.
    vm::FrameGuard guard{st, mark, st.iters.size()};
    for (int i = 0; i < top.num_locals; ++i) locals[i] = Unbound();
    // Captured top-level locals need their cells before the code runs, because CELL and SETCELL
    // expect one in the slot; BindArgs does the same for ordinary calls.
    for (int s : top.cell_slots) locals[s] = h.New<Cell>();
    auto r = vm::Execute(t, top, env, nullptr, locals);
    if (!r.ok()) out.error = r.error();
  }
  return out;
}

}  // namespace fenra::starlark
