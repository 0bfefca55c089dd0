// fenra's embeddable Starlark interpreter: the public interface.
//
// A host compiles source text into a Program (immutable, shareable between
// threads), makes a Thread per execution, initialises the program in it and
// calls its functions. Every value made during an execution lives in the
// thread's heap and is released at once when the thread is destroyed, so an
// execution cannot leak, cycles included. A thread may also collect garbage
// during a long execution (Thread::EnableCollection). Values made at compile or load time
// live in longer-lived heaps and are frozen, so threads share them read-only.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace fenra::starlark {

using base::Error;
using base::Result;
using base::Status;

class Object;
class String;
class Thread;
class Heap;
class Tracer;

// The kinds of heap objects the interpreter knows itself; host-defined types
// are Other.
enum class ObjKind : uint8_t {
  String, Bytes, BigInt, List, Tuple, Dict, Set, Range, Function, Builtin, Module, Cell, Other,
};

// A Starlark value: 16 bytes, passed by value. None, bools, 64-bit integers
// and floats are held inline; everything else points to a heap object.
class Value {
 public:
  enum class Tag : uint8_t { None, Bool, Int, Float, Object };

  constexpr Value() : tag_(Tag::None), i_(0) {}
  Value(Object* o) : tag_(Tag::Object), o_(o) {}  // NOLINT: objects convert implicitly
  static constexpr Value None() { return Value(); }
  static constexpr Value Bool(bool b) { return Value(Tag::Bool, b ? 1 : 0); }
  static constexpr Value Int(int64_t i) { return Value(Tag::Int, i); }
  static Value Float(double d) {
    Value v(Tag::Float, 0);
    v.f_ = d;
    return v;
  }

  Tag tag() const { return tag_; }
  bool is_none() const { return tag_ == Tag::None; }
  bool is_bool() const { return tag_ == Tag::Bool; }
  bool is_small_int() const { return tag_ == Tag::Int; }  // an int held inline
  bool is_float() const { return tag_ == Tag::Float; }
  bool is_object() const { return tag_ == Tag::Object; }
  bool is_int() const;  // any int, small or big
  bool is(ObjKind k) const;
  bool is_string() const { return is(ObjKind::String); }

  bool bool_value() const { return i_ != 0; }
  int64_t int_value() const { return i_; }
  double float_value() const { return f_; }
  Object* object() const { return o_; }

  // The object as T when it is one (T::kKind must match), else null.
  template <typename T>
  T* as() const {
    return is(T::kKind) ? static_cast<T*>(o_) : nullptr;
  }
  // The object as T, unchecked.
  template <typename T>
  T* cast() const {
    return static_cast<T*>(o_);
  }

  // Identity of inline bits and pointer; not Starlark equality.
  bool Identical(const Value& o) const { return tag_ == o.tag_ && i_ == o.i_; }

  // Universal operations.
  std::string_view TypeName() const;
  bool Truth() const;
  std::string Repr() const;
  std::string Str() const;  // strings unquoted, everything else as repr

 private:
  constexpr Value(Tag t, int64_t i) : tag_(t), i_(i) {}
  Tag tag_;
  union {
    int64_t i_;
    double f_;
    Object* o_;
  };
};
static_assert(sizeof(Value) == 16);

// A keyword argument: an interned name and a value.
struct Kwarg {
  const String* name;
  Value value;
};

// The arguments of a call, borrowed from the caller.
struct Args {
  std::span<const Value> positional;
  std::span<const Kwarg> keywords;
};

// Accumulates the text forms of values, guarding against cycles.
class Printer {
 public:
  std::string out;
  // Appends repr(v) (str(v) when `str` is set and v is a string).
  void Print(const Value& v, bool str = false);
  // Cycle guard for containers: returns false when `o` is already being printed.
  bool Enter(const Object* o);
  void Leave() {
    if (--depth_ >= kInline) more_.pop_back();
  }

 private:
  // The containers being printed: the first few in place, deeper ones in more_.
  static constexpr size_t kInline = 8;
  const Object* inline_[kInline];
  size_t depth_ = 0;
  std::vector<const Object*> more_;
};

// Iteration over an iterable value.
class Iterator {
 public:
  virtual ~Iterator() = default;
  // Stores the next element and returns true, or returns false at the end.
  virtual bool Next(Value* out) = 0;
  // Called when iteration ends, so the container accepts mutation again.
  virtual void Done() {}
  // Visits every value the iterator holds and returns true; the default
  // returns false, which makes a collection that meets the iterator give up.
  virtual bool Trace(Tracer& tracer) const;
};

// Comparison operators passed to Object::Compare.
enum class CompareOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

// Binary operators a host type may implement through Object::Binary.
enum class BinaryOp : uint8_t {
  Plus, Minus, Star, Slash, SlashSlash, Percent, Amp, Pipe, Caret, LtLt, GtGt, In,
};

// The base of every heap value. Built-in kinds override what they support;
// host types derive with ObjKind::Other and override TypeName and the rest.
class Object {
 public:
  explicit Object(ObjKind k) : kind_(k) {}
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;

  ObjKind kind() const { return kind_; }
  bool frozen() const { return frozen_; }

