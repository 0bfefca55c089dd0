// Interpreter internals shared by the evaluator, the value kinds and the
// built-in functions. Not part of the public interface.
#pragma once

#include <emmintrin.h>
#include <gmp.h>

#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/check.h"
#include "starlark/starlark.h"

namespace fenra::starlark::internal {

// Builds an error from a printf-style format.
Error Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Largest container or string the interpreter will build, in elements or
// bytes; beyond it an operation fails instead of trying to allocate.
inline constexpr int64_t kMaxElements = int64_t{1} << 31;
// Recursion bound for equality, comparison, hashing and printing of nested values.
inline constexpr int kMaxDepth = 200;

// A buffer for building one string result, borrowed from the OS thread so
// that building a short string allocates nothing. A nested borrower (a
// conversion that formats again) gets a buffer of its own.
struct ScratchBuffer {
  std::string text;
  bool busy = false;
};
inline thread_local ScratchBuffer scratch_buffer;

class StringScratch {
 public:
  StringScratch() {
    ScratchBuffer& k = scratch_buffer;
    if (!k.busy) {
      k.busy = true;
      k.text.clear();
      out_ = &k.text;
    } else {
      out_ = &own_;
    }
  }
  ~StringScratch() {
    if (out_ == &own_) return;
    if (out_->capacity() > kKeep) std::string().swap(*out_);  // a large buffer goes back
    scratch_buffer.busy = false;
  }
  StringScratch(const StringScratch&) = delete;
  StringScratch& operator=(const StringScratch&) = delete;
  std::string& out() { return *out_; }

 private:
  static constexpr size_t kKeep = 64 * 1024;
  std::string* out_;
  std::string own_;
};

// Fails with the out-of-memory error unless n more bytes fit h's budget; made
// before a large allocation in the arena (a long string or tuple).
Status CheckBudget(Heap& h, size_t n);
// Equality and ordered comparison of values nested `depth` levels deep; the
// containers' Equal and Compare use them for their elements.
Result<bool> EqualDepth(Thread& t, Value x, Value y, int depth);
Result<bool> CompareDepth(Thread& t, CompareOp op, Value x, Value y, int depth);

// The arguments of a call made with positional values only. Args travels
// in memory (it is 32 bytes); written field by field, the 16-byte copies the
// call makes of it would wait for the separate 8-byte stores to retire (a
// failed store-to-load forward on every call). Written as two 16-byte
// stores, they forward.
inline Args PositionalArgs(const Value* base, size_t n) {
  static_assert(sizeof(Args) == 32 && sizeof(std::span<const Value>) == 16 &&
                std::is_trivially_copyable_v<Args>);
  Args args;
  const __m128i pos = _mm_set_epi64x(static_cast<long long>(n),
                                     static_cast<long long>(reinterpret_cast<uintptr_t>(base)));
  const __m128i none = _mm_setzero_si128();
  std::memcpy(reinterpret_cast<char*>(&args), &pos, 16);
  std::memcpy(reinterpret_cast<char*>(&args) + 16, &none, 16);
  FENRA_DCHECK(args.positional.data() == base && args.positional.size() == n &&
               args.keywords.empty());
  return args;
}

// Three-way comparison of two floats in the language's total order: IEEE 754
// for the numbers (-0.0 equals +0.0), and every NaN equal to every other NaN
// and above +inf, so that sorting and equality stay consistent.
inline int FloatCompare(double a, double b) {
  if (a < b) return -1;
  if (a > b) return 1;
  if (a == b) return 0;
  bool an = a != a, bn = b != b;  // at least one is NaN
  return an == bn ? 0 : an ? 1 : -1;
}

// An integer outside the int64 range. Always normalised: a BigInt never holds
// a value that fits int64. Its limbs are stored inline, so it lives wholly in
// the arena and needs no destructor; GMP reads it through a read-only view.
class BigInt final : public Object {
 public:
  static constexpr ObjKind kKind = ObjKind::BigInt;
  static constexpr bool kFinalize = false;
  // A BigInt in h with z's value (z must not fit int64; see FromMpz).
  static BigInt* New(Heap& h, mpz_srcptr z);
  // The value as a read-only mpz over this object's limbs; `tmp` holds the
  // mpz header and must outlive the result.
  mpz_srcptr get(mpz_t tmp) const { return mpz_roinit_n(tmp, limbs_, size_); }
  // The value as a 128-bit integer, when its magnitude is below 2^127.
  bool ToInt128(__int128* out) const {
    const int32_t n = size_ < 0 ? -size_ : size_;
    if (n > 2) return false;
    unsigned __int128 mag = n > 0 ? limbs_[0] : 0;
    if (n == 2) mag |= static_cast<unsigned __int128>(limbs_[1]) << 64;
    if (mag >> 127) return false;
    *out = size_ < 0 ? -static_cast<__int128>(mag) : static_cast<__int128>(mag);
    return true;
  }

