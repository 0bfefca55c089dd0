// Helpers shared by the universal built-in functions, the methods of the
// built-in types and the formatting code. Private to the eval folder.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "starlark/eval/internal.h"

// Returns from the enclosing function with the error of a failed Status.
#define FENRA_RETURN_IF_ERROR(expr)                                     \
  do {                                                                  \
    if (::fenra::base::Status s_ = (expr); !s_.ok()) return s_.error(); \
  } while (0)

namespace fenra::starlark::internal {

// Method tables, each sorted by name (one per file that defines them).
std::span<const MethodDef> StringMethods();
std::span<const MethodDef> BytesMethods();
std::span<const MethodDef> ListMethods();
std::span<const MethodDef> DictMethods();
std::span<const MethodDef> SetMethods();

// What the lazy iterable of a string or bytes value yields.
enum class ElemsMode : uint8_t { Elems, ElemOrds, Codepoints, CodepointOrds };
// The iterable returned by string.elems() and its siblings, and bytes.elems()
// (which yields ints). recv is the string or bytes value.
Value NewElemsIterable(Thread& t, Value recv, ElemsMode mode);

// fmt.format(*args, **kwargs).
Result<Value> FormatString(Thread& t, std::string_view fmt, Args args);

// Appends str(v) / repr(v) to out, with fast paths for strings and small ints.
void AppendStr(std::string& out, Value v);
void AppendRepr(std::string& out, Value v);

// Wraps err so that its message names the function: "fn: message".
Error Prefixed(std::string_view fn, const Error& err);

// The largest string a builtin may build in thread t: the element limit, or
// less when the heap budget is nearly spent.
size_t MaxStringSize(Thread& t);
// Fails with "fn: result too large" when n exceeds MaxStringSize.
Status CheckStringSize(Thread& t, std::string_view fn, size_t n);

// A string of n bytes for the caller to fill, or "fn: result too large" when
// n exceeds MaxStringSize.
Result<String*> AllocString(Thread& t, std::string_view fn, size_t n);

// A list value holding items. Charges the heap for their storage unless the
// caller has (`charged`, as Elements does).
Result<Value> NewList(Thread& t, std::vector<Value>&& items, bool charged = false);

// Copies the elements of the iterable x into an empty out, charging the heap
// for out's storage; errors name fn. A ChargeGuard returns the charge when out
// is a temporary; moving out into NewList(..., true) keeps it.
Status Elements(Thread& t, std::string_view fn, Value x, std::vector<Value>& out);

// Returns the heap charge for a temporary vector's storage when it goes out of scope.
class ChargeGuard {
 public:
  ChargeGuard(Thread& t, const std::vector<Value>& v) : heap_(t.heap()), v_(v) {}
  ChargeGuard(const ChargeGuard&) = delete;
  ChargeGuard& operator=(const ChargeGuard&) = delete;
  ~ChargeGuard() { heap_.Uncharge(v_.capacity() * sizeof(Value)); }

 private:
  Heap& heap_;
  const std::vector<Value>& v_;
};

// A string value (MakeString) for text built by a builtin.
inline Value NewString(Thread& t, std::string_view s) { return MakeString(t, s); }

// Ends an iteration (Iterator::Done) when it goes out of scope.
class IterGuard {
 public:
  explicit IterGuard(std::unique_ptr<Iterator> it) : it_(std::move(it)) {}
  IterGuard(const IterGuard&) = delete;
  IterGuard& operator=(const IterGuard&) = delete;
  ~IterGuard() {
    if (it_) it_->Done();
  }
  bool Next(Value* out) { return it_->Next(out); }

 private:
  std::unique_ptr<Iterator> it_;
};

// The elements of a list or tuple, borrowed; false for other values.
inline bool SeqItems(Value v, std::span<const Value>* out) {
  if (const List* l = v.as<List>()) {
    *out = std::span<const Value>(l->items());
    return true;
  }
  if (const Tuple* tu = v.as<Tuple>()) {
    *out = tu->items();
    return true;
  }
  return false;
}

// Inserts key/value pairs into d (a Dict or a DictLike): from a dict or a
// dict-like value, from an iterable of pairs, then from keyword arguments.
// Used by dict() and dict.update; errors name fn.
Status DictUpdate(Thread& t, Object* d, std::string_view fn, Value pairs,
                  std::span<const Kwarg> kw, bool fresh);

// Normalises optional start/end arguments (None or int) of a substring or
// sublist operation on a sequence of length n: negative values count from the
// end, then both are clamped to [0, n].
Status SubIndices(std::string_view fn, Value start, Value end, int64_t n, int64_t* lo, int64_t* hi);

}  // namespace fenra::starlark::internal