  // Type name as `type()` reports it.
  virtual std::string_view TypeName() const = 0;
  // Appends the value's repr (and str, which defaults to repr).
  virtual void Repr(Printer& p) const;
  virtual void Str(Printer& p) const { Repr(p); }
  virtual bool Truth() const { return true; }
  // Hash for dict keys and set elements; the default fails as unhashable.
  virtual Result<uint64_t> Hash(Thread& t) const;
  // Equality with another object of the same type (the caller checks types
  // and identity first). The default is identity, so it returns false here.
  virtual Result<bool> Equal(Thread& t, const Object& other, int depth) const;
  // Ordered comparison with another object of the same type: <0, 0, >0. The
  // default fails as not ordered.
  virtual Result<int> Compare(Thread& t, const Object& other, int depth) const;
  // An attribute or method; an empty result (not an error) means "no such
  // attribute", which the caller reports.
  virtual Result<std::optional<Value>> Attr(Thread& t, std::string_view name) const;
  // Names of attributes, for dir() and error hints.
  virtual void AttrNames(std::vector<std::string>& out) const;
  // Assigns x.name = v; the default fails.
  virtual Status SetAttr(Thread& t, std::string_view name, Value v);
  // Length of a sequence or mapping, if it has one.
  virtual std::optional<int64_t> Len() const { return std::nullopt; }
  // Element i (0 <= i < Len()) of an indexable value; the default fails.
  virtual Result<Value> Index(Thread& t, int64_t i) const;
  // x[k] for mappings and host types that are not plain indexable; the
  // default uses Index with an int key.
  virtual Result<Value> GetItem(Thread& t, Value key) const;
  // x[k] = v; the default fails.
  virtual Status SetItem(Thread& t, Value key, Value v);
  // x[lo:hi:step] with normalised bounds; the default fails.
  virtual Result<Value> Slice(Thread& t, int64_t lo, int64_t hi, int64_t step) const;
  // An iterator, or null when the value is not iterable. Iteration marks
  // mutable containers busy until Done().
  virtual std::unique_ptr<Iterator> Iterate(Thread& t);
  // Membership `x in this`; nullopt means unsupported.
  virtual Result<std::optional<bool>> Contains(Thread& t, Value x) const;
  // Calls the value; the default fails as not callable.
  virtual Result<Value> Call(Thread& t, Args args);
  // Binary operators for host types; nullopt means unsupported for these
  // operands. `right` is set when this object is the right operand.
  virtual Result<std::optional<Value>> Binary(Thread& t, BinaryOp op, Value other, bool right);
  // Unary minus/plus for host types; nullopt means unsupported.
  virtual Result<std::optional<Value>> Unary(Thread& t, char op);
  // Makes the value and everything it reaches immutable.
  virtual void Freeze() { frozen_ = true; }
  // Visits every value this object refers to (tracer.Visit) and returns
  // true. The default returns false: a type that holds values must say which,
  // and a collection that reaches an object it cannot trace gives up, keeping
  // everything. Types that hold no values return true and visit nothing.
  virtual bool Trace(Tracer& tracer) const;
  // Fails with "cannot <verb> frozen <type>" or "... during iteration".
  // Inline: every mutation asks, and nearly always the answer is yes.
  Status CheckMutable(std::string_view verb) const {
    if (!frozen_ && iterating_ == 0) [[likely]]
      return {};
    return MutationError(verb);
  }

 protected:
  ObjKind kind_;
  bool frozen_ = false;

 private:
  friend class Heap;
  friend class Tracer;
  // The collector's word: the number of the last collection that found the
  // object reachable, shifted left by one, and in bit 0 whether its
  // destructor must run. It fills what would otherwise be padding.
  uint16_t gc_word_ = 0;

 protected:
  uint32_t iterating_ = 0;  // active iterators over a mutable container

 private:
  [[gnu::cold]] Status MutationError(std::string_view verb) const;
  // The heap's list of objects to destroy (those made before it began to
  // record objects for collection).
  Object* next_ = nullptr;
};
static_assert(sizeof(Object) == 24, "the collector's word must fit the object header's padding");

// Marks values reachable during a collection. Host types receive one in
// Object::Trace and pass it every value they hold.
class Tracer {
 public:
  void Visit(const Value& v) {
    if (v.is_object() && v.object() != nullptr) VisitObject(v.object());
  }
  void VisitObject(const Object* o);

 private:
  friend class Heap;
  explicit Tracer(Heap& h) : heap_(h) {}
  Heap& heap_;
};

inline bool Value::is(ObjKind k) const { return tag_ == Tag::Object && o_->kind() == k; }
inline bool Value::is_int() const { return tag_ == Tag::Int || is(ObjKind::BigInt); }

// Memory -------------------------------------------------------------------

// Whether objects of type T must have their destructor run. Built-in kinds
// say so with kFinalize; host types are finalised unless they say otherwise.
template <typename T>
constexpr bool NeedsFinalize() {
  if constexpr (requires { T::kFinalize; }) {
    return T::kFinalize;
  } else {
    return true;
  }
}

// A region allocator with a byte budget. Objects are placement-constructed in
// chunks and destroyed together when the heap is destroyed or reset.
//
// A heap can also collect garbage (mark and sweep, objects never move): once
// collection is enabled and the heap has grown past a first threshold, it
// records every object it makes after that point by size, and a collection
// marks what the roots reach (Tracer) and reclaims the rest onto free lists
// that serve later allocations of the same size. Objects made before
// recording began are never reclaimed; they are traced like all others.
// Collections happen only when the interpreter asks for one at a safe point.
class Heap {
 public:
  explicit Heap(size_t budget = kDefaultBudget);
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  static constexpr size_t kDefaultBudget = size_t{2} << 30;  // 2 GiB

  // Constructs a T in the heap. T must derive from Object.
  template <typename T, typename... A>
  T* New(A&&... args) {
    void* p = AllocateObject(sizeof(T));
    T* o = new (p) T(std::forward<A>(args)...);
    if constexpr (requires { T::kFinalizeWhenCollected; }) {
      // Recorded objects of such types are finalised: one may come to own
      // malloc'd storage, and a sweep must release it. Others say so with
      // FinalizeLater.
      Register(o, sizeof(T), NeedsFinalize<T>() || (gc_ != nullptr && T::kFinalizeWhenCollected));
    } else {
      Register(o, sizeof(T), NeedsFinalize<T>());
    }
    return o;
  }
  // Raw storage of n bytes, 16-aligned, released with the heap; never
  // reclaimed by a collection. The common case, room in the current chunk of
  // a heap that one thread owns, is a bump of a pointer here.
  void* Allocate(size_t n) {
    n = (n + 15) & ~size_t{15};
    if (!shared_ && static_cast<size_t>(end_ - cur_) >= n) [[likely]] {
      used_ += n;
      if (used_ > budget_) exhausted_ = true;
      void* p = cur_;
      cur_ += n;
      return p;
    }
    return AllocateSlow(n);
  }
  // Storage for an object of n bytes that the caller constructs in place and
  // then hands to Register with the same n (variable-size objects).
  void* AllocateObject(size_t n) {
    if (gc_ != nullptr) [[unlikely]] return AllocateCollectable(n);
    return Allocate(n);
  }
  // Records an object made in AllocateObject(n) storage: its destructor runs
  // with the heap when `finalize` is set, and a collection may reclaim it.
  void Register(Object* o, size_t n, bool finalize) {
    if (gc_ != nullptr) [[unlikely]] {
      RegisterCollectable(o, n, finalize);
    } else if (finalize) {
      Track(o);
    }
  }