  std::string_view TypeName() const override { return "int"; }
  void Repr(Printer& p) const override;
  Result<uint64_t> Hash(Thread&) const override;
  bool Trace(Tracer&) const override { return true; }

 private:
  explicit BigInt(int32_t size) : Object(ObjKind::BigInt), size_(size) {
    frozen_ = true;  // immutable: shared constants are never written
  }
  int32_t size_;  // number of limbs, negated for a negative value
  mp_limb_t limbs_[];
};

// Normalises an mpz into a Value (inline when it fits int64). Charges the
// heap for large results and fails beyond the size limit.
Result<Value> FromMpz(Thread& t, const mpz_t z);
// Loads an int Value into an initialised mpz.
void ToMpz(Value v, mpz_t out);

// Operators used by the evaluator ------------------------------------------

// x op y for every built-in kind (numbers, strings, sequences, sets), then
// host types through Object::Binary. Errors read like
// "unknown binary op: int + string".
Result<Value> Binary(Thread& t, BinaryOp op, Value x, Value y);
// -x, +x, ~x (op is '-', '+' or '~').
Result<Value> Unary(Thread& t, char op, Value x);
// x in y.
Result<bool> In(Thread& t, Value x, Value y);
// x[k].
Result<Value> GetIndex(Thread& t, Value x, Value k);
// x[k] = v.
Status SetIndex(Thread& t, Value x, Value k, Value v);
// x[lo:hi:step] (None for absent parts).
Result<Value> SliceOf(Thread& t, Value x, Value lo, Value hi, Value step);
// Normalises slice bounds for a sequence of length n (Python rules).
Status SliceIndices(Value lo, Value hi, Value step, int64_t n, int64_t* start, int64_t* stop,
                    int64_t* step_out);
// An element index: negative counts from the end; fails out of range.
Result<int64_t> ElemIndex(Value k, int64_t n, std::string_view what);
// int * sequence repetition count, with the size limit.
Result<int64_t> RepeatCount(Value n, int64_t elem_size);

// Methods of built-in types -------------------------------------------------

struct MethodDef {
  std::string_view name;
  BuiltinFn fn;  // receives the receiver as self.receiver()
};
// The methods of a built-in kind, sorted by name (String, Bytes, List, Dict, Set).
std::span<const MethodDef> Methods(ObjKind kind);
// The method `name` of a built-in kind, or null.
const MethodDef* FindMethod(ObjKind kind, std::string_view name);
// An attribute lookup on a built-in kind with a method table: a bound method.
Result<std::optional<Value>> MethodAttr(Thread& t, Value recv, std::string_view name);
// The method `name` of kind's table bound to recv, a host value that stands
// for a value of that kind (ListLike, DictLike).
Result<std::optional<Value>> MethodAttrOf(Thread& t, ObjKind kind, Value recv,
                                          std::string_view name);

// Puts the universal built-in functions (len, range, ...) in the Universe;
// called only by the Universe's one-time set-up, before its first use.
void RegisterBuiltins();

// Formatting ---------------------------------------------------------------

// format % args.
Result<Value> Interpolate(Thread& t, std::string_view format, Value args);
// Appends str(d) for a float, in the interpreter's canonical form.
void AppendFloat(std::string& out, double d);
// The same through the general search for the shortest digits that read
// back as d, which AppendFloat skips for the common short decimals.
void AppendFloatShortest(std::string& out, double d);
// Appends a quoted string literal for s (repr of a string or bytes).
void AppendQuoted(std::string& out, std::string_view s, bool bytes);

// Iteration helpers --------------------------------------------------------

// Collects the elements of an iterable into out.
Status Collect(Thread& t, Value iterable, std::vector<Value>& out);

}  // namespace fenra::starlark::internal
