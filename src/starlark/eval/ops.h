// Helpers shared by the value kinds and the operators (private to them):
// integer arithmetic with its int64 fast path, exact int/float comparison,
// hashes that make equal numbers hash alike, sequence comparison, and
// budgeted growth of element vectors.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "starlark/eval/internal.h"

namespace fenra::starlark::internal {

// Largest integer an arithmetic result may have, in bits.
inline constexpr int64_t kMaxIntBits = int64_t{1} << 20;
// Left shifts by this many bits or more fail (before any work is done).
inline constexpr int64_t kMaxShift = kMaxIntBits;

// x op y for two ints (+ - * // % & | ^ << >>); other ops are not asked.
Result<Value> IntBinary(Thread& t, BinaryOp op, Value x, Value y);
// -x and ~x of an int.
Result<Value> IntNegate(Thread& t, Value x);
Result<Value> IntInvert(Thread& t, Value x);
// Three-way comparison of two ints.
int IntCompare(Value x, Value y);
// Exact three-way comparison of an int with a float (every int is below NaN).
int IntFloatCompare(Value x, double d);

// Hashes: an int and a float that are equal hash alike.
uint64_t HashInt64(int64_t i);
uint64_t HashDouble(double d);
uint64_t HashBytes(const char* p, size_t n);
// Mixes a value into a running hash (tuples).
inline uint64_t HashCombine(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

// Appends the decimal text of an int value.
void AppendInt(std::string& out, Value v);

// Sequences ------------------------------------------------------------------

// Lexicographic comparison of two sequences with op (elements compared at depth+1).
Result<bool> SeqCompare(Thread& t, CompareOp op, std::span<const Value> a, std::span<const Value> b,
                        int depth);
// The same as a three-way result, for Object::Compare.
Result<int> SeqCompare3(Thread& t, std::span<const Value> a, std::span<const Value> b, int depth);
// Element-wise equality of two sequences.
Result<bool> SeqEqual(Thread& t, std::span<const Value> a, std::span<const Value> b, int depth);
// Appends "open e1, e2 close" to p (no cycle guard: the caller holds it).
void PrintSeq(Printer& p, std::span<const Value> items, char open, char close);
// The number of indices lo, lo+step, ... before hi (normalised bounds).
int64_t SliceLen(int64_t lo, int64_t hi, int64_t step);
// Makes room for `extra` more elements in v, within kMaxElements and the
// thread's budget: a temporary vector is charged for its growth, a list's
// storage (ValueVec) by its allocator.
template <typename Vec>
Status GrowVec(Thread& t, Vec& v, size_t extra);
// The error a default Object::Compare returns; the comparison operators
// replace it with one that names the operator and types.
const Error& NotOrderedError();

// Membership in a dict's keys or a set: an unhashable value is simply absent.
inline Result<std::optional<bool>> TableContains(Thread& t, const HashTable& table, Value x) {
  if (!starlark::Hash(t, x).ok()) return std::optional<bool>(false);
  Result<HashTable::Entry*> e = table.Find(t, x);
  if (!e.ok()) return e.error();
  return std::optional<bool>(*e != nullptr);
}

// Iterates the keys of a Dict or Set by entry position; entries do not move
// while the container is busy, and a frozen container is never written.
template <typename C>
class KeyIterator final : public Iterator {
 public:
  explicit KeyIterator(C* c) : c_(c), busy_(!c->frozen()) {
    if (busy_) ++c_->iterating();
  }
  ~KeyIterator() override { KeyIterator::Done(); }
  bool Next(Value* out) override {
    const HashTable& table = c_->table();
    while (i_ < table.span()) {
      const HashTable::Entry& e = table.at(i_++);
      if (e.live) {
        *out = e.key;
        return true;
      }
    }
    return false;
  }
  void Done() override {
    if (busy_) {
      --c_->iterating();
      busy_ = false;
    }
  }
  bool Trace(Tracer& tracer) const override {
    tracer.VisitObject(c_);
    return true;
  }

 private:
  C* c_;
  size_t i_ = 0;
  bool busy_;
};

}  // namespace fenra::starlark::internal