  // Storage of n bytes for a container's elements, charged to the heap (the
  // caller checks CheckRoom first). Blocks up to kBigStorage come from the
  // arena; while the heap records, a released block goes onto the free list
  // of its size and serves the next allocation of that size, object or
  // storage. Bigger blocks are allocations of their own, freed when
  // released. Storage needs no destructor: whatever is not released goes
  // with the heap.
  void* AllocateStorage(size_t n) {
    if (gc_ == nullptr && n <= kBigStorage) [[likely]] return Allocate(n);
    return AllocateStorageSlow(n);
  }
  // Gives back storage of n bytes from AllocateStorage.
  void ReleaseStorage(void* p, size_t n);
  static constexpr size_t kBigStorage = 16 * 1024;
  // Fails, as Charge would, when n more bytes would exceed the budget;
  // charges nothing.
  Status CheckRoom(size_t n) const;

  // Arranges for the destructor of o, an object of this heap made without
  // one, to run when the heap releases it (or a collection reclaims it):
  // for a container whose storage has moved from the arena to malloc.
  void FinalizeLater(Object* o);
  // Whether the heap records objects for collection. Storage taken from the
  // arena is never reclaimed by a collection, so while recording,
  // containers take theirs from malloc.
  bool recording() const { return gc_ != nullptr; }

  // Accounts for n more bytes held outside the arena (container growth).
  // Fails when the budget would be exceeded.
  Status Charge(size_t n);
  void Uncharge(size_t n) { used_ -= n < used_ ? n : used_; }
  size_t used() const { return used_; }
  size_t budget() const { return budget_; }
  void set_budget(size_t b) {
    budget_ = b;
    UpdateAlert();
  }
  // True after an allocation failed its budget check; the next Charge fails too.
  bool exhausted() const { return exhausted_; }

  // Whether the heap has passed its budget or wants a collection: one
  // comparison, for the interpreter's safe points.
  bool needs_attention() const { return used_ >= alert_; }
  // Allows collections, the first once `first` more bytes are in use; with
  // `always`, recording begins at once and every safe point collects.
  void EnableCollection(size_t first, bool always = false);
  // Called at a safe point once needs_attention() holds and the heap is not
  // exhausted: true when the caller should collect now (Collect); otherwise
  // the heap has started recording objects or put the next attempt off.
  bool CollectionDue();
  // Puts the next collection off until the heap has grown by as much again
  // (a safe point that cannot collect now).
  void PostponeCollection();
  // Runs one collection: `roots` visits every value the execution can still
  // reach and returns false if it cannot tell (then nothing is reclaimed).
  // Returns the number of bytes reclaimed.
  size_t Collect(const std::function<bool(Tracer&)>& roots);
  // Counts of collections run and given up, for tests and diagnostics.
  uint64_t collections() const { return collections_; }

  // Releases every object, as destruction would, and makes the heap new again
  // with the given budget, keeping a bounded amount of its chunks (1 MiB) so
  // that the next user allocates from memory that is already mapped.
  void Reset(size_t budget);

 private:
  friend class Tracer;
  friend Heap& ImmortalHeap();
  struct Chunk;
  struct Collector;
  void ReleaseAll(bool keep_chunks);
  void Track(Object* o);
  void* AllocateSlow(size_t n);
  void* AllocateCollectable(size_t n);
  void* AllocateStorageSlow(size_t n);
  void RegisterCollectable(Object* o, size_t n, bool finalize);
  bool Owns(const void* p) const;
  void UpdateAlert() {
    size_t b = budget_ == ~size_t{0} ? budget_ : budget_ + 1;
    alert_ = exhausted_ ? 0 : gc_next_ < b ? gc_next_ : b;
  }
  Chunk* chunk_ = nullptr;
  Chunk* spare_ = nullptr;  // chunks kept by Reset, unused, largest first
  char* cur_ = nullptr;
  char* end_ = nullptr;
  Object* finalizable_ = nullptr;
  void* big_storage_ = nullptr;  // big storage blocks, a doubly linked list
  size_t used_ = 0;
  size_t budget_;
  size_t alert_ = 0;                 // min(gc_next_, budget_ + 1)
  size_t gc_next_ = ~size_t{0};      // used_ at which a collection is due
  size_t collect_first_ = 0;         // 0: collection disabled
  bool collect_always_ = false;
  std::unique_ptr<Collector> gc_;    // present once recording has begun
  uint64_t collections_ = 0;
  bool exhausted_ = false;
  bool shared_ = false;  // the immortal heap: threads allocate under its lock
};

// The process-wide heap for values made at load time (universal modules,
// builtins). Never released; everything in it must be frozen.
Heap& ImmortalHeap();

// Threads ------------------------------------------------------------------

// Language options. The defaults are those of feature programs.
struct Dialect {
  bool set = true;
  bool while_loops = false;
  bool recursion = false;
  bool global_reassign = false;
  bool toplevel_control = false;  // if/for/while at top level
};

class CallFrame;

// The state of one execution: a name, a print hook, values stored under
// string keys, a heap and the call stack. Not shared between OS threads.
class Thread {
 public:
  explicit Thread(std::string name = "", size_t heap_budget = Heap::kDefaultBudget);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  const std::string& name() const { return name_; }
  Heap& heap() { return heap_; }

  // Receives the text of each print() call; without a hook print writes to stderr.
  std::function<void(Thread&, std::string_view)> print;

  // Thread-local values under string keys (last write wins).
  void SetLocal(std::string_view key, std::any value);
  // The value under key, or null.
  const std::any* Local(std::string_view key) const;

  // The embedder's state for the current execution, or null. The interpreter
  // never looks at it; an embedder derives its own context type from
  // HostContext, names it with a tag of its own, and reads it back through
  // the tag (so a thread carrying another embedder's context reads as none).
  struct HostContext {
    const void* tag = nullptr;
  };
  HostContext* host_context = nullptr;

  // Maximum depth of Starlark calls before an evaluation error.
  int max_call_depth = 1000;
  // Optional step budget (0 = none): loop iterations and backward jumps
  // before an error.
  uint64_t max_steps = 0;
  // Optional wall-clock deadline and cancellation, checked every few hundred
  // steps; either ends the execution with an error.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::stop_token stop;
  // Optional hook run with those checks, on the executing thread: an embedder
  // uses it to notice a long execution (for instance to hand back a lock a
  // short one may keep). Setting it makes the thread count steps.
  std::function<void(Thread&)> on_check;

  // Starts a new step budget: the steps counted so far are forgotten (an
  // interactive session gives each input the whole of max_steps).
  void ResetSteps();

