// The evaluator: functions, closures' cells, per-thread machine state.
#pragma once

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "starlark/compile/bytecode.h"
#include "starlark/starlark.h"

namespace fenra::starlark {

// The marker held by unbound variables: an object value with a null pointer.
inline Value Unbound() { return Value(static_cast<Object*>(nullptr)); }
inline bool IsUnbound(const Value& v) { return v.is_object() && v.object() == nullptr; }

// The variables of one initialised module, shared by its functions.
struct ModuleEnv {
  const CompiledProgram* program;
  Value* globals;
  Value* predeclared;
};

// A function defined in Starlark: code plus the values captured when the
// def or lambda ran.
class Function final : public Object {
 public:
  static constexpr ObjKind kKind = ObjKind::Function;
  static constexpr bool kFinalize = false;
  Function(const compile::FuncCode* code, ModuleEnv* env, Tuple* defaults, Tuple* cells)
      : Object(ObjKind::Function), code(code), env(env), defaults(defaults), cells(cells) {}
  const compile::FuncCode* code;
  ModuleEnv* env;
  Tuple* defaults;  // values of optional parameters, or null
  Tuple* cells;     // captured cells, or null

  std::string_view TypeName() const override { return "function"; }
  void Repr(Printer& p) const override;
  Result<uint64_t> Hash(Thread&) const override;
  Result<Value> Call(Thread& t, Args args) override;
  void Freeze() override;
  bool Trace(Tracer& tracer) const override;
};

// A variable shared between a function and the closures that capture it.
class Cell final : public Object {
 public:
  static constexpr ObjKind kKind = ObjKind::Cell;
  static constexpr bool kFinalize = false;
  Cell() : Object(ObjKind::Cell), value(Unbound()) {}
  Value value;
  std::string_view TypeName() const override { return "cell"; }
  void Freeze() override;
  bool Trace(Tracer& tracer) const override;
};

// A frame of the call stack, kept for backtraces, the recursion check and
// the collector, which finds a Starlark frame's live values in
// [locals, sp) and through env and cells.
struct ActiveFrame {
  const compile::FuncCode* code = nullptr;  // null for a builtin
  const Builtin* builtin = nullptr;
  uint32_t pc = 0;  // the instruction being executed
  Value* locals = nullptr;
  // The top of the operand stack, saved when the frame calls a function
  // (and passed by the innermost frame when it collects).
  Value* sp = nullptr;
  ModuleEnv* env = nullptr;
  Tuple* cells = nullptr;
};

// An active for-loop iterator. Lists, tuples and ranges iterate without an
// allocation; other iterables through Iterator.
struct IterSlot {
  enum Kind : uint8_t { kList, kTuple, kRange, kGeneric } kind;
  Object* container = nullptr;
  int64_t i = 0;
  int64_t n = 0;
  int64_t start = 0;
  int64_t step = 0;
  std::unique_ptr<Iterator> gen;
};

// The call stack: a plain growable array whose push and pop stay inline on
// the call path.
class FrameStack {
 public:
  FrameStack() : data_(new ActiveFrame[64]), cap_(64) {}
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push_back(const ActiveFrame& f) {
    if (size_ == cap_) [[unlikely]] Grow();
    data_[size_++] = f;
  }
  void pop_back() { --size_; }
  ActiveFrame& back() { return data_[size_ - 1]; }
  ActiveFrame& operator[](size_t i) { return data_[i]; }
  const ActiveFrame& operator[](size_t i) const { return data_[i]; }
  const ActiveFrame* begin() const { return data_.get(); }
  const ActiveFrame* end() const { return data_.get() + size_; }
  std::reverse_iterator<const ActiveFrame*> rbegin() const {
    return std::reverse_iterator<const ActiveFrame*>(end());
  }
  std::reverse_iterator<const ActiveFrame*> rend() const {
    return std::reverse_iterator<const ActiveFrame*>(begin());
  }

 private:
  void Grow() {
    std::unique_ptr<ActiveFrame[]> bigger(new ActiveFrame[cap_ * 2]);
    std::copy(data_.get(), data_.get() + size_, bigger.get());
    data_ = std::move(bigger);
    cap_ *= 2;
  }
  std::unique_ptr<ActiveFrame[]> data_;
  size_t size_ = 0;
  size_t cap_;
};

struct Thread::State {
  FrameStack frames;
  std::vector<IterSlot> iters;
  uint64_t steps = 0;
  // Calls from native code into Starlark now in progress (the embedder's
  // own call is the first). A builtin that calls back holds values in its
  // C++ variables, where the collector cannot see them, so collections run
  // only while this is 1.
  int native_entries = 0;

  // The value stack: segments handed out to frames in LIFO order.
  struct Segment {
    std::unique_ptr<Value[]> mem;
    size_t cap = 0;
    size_t used = 0;
  };
  std::vector<Segment> segments;
  size_t current = 0;

  struct Mark {
    size_t segment;
    size_t used;
  };
  // Reserves n values; returns the block and a mark to release it with.
  Value* Push(size_t n, Mark* mark);
  void Pop(const Mark& mark) {
    current = mark.segment;
    segments[current].used = mark.used;
  }
};

namespace vm {
// Counts a call from native code into Starlark for as long as it lives.
struct NativeEntry {
  explicit NativeEntry(Thread& t);
  ~NativeEntry();
  NativeEntry(const NativeEntry&) = delete;
  NativeEntry& operator=(const NativeEntry&) = delete;
  Thread::State& st;
};
}  // namespace vm

}  // namespace fenra::starlark