  // Lets a long execution reclaim values it can no longer reach, so that its
  // memory stays bounded by what it keeps rather than by all it ever made.
  // The collector finds live values through the interpreter's own state: call
  // frames, loop iterators and the globals of running programs. So the
  // embedder must not use, after a call into the interpreter, a value of this
  // thread's heap that it held only in its own variables (an argument it
  // passed may have been dropped by the program). Collections run only while
  // one call from the embedder is in progress, never inside a builtin's
  // callback, and only at loop iterations. The heap begins to record objects
  // once `first` bytes are in use; short executions never pay for it.
  // `always` collects at every safe point instead (for tests).
  void EnableCollection(size_t first = kCollectFirst, bool always = false) {
    heap_.EnableCollection(first, always);
  }
  static constexpr size_t kCollectFirst = size_t{4} << 20;

  // Internal: the evaluator's state.
  struct State;
  State& state() { return *state_; }

  // Makes the thread as new (name, heap budget, no locals, hook, limits or
  // stop token), keeping its memory for reuse. Every value of the previous
  // use is gone afterwards.
  void Reset(std::string name, size_t heap_budget);
  // Names a thread that is as new (just made or Reset) and sets its heap
  // budget: what Reset would do to it, without releasing anything again.
  void Rename(std::string_view name, size_t heap_budget) {
    name_.assign(name);
    heap_.set_budget(heap_budget);
  }

 private:
  std::string name_;
  Heap heap_;
  std::vector<std::pair<std::string, std::any>> locals_;
  std::unique_ptr<State> state_;
};

// Errors -------------------------------------------------------------------

// One frame of a backtrace.
struct Frame {
  std::string function;  // function name, "<toplevel>", or a builtin's name
  std::string position;  // "file:line:col", empty for builtins
};

// The body of an evaluation error: a failure inside the script. `message` is
// the plain message; Backtrace() gives the call stack, then the message.
struct EvalErrorData : base::ErrorData {
  std::vector<Frame> stack;  // outermost first
  std::string Backtrace() const;
};

// The evaluation error inside err (itself or a cause), or null.
const EvalErrorData* AsEvalError(const Error& err);

// Values -------------------------------------------------------------------

// An immutable byte string holding (by convention) UTF-8 text.
class String final : public Object {
 public:
  static constexpr ObjKind kKind = ObjKind::String;
  static constexpr bool kFinalize = false;
  // A new string in heap h.
  static String* New(Heap& h, std::string_view s);
  // Interned in the immortal heap: the same pointer for equal texts.
  static const String* Intern(std::string_view s);
  // Intern, for texts that come from outside the interpreter's own names:
  // null instead once the table holds kMaxInterned texts, so input cannot
  // grow it without bound.
  static const String* TryIntern(std::string_view s);
  static constexpr size_t kMaxInterned = 1 << 16;
  // A string of n bytes for the caller to fill through mutable_data() before
  // anyone else sees it (concatenation, join: one allocation).
  static String* NewUninitialized(Heap& h, size_t n);
  char* mutable_data() { return data_; }

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  const char* data() const { return data_; }
  // Computed on first use and kept. Immortal strings are shared by threads:
  // the kept hash is read and stored atomically (plain moves on x86), so a
  // racing first use is benign.
  uint64_t hash() const {
    uint64_t h = std::atomic_ref<uint64_t>(hash_).load(std::memory_order_relaxed);
    return h != 0 ? h : ComputeHash();
  }

  std::string_view TypeName() const override { return "string"; }
  void Repr(Printer& p) const override;
  void Str(Printer& p) const override;
  bool Truth() const override { return size_ != 0; }
  Result<uint64_t> Hash(Thread&) const override { return hash(); }
  Result<int> Compare(Thread&, const Object& other, int) const override;
  Result<bool> Equal(Thread&, const Object& other, int) const override;
  Result<std::optional<Value>> Attr(Thread& t, std::string_view name) const override;
  void AttrNames(std::vector<std::string>& out) const override;
  std::optional<int64_t> Len() const override { return static_cast<int64_t>(size_); }
  Result<Value> Index(Thread& t, int64_t i) const override;
  Result<Value> Slice(Thread& t, int64_t lo, int64_t hi, int64_t step) const override;
  Result<std::optional<bool>> Contains(Thread& t, Value x) const override;
  bool Trace(Tracer&) const override { return true; }

 private:
  explicit String(size_t n) : Object(ObjKind::String), size_(n) {}
  uint64_t ComputeHash() const;
  size_t size_;
  mutable uint64_t hash_ = 0;  // 0 = not computed yet
  char data_[];
  friend class Heap;
};

// Makes a string value (empty and one-byte strings are shared immortals).
Value MakeString(Thread& t, std::string_view s);
// The text of a string value; the caller has checked is_string().
inline std::string_view StrView(Value v) { return v.cast<String>()->view(); }
// Appends s quoted as a Starlark string literal, as repr() writes it.
void AppendQuotedString(std::string& out, std::string_view s);

// An immutable byte sequence.
class Bytes final : public Object {
 public:
  static constexpr ObjKind kKind = ObjKind::Bytes;
  static constexpr bool kFinalize = false;
  static Bytes* New(Heap& h, std::string_view s);
  // Bytes of length n for the caller to fill before publishing them.
  static Bytes* NewUninitialized(Heap& h, size_t n);
  char* mutable_data() { return data_; }
  std::string_view view() const { return {data_, size_}; }
  std::string_view TypeName() const override { return "bytes"; }
  void Repr(Printer& p) const override;
  bool Truth() const override { return size_ != 0; }
  Result<uint64_t> Hash(Thread&) const override;
  Result<bool> Equal(Thread&, const Object& other, int) const override;
  Result<int> Compare(Thread&, const Object& other, int) const override;
  Result<std::optional<Value>> Attr(Thread& t, std::string_view name) const override;
  void AttrNames(std::vector<std::string>& out) const override;
  std::optional<int64_t> Len() const override { return static_cast<int64_t>(size_); }
  Result<Value> Index(Thread& t, int64_t i) const override;
  Result<Value> Slice(Thread& t, int64_t lo, int64_t hi, int64_t step) const override;
  Result<std::optional<bool>> Contains(Thread& t, Value x) const override;
  bool Trace(Tracer&) const override { return true; }

 private:
  explicit Bytes(size_t n) : Object(ObjKind::Bytes), size_(n) {}
  size_t size_;
  char data_[];
  friend class Heap;
};

// Integers -----------------------------------------------------------------

// An integer outside the int64 range, backed by GMP. Created only through
// the integer helpers below, which keep small values inline.
class BigInt;

// Integer helpers: results are normalised (inline when they fit int64).
Value MakeInt(Thread& t, const std::string& digits, int base);  // digits already checked
// Parses text as an int in base (0 = from prefix); nullopt on bad syntax.
std::optional<Value> ParseInt(Heap& h, std::string_view text, int base);
// The value as int64 when it fits.
std::optional<int64_t> Int64(Value v);
// The value as a double (may round or overflow to inf); v is an int.
double IntToDouble(Value v);
// Decimal (or other base) text of an int value.
std::string IntToString(Value v, int base = 10);
// Exact int from a finite double's integer part.
Value IntFromDouble(Heap& h, double d);
// -1, 0 or 1.
int IntSign(Value v);
// The low 64 bits of the integer's magnitude, for wrapping conversions.
uint64_t IntLow64(Value v);
// An int from a uint64.
Value IntFromUint64(Heap& h, uint64_t u);

// Containers ---------------------------------------------------------------

// Allocates a list's elements in a heap (Heap::AllocateStorage), so that
// short lists cost no malloc and a long execution's lists reuse the blocks
// of the lists its collections reclaim. Storage never moves between heaps:
// assigning the elements of a list of another heap copies them into this
// one's.
class ValueAllocator {
 public:
  using value_type = Value;
  template <typename U>
  struct rebind {
    using other = ValueAllocator;
  };
  explicit ValueAllocator(Heap& h) : heap_(&h) {}
  Value* allocate(size_t n) { return static_cast<Value*>(heap_->AllocateStorage(n * sizeof(Value))); }
  void deallocate(Value* p, size_t n) { heap_->ReleaseStorage(p, n * sizeof(Value)); }
  Heap& heap() const { return *heap_; }
  bool operator==(const ValueAllocator& o) const { return heap_ == o.heap_; }

 private:
  Heap* heap_;
};
using ValueVec = std::vector<Value, ValueAllocator>;

// A mutable sequence. Its elements live in its heap's storage, which a
// collection gives back through the list's destructor; a list made before
// its heap recorded is never reclaimed and needs none.
class List final : public Object {
 public:
  static constexpr ObjKind kKind = ObjKind::List;
  static constexpr bool kFinalize = false;
  static constexpr bool kFinalizeWhenCollected = true;
  explicit List(Heap& h) : Object(ObjKind::List), items_(ValueAllocator(h)) {}
  ValueVec& items() { return items_; }
  const ValueVec& items() const { return items_; }
  // Appends, checking mutability and the heap budget.
  Status Append(Thread& t, Value v);

  std::string_view TypeName() const override { return "list"; }
  void Repr(Printer& p) const override;
  bool Truth() const override { return !items_.empty(); }
  Result<bool> Equal(Thread& t, const Object& other, int depth) const override;
  Result<int> Compare(Thread& t, const Object& other, int depth) const override;
  Result<std::optional<Value>> Attr(Thread& t, std::string_view name) const override;
  void AttrNames(std::vector<std::string>& out) const override;
  std::optional<int64_t> Len() const override { return static_cast<int64_t>(items_.size()); }
  Result<Value> Index(Thread& t, int64_t i) const override;
  Status SetItem(Thread& t, Value key, Value v) override;
  Result<Value> Slice(Thread& t, int64_t lo, int64_t hi, int64_t step) const override;
  std::unique_ptr<Iterator> Iterate(Thread& t) override;
  Result<std::optional<bool>> Contains(Thread& t, Value x) const override;
  void Freeze() override;
  bool Trace(Tracer& tracer) const override;

  using Object::CheckMutable;
  uint32_t& iterating() { return iterating_; }

 private:
  ValueVec items_;
};

// An immutable sequence; elements stored inline after the header.
class Tuple final : public Object {
 public:
  static constexpr ObjKind kKind = ObjKind::Tuple;
  static constexpr bool kFinalize = false;
  static Tuple* New(Heap& h, size_t n);  // elements start as None
  static Tuple* New(Heap& h, std::span<const Value> items);
  size_t size() const { return size_; }
  Value* data() { return items_; }
  const Value* data() const { return items_; }
  std::span<const Value> items() const { return {items_, size_}; }
  Value& operator[](size_t i) { return items_[i]; }
  const Value& operator[](size_t i) const { return items_[i]; }

  std::string_view TypeName() const override { return "tuple"; }
  void Repr(Printer& p) const override;
  bool Truth() const override { return size_ != 0; }
  Result<uint64_t> Hash(Thread& t) const override;
  Result<bool> Equal(Thread& t, const Object& other, int depth) const override;
  Result<int> Compare(Thread& t, const Object& other, int depth) const override;
  std::optional<int64_t> Len() const override { return static_cast<int64_t>(size_); }
  Result<Value> Index(Thread& t, int64_t i) const override;
  Result<Value> Slice(Thread& t, int64_t lo, int64_t hi, int64_t step) const override;
  std::unique_ptr<Iterator> Iterate(Thread& t) override;
  Result<std::optional<bool>> Contains(Thread& t, Value x) const override;
  void Freeze() override;
  bool Trace(Tracer& tracer) const override;

 private:
  explicit Tuple(size_t n) : Object(ObjKind::Tuple), size_(n) {}
  size_t size_;
  Value items_[];
  friend class Heap;
};

// A hash table that keeps insertion order: entries in a dense array, an
// open-addressing index of entry positions. Shared by Dict and Set.
class HashTable {
 public:
  struct Entry {
    Value key;
    Value value;
    uint64_t hash;
    bool live;
  };
  // `owner` is the dict or set holding the table: its destructor is
  // arranged to run once the table's storage comes from malloc.
  explicit HashTable(Object* owner) : owner_(owner) {}
  ~HashTable();
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  size_t size() const { return count_; }
  // Looks key up; returns the entry or null. Fails for unhashable keys.
  Result<Entry*> Find(Thread& t, Value key) const;
  // Looks a string key up, which can fail neither to hash nor to compare.
  const Entry* FindString(const String* key) const {
    if (count_ == 0) return nullptr;
    if (index_ != nullptr) {
      int64_t pos = LookupString(key);
      return pos < 0 ? nullptr : &entries_[pos];
    }
    // A small table: a scan of the hashes, here at the caller.
    const uint64_t h = key->hash();
    for (size_t i = 0; i < entries_len_; ++i) {
      const Entry& e = entries_[i];
      if (e.hash == h && e.live && e.key.is_string() &&
          (e.key.object() == key || e.key.cast<String>()->view() == key->view())) {
        return &e;
      }
    }
    return nullptr;
  }
  // Inserts or replaces; fails for unhashable keys or budget.
  Status Put(Thread& t, Value key, Value value);
  // Inserts when key is absent and returns true; leaves the table alone and
  // returns false when it is present.
  Result<bool> Insert(Thread& t, Value key, Value value);
  // Fills an empty table with n entries whose keys are distinct strings,
  // growing it once and looking nothing up.
  Status FillDistinct(Thread& t, const Value* keys, const Value* values, size_t n);
  // Removes key; returns whether it was there (and its value).
  Result<std::optional<Value>> Erase(Thread& t, Value key);
  void Clear();
  // Live entries in insertion order.
  template <typename F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < entries_len_; ++i)
      if (entries_[i].live) f(entries_[i]);
  }
  // Entry slot i (0 <= i < capacity span), for iterators.
  size_t span() const { return entries_len_; }
  // Bytes of entries and index held outside the heap's arena and charged to
  // it; zero while the storage, if any, is in the arena.
  size_t charged() const { return charged_; }
  const Entry& at(size_t i) const { return entries_[i]; }

 private:
  Result<int64_t> Lookup(Thread& t, Value key, uint64_t h) const;
  int64_t LookupString(const String* key) const;  // entry position or -1
  // Makes room for one more entry, or for `want` entries when given.
  Status Grow(Thread& t, size_t want = 0);
  void Rebuild();
  // Adds an entry for a key known to be absent.
  Status Append(Thread& t, Value key, Value value, uint64_t hash);

  Entry* entries_ = nullptr;
  size_t entries_len_ = 0;  // used slots of entries_ (live or dead)
  size_t entries_cap_ = 0;
  size_t count_ = 0;        // live entries
  int32_t* index_ = nullptr;  // -1 empty, -2 deleted, else entry position
  size_t index_cap_ = 0;      // power of two (0 when no index yet)
  Object* owner_;
  size_t charged_ = 0;
};

// A mutable mapping with insertion order.
class Dict final : public Object {
 public:
  static constexpr ObjKind kKind = ObjKind::Dict;
  // A dict's first storage lies in the arena; its destructor is needed only
  // once the table grows into malloc'd storage (see HashTable::Grow).
  static constexpr bool kFinalize = false;
  static constexpr bool kFinalizeWhenCollected = true;
  Dict() : Object(ObjKind::Dict), table_(this) {}
  HashTable& table() { return table_; }
  const HashTable& table() const { return table_; }
  // d[k] lookup; nullopt when absent.
  Result<std::optional<Value>> Get(Thread& t, Value key) const;
  Status Set(Thread& t, Value key, Value value);  // checks mutability

  std::string_view TypeName() const override { return "dict"; }
  void Repr(Printer& p) const override;
  bool Truth() const override { return table_.size() != 0; }
  Result<bool> Equal(Thread& t, const Object& other, int depth) const override;
  Result<std::optional<Value>> Attr(Thread& t, std::string_view name) const override;
  void AttrNames(std::vector<std::string>& out) const override;
  std::optional<int64_t> Len() const override { return static_cast<int64_t>(table_.size()); }
  Result<Value> GetItem(Thread& t, Value key) const override;
  Status SetItem(Thread& t, Value key, Value v) override;
  std::unique_ptr<Iterator> Iterate(Thread& t) override;
  Result<std::optional<bool>> Contains(Thread& t, Value x) const override;
  void Freeze() override;
  bool Trace(Tracer& tracer) const override;

  using Object::CheckMutable;
  uint32_t& iterating() { return iterating_; }

 private:
  HashTable table_;
};

// A mutable set with insertion order.
class Set final : public Object {
 public:
  static constexpr ObjKind kKind = ObjKind::Set;
  static constexpr bool kFinalize = false;  // as for Dict
  static constexpr bool kFinalizeWhenCollected = true;
  Set() : Object(ObjKind::Set), table_(this) {}
  HashTable& table() { return table_; }
  const HashTable& table() const { return table_; }
  Status Add(Thread& t, Value x);  // checks mutability

  std::string_view TypeName() const override { return "set"; }
  void Repr(Printer& p) const override;
  bool Truth() const override { return table_.size() != 0; }
  Result<bool> Equal(Thread& t, const Object& other, int depth) const override;
  Result<std::optional<Value>> Attr(Thread& t, std::string_view name) const override;
  void AttrNames(std::vector<std::string>& out) const override;
  std::optional<int64_t> Len() const override { return static_cast<int64_t>(table_.size()); }
  std::unique_ptr<Iterator> Iterate(Thread& t) override;
  Result<std::optional<bool>> Contains(Thread& t, Value x) const override;
  void Freeze() override;
  bool Trace(Tracer& tracer) const override;

  using Object::CheckMutable;
  uint32_t& iterating() { return iterating_; }

 private:
  HashTable table_;
};

// range(start, stop, step): an immutable arithmetic sequence.
class Range final : public Object {
 public:
  static constexpr ObjKind kKind = ObjKind::Range;
  static constexpr bool kFinalize = false;
  Range(int64_t start, int64_t stop, int64_t step, int64_t len)
      : Object(ObjKind::Range), start(start), stop(stop), step(step), len(len) {
    frozen_ = true;  // immutable: shared constants are never written
  }
  const int64_t start, stop, step, len;

  std::string_view TypeName() const override { return "range"; }
  void Repr(Printer& p) const override;
  bool Truth() const override { return len != 0; }
  Result<bool> Equal(Thread& t, const Object& other, int depth) const override;
  std::optional<int64_t> Len() const override { return len; }
  Result<Value> Index(Thread& t, int64_t i) const override;
  Result<Value> Slice(Thread& t, int64_t lo, int64_t hi, int64_t step) const override;
  std::unique_ptr<Iterator> Iterate(Thread& t) override;
  Result<std::optional<bool>> Contains(Thread& t, Value x) const override;
  bool Trace(Tracer&) const override { return true; }
};

// Host containers ------------------------------------------------------------

// The base of a host type that stands for a list: its elements live in host
// data and become script values when read; writes land in the host data. The
// interpreter treats it as a list wherever a program can tell: equality and
// ordering against lists, + and *, `in`, iteration, list(), and the list
// methods, which are the built-in ones working through this interface.
class ListLike : public Object {
 public:
  ListLike() : Object(ObjKind::Other) {}

  // The number of elements.
  virtual int64_t size() const = 0;
  // Element i (0 <= i < size()) as a script value.
  virtual Result<Value> At(Thread& t, int64_t i) const = 0;
  // Replaces the elements [lo, hi) with items (0 <= lo <= hi <= size()); the
  // caller has checked mutability. Fails, changing nothing, when an item
  // cannot be stored.
  virtual Status Splice(Thread& t, int64_t lo, int64_t hi, std::span<const Value> items) = 0;

  // The elements, read now, as a new list.
  Result<List*> ToList(Thread& t) const;

  bool Truth() const override { return size() != 0; }
  std::optional<int64_t> Len() const override { return size(); }
  Result<Value> Index(Thread& t, int64_t i) const override { return At(t, i); }
  Status SetItem(Thread& t, Value key, Value v) override;
  std::unique_ptr<Iterator> Iterate(Thread& t) override;
  Result<std::optional<bool>> Contains(Thread& t, Value x) const override;
  Result<std::optional<Value>> Attr(Thread& t, std::string_view name) const override;
  void AttrNames(std::vector<std::string>& out) const override;
  Result<std::optional<Value>> Binary(Thread& t, BinaryOp op, Value other, bool right) override;
};

// The base of a host type that stands for a dict: entries live in host data,
// keys and values become script values when read, writes land in the host
// data. The interpreter treats it as a dict wherever a program can tell:
// equality against dicts, `in`, iteration over the keys, dict(), ** in calls,
// and the dict methods, which are the built-in ones working through this
// interface.
class DictLike : public Object {
 public:
  DictLike() : Object(ObjKind::Other) {}

  // The number of entries.
  virtual int64_t size() const = 0;
  // The key of entry i (0 <= i < size()), in the mapping's own order.
  virtual Result<Value> KeyAt(Thread& t, int64_t i) const = 0;
  // The value under key, or nullopt when there is none.
  virtual Result<std::optional<Value>> Lookup(Thread& t, Value key) const = 0;
  // Inserts or replaces; the caller has checked mutability.
  virtual Status Store(Thread& t, Value key, Value v) = 0;
  // Removes key and gives its value, or nullopt when it was absent; the
  // caller has checked mutability.
  virtual Result<std::optional<Value>> Remove(Thread& t, Value key) = 0;
  // Removes every entry; the caller has checked mutability.
  virtual void RemoveAll() = 0;

  // The entries, read now, as a new dict.
  Result<Dict*> ToDict(Thread& t) const;

  bool Truth() const override { return size() != 0; }
  std::optional<int64_t> Len() const override { return size(); }
  Result<Value> GetItem(Thread& t, Value key) const override;
  Status SetItem(Thread& t, Value key, Value v) override;
  std::unique_ptr<Iterator> Iterate(Thread& t) override;
  Result<std::optional<bool>> Contains(Thread& t, Value x) const override;
  Result<std::optional<Value>> Attr(Thread& t, std::string_view name) const override;
  void AttrNames(std::vector<std::string>& out) const override;
};

// The list-like or dict-like value behind v, or null.
const ListLike* AsListLike(Value v);
const DictLike* AsDictLike(Value v);

// Functions ----------------------------------------------------------------

class Builtin;

// The native signature of a builtin: thread, the builtin itself (its name,
// bound data and receiver), the arguments.
using BuiltinFn = Result<Value> (*)(Thread& t, const Builtin& self, Args args);

// A function implemented in C++: a name, a native function, optional host
// state it is bound to, and an optional receiver for methods.
class Builtin final : public Object {
 public:
  static constexpr ObjKind kKind = ObjKind::Builtin;
  static constexpr bool kFinalize = false;
  Builtin(std::string_view name, BuiltinFn fn, const void* data = nullptr, Value recv = Value())
      : Object(ObjKind::Builtin), name_(name), fn_(fn), data_(data), recv_(recv) {}
  std::string_view name() const { return name_; }
  BuiltinFn fn() const { return fn_; }
  const void* data() const { return data_; }
  Value receiver() const { return recv_; }

  std::string_view TypeName() const override { return "builtin_function_or_method"; }
  void Repr(Printer& p) const override;
  Result<uint64_t> Hash(Thread&) const override;
  Result<Value> Call(Thread& t, Args args) override;
  void Freeze() override;
  bool Trace(Tracer& tracer) const override;

 private:
  std::string_view name_;  // static storage or interned
  BuiltinFn fn_;
  const void* data_;
  Value recv_;
};

// Makes a builtin in heap h; the name is interned.
Builtin* NewBuiltin(Heap& h, std::string_view name, BuiltinFn fn, const void* data = nullptr);

// A native method of a host type: a name (static storage) and its function.
struct NativeMethod {
  std::string_view name;
  BuiltinFn fn;
};
// The method `name` of `table` as a builtin bound to `recv`, or an empty
// result when the table has none: what a host type's Attr returns.
Result<std::optional<Value>> BindMethod(Thread& t, std::span<const NativeMethod> table,
                                        std::string_view name, Value recv);
// Appends the names of `table`, for a host type's AttrNames.
void AppendMethodNames(std::span<const NativeMethod> table, std::vector<std::string>& out);

// A named table of members: the value of `json`, `time` and the like.
class Module final : public Object {
 public:
  static constexpr ObjKind kKind = ObjKind::Module;
  static constexpr bool kFinalize = true;
  explicit Module(std::string name) : Object(ObjKind::Module), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // Sets a member (load time only; modules are frozen afterwards).
  void SetMember(std::string_view name, Value v);
  std::optional<Value> Member(std::string_view name) const;

  std::string_view TypeName() const override { return "module"; }
  void Repr(Printer& p) const override;
  Result<std::optional<Value>> Attr(Thread& t, std::string_view name) const override;
  void AttrNames(std::vector<std::string>& out) const override;
  void Freeze() override;
  bool Trace(Tracer& tracer) const override;

 private:
  std::string name_;
  std::vector<std::pair<std::string, Value>> members_;  // sorted by name
};

// Argument unpacking -------------------------------------------------------

// One parameter of UnpackArgs: a name (a trailing '?' marks it optional) and
// where to store the argument.
class Param {
 public:
  // A converter stores v into target or returns the expected type's name.
  using Converter = const char* (*)(Value v, void* target);
  // Defined here, so a call's parameter table folds into its caller: the
  // names are literals, and so is whether they end in "?".
  Param(std::string_view n, Value* t) : Param(n, t, nullptr) {}
  Param(std::string_view n, std::string_view* t) : Param(n, t, &ToString) {}  // a string
  Param(std::string_view n, int64_t* t) : Param(n, t, &ToInt64) {}  // an int that fits int64
  Param(std::string_view n, double* t) : Param(n, t, &ToDouble) {}    // a float or int
  Param(std::string_view n, bool* t) : Param(n, t, &ToBool) {}        // a bool
  Param(std::string_view n, void* t, Converter c)
      : name(n), optional(!n.empty() && n.back() == '?'), target(t), conv(c) {
    if (optional) name.remove_suffix(1);
  }

  std::string_view name;
  bool optional;
  void* target;
  Converter conv;  // null: store the Value itself

  static const char* ToString(Value v, void* target);
  static const char* ToInt64(Value v, void* target);
  static const char* ToDouble(Value v, void* target);
  static const char* ToBool(Value v, void* target);
};

// Binds args to params by position, then by keyword. Errors name `fn`:
// "fn: missing argument for x", "fn: unexpected keyword argument \"y\"",
// "fn: for parameter x: got int, want string", ...
Status UnpackArgs(std::string_view fn, Args args, std::initializer_list<Param> params);
// Like UnpackArgs but only positional parameters; keywords are an error.
Status UnpackPositional(std::string_view fn, Args args, size_t min,
                        std::initializer_list<Param> params);

// Operations ---------------------------------------------------------------

// Starlark equality (==), with a recursion bound.
Result<bool> Equal(Thread& t, Value x, Value y);
// Ordered comparison (<, <=, >, >=, ==, !=).
Result<bool> Compare(Thread& t, CompareOp op, Value x, Value y);
// hash(x) for dict keys; fails for unhashable values.
Result<uint64_t> Hash(Thread& t, Value x);
// The number of elements, if x has a length.
std::optional<int64_t> Len(Value x);
// An iterator over x, or an error "type is not iterable".
Result<std::unique_ptr<Iterator>> Iterate(Thread& t, Value x);
// The constant string keys the Starlark function `fn` reads from its
// parameter `param`, when that is all it does with it: every use of the
// parameter subscripts it with a constant string (param["key"]), and it is
// neither assigned nor used by a nested function. A caller passing a dict
// there may then leave out the other keys: the function cannot tell. Sorted,
// without repeats; null when fn is not such a function, has no such
// parameter, or may observe the value in any other way.
std::optional<std::vector<std::string>> ConstantKeysRead(Value fn, std::string_view param);

// Calls a callable value.
Result<Value> Call(Thread& t, Value fn, std::span<const Value> args,
                   std::span<const Kwarg> kwargs = {});
// Gets an attribute; fails with "type has no .name field or method".
Result<Value> GetAttr(Thread& t, Value x, std::string_view name);
// Membership: x in y.
Result<bool> In(Thread& t, Value x, Value y);
// Freezes a value and all it reaches.
void Freeze(Value v);
// The position "file:line:col" of the innermost Starlark call in progress on
// t (empty when none), for builtins that report where they were called.
std::string CallerPosition(Thread& t);

// Programs -----------------------------------------------------------------

// The universal names visible to every program: None, True, False, the
// built-in functions, and what the host adds once at load time.
class Universe {
 public:
  // Adds or replaces a universal name; call only at load time, before any
  // compilation. The value must live in the immortal heap.
  static void Set(std::string_view name, Value v);
  static std::optional<Value> Get(std::string_view name);
  static std::optional<int> IndexOf(std::string_view name);
  static Value At(int index);
};

// A predeclared table: names and values the host gives one execution.
using Predeclared = std::vector<std::pair<std::string, Value>>;

// A top-level statement as the host sees it: enough to find a handler.
struct TopLevelStmt {
  enum class Kind { Def, Other } kind = Kind::Other;
  std::string name;        // for Def
  bool has_varargs = false;
  bool has_kwargs = false;
};

// The globals of an initialised program. The values live in the thread's
// heap, so a Globals is valid while its thread lives.
class Globals {
 public:
  Globals(const std::vector<std::string>* names, Value* values)
      : names_(names), values_(values) {}
  // The value of a global, or nullopt when unbound or absent.
  std::optional<Value> Get(std::string_view name) const;
  const std::vector<std::string>& names() const { return *names_; }
  // Values in the order of names(); an unbound global holds a null object.
  std::span<Value> values() const { return {values_, names_->size()}; }
  // Freezes every bound global.
  void Freeze();

 private:
  const std::vector<std::string>* names_;
  Value* values_;
};

struct CompiledProgram;  // internal

// A compiled program: immutable after Compile, shared by any number of threads.
class Program {
 public:
  ~Program();
  // Parses, resolves and compiles. `is_predeclared` tells which extra names
  // the host will predeclare; names neither bound, predeclared nor universal
  // are errors. Errors read "FILE:LINE:COL: message".
  static Result<std::shared_ptr<const Program>> Compile(
      std::string_view filename, std::string_view source,
      const std::function<bool(std::string_view)>& is_predeclared, const Dialect& dialect = {});

  const std::string& filename() const;
  bool HasLoad() const;
  const std::vector<TopLevelStmt>& TopLevel() const;
  // True when the top level only binds functions and constants: defs whose
  // defaults are constant, assignments of constant expressions (literals,
  // None/True/False, earlier such globals, and tuples, operators and
  // conditionals over them) and constant expression statements. Running
  // such a top level has no effect beyond its globals, which are the same
  // every time and hold nothing mutable, so one frozen run can serve every
  // execution. Lists, dicts, comprehensions, calls, attribute reads and
  // indexing make it false.
  bool ReusableGlobals() const { return reusable_globals_; }

  // Runs the top-level statements in thread t with the predeclared values.
  // The globals are returned also when initialisation fails (with the error).
  // The program must outlive the globals and the functions they hold.
  struct InitResult {
    std::unique_ptr<Globals> globals;
    Error error;  // empty on success
  };
  InitResult Init(Thread& t, const Predeclared& predeclared) const;

  const CompiledProgram& compiled() const { return *impl_; }

 private:
  Program() = default;
  std::unique_ptr<CompiledProgram> impl_;
  bool reusable_globals_ = false;
};

}  // namespace fenra::starlark
