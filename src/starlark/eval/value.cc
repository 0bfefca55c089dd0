// Operations every value supports (type name, truth, text forms), the
// printer, and the defaults of Object that built-in and host kinds override.
#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>

#include "starlark/eval/internal.h"
#include "starlark/eval/ops.h"

namespace fenra::starlark {

namespace internal {

// Gives every value its type name, truth and text, builds formatted errors, and supplies what an
// object does when its kind overrides nothing. Repr and Str create a Printer and pass the value to
// Print, which writes scalars itself and hands objects back to their own Repr or Str; a container
// brackets the printing of its elements with Enter and Leave. Some Object defaults fail with a
// message that names the type, others return an empty result and leave the decision to the caller.
Error Errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = base::VFormat(fmt, ap);
  va_end(ap);
  return Error(std::move(msg));
}

}  // namespace internal

using internal::Errorf;

std::string_view Value::TypeName() const {
  switch (tag_) {
    case Tag::None:
      return "NoneType";
    case Tag::Bool:
      return "bool";
    case Tag::Int:
      return "int";
    case Tag::Float:
      return "float";
    case Tag::Object:
      return o_->TypeName();
  }
  // Reached only if the tag is none of the listed ones; the switch has no default, so a compiler
  // can warn when a new tag is left out.
  return "?";
}

bool Value::Truth() const {
  switch (tag_) {
    case Tag::None:
      return false;
    case Tag::Bool:
    case Tag::Int:
      // Bools keep 0 or 1 in the same field as ints.
      return i_ != 0;
    case Tag::Float:
      // Both zeros are false and NaN is true, since NaN != 0.0 holds.
      return f_ != 0.0;
    case Tag::Object:
      return o_->Truth();
  }
  return false;
}

namespace {
// A container's text takes a few dozen bytes at least: room for them at once
// saves the string's first reallocations.
void Reserve(Printer& p, const Value& v) {
  if (v.is(ObjKind::Dict) || v.is(ObjKind::List) || v.is(ObjKind::Tuple)) p.out.reserve(64);
}
}  // namespace

std::string Value::Repr() const {
  Printer p;
  Reserve(p, *this);
  p.Print(*this);
  // out is a member, not a local, so without the move the return would copy the text.
  return std::move(p.out);
}

std::string Value::Str() const {
  // A string's own text is returned unquoted; no printer is needed.
  if (is_string()) return std::string(StrView(*this));
  Printer p;
  Reserve(p, *this);
  p.Print(*this, true);
  return std::move(p.out);
}

// Printer ------------------------------------------------------------------

void Printer::Print(const Value& v, bool str) {
  switch (v.tag()) {
    case Value::Tag::None:
      out += "None";
      return;
    case Value::Tag::Bool:
      out += v.bool_value() ? "True" : "False";
      return;
    case Value::Tag::Int: {
      // The longest value, -9223372036854775808, takes 20 characters, and to_chars adds no
      // terminator.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.int_value());
      out.append(buf, r.ptr);
      return;
    }
    case Value::Tag::Float:
      internal::AppendFloat(out, v.float_value());
      return;
    case Value::Tag::Object:
      if (str) {
        v.object()->Str(*this);
      } else {
        v.object()->Repr(*this);
      }
      return;
  }
}

// Returns false when o is already being printed or the nesting is too deep; the caller then must
// not call Leave, as nothing was recorded.
bool Printer::Enter(const Object* o) {
  // Too deep a nesting prints like a cycle rather than exhausting the stack.
  if (depth_ >= static_cast<size_t>(internal::kMaxDepth)) return false;
  // The open containers are split: the first kInline in inline_, any deeper ones in more_. Both
  // are searched, but only the filled part of inline_.
  const size_t here = std::min(depth_, kInline);
  if (std::find(inline_, inline_ + here, o) != inline_ + here) return false;
  if (std::find(more_.begin(), more_.end(), o) != more_.end()) return false;
  if (depth_ < kInline) {
    inline_[depth_] = o;
  } else {
    more_.push_back(o);
  }
  ++depth_;
  return true;
}

// Object defaults -----------------------------------------------------------

void Object::Repr(Printer& p) const {
  p.out += '<';
  p.out += TypeName();
  p.out += '>';
}

Result<uint64_t> Object::Hash(Thread&) const {
  return Errorf("unhashable type: %.*s", static_cast<int>(TypeName().size()), TypeName().data());
}

Result<bool> Object::Equal(Thread&, const Object&, int) const { return false; }

namespace internal {

const Error& NotOrderedError() {
  // Built once and never destroyed, so failed comparisons build no new message and static
  // destruction at exit cannot take it away.
  static const Error* e = new Error("values are not ordered");
  return *e;
}

}  // namespace internal

Result<int> Object::Compare(Thread&, const Object&, int) const {
  return internal::NotOrderedError();
}

// Empty means neither a value nor a failure: the caller can tell an unknown attribute from an
// error.
Result<std::optional<Value>> Object::Attr(Thread&, std::string_view) const {
  return std::optional<Value>();
}

void Object::AttrNames(std::vector<std::string>&) const {}

Status Object::SetAttr(Thread&, std::string_view name, Value) {
  return Errorf("cannot assign to .%.*s field of %.*s", static_cast<int>(name.size()), name.data(),
                static_cast<int>(TypeName().size()), TypeName().data());
}

Result<Value> Object::Index(Thread&, int64_t) const {
  return Errorf("%.*s value is not indexable", static_cast<int>(TypeName().size()),
                TypeName().data());
}

Result<Value> Object::GetItem(Thread& t, Value key) const {
  std::optional<int64_t> n = Len();
  if (!n) {
    return Errorf("unhandled index operation %.*s[%.*s]", static_cast<int>(TypeName().size()),
                  TypeName().data(), static_cast<int>(key.TypeName().size()),
                  key.TypeName().data());
  }
  // Index is given the position from ElemIndex, not the raw key; Tuple::Index, for one, reads its
  // element without a check.
  Result<int64_t> i = internal::ElemIndex(key, *n, TypeName());
  if (!i.ok()) return i.error();
  return Index(t, *i);
}

Status Object::SetItem(Thread&, Value, Value) {
  return Errorf("%.*s value does not support item assignment", static_cast<int>(TypeName().size()),
                TypeName().data());
}

Result<Value> Object::Slice(Thread&, int64_t, int64_t, int64_t) const {
  return Errorf("%.*s value cannot be sliced", static_cast<int>(TypeName().size()),
                TypeName().data());
}

std::unique_ptr<Iterator> Object::Iterate(Thread&) { return nullptr; }

Result<std::optional<bool>> Object::Contains(Thread&, Value) const { return std::optional<bool>(); }

Result<Value> Object::Call(Thread&, Args) {
  return Errorf("invalid call of non-function (%.*s)", static_cast<int>(TypeName().size()),
                TypeName().data());
}

Result<std::optional<Value>> Object::Binary(Thread&, BinaryOp, Value, bool) {
  return std::optional<Value>();
}

Result<std::optional<Value>> Object::Unary(Thread&, char) { return std::optional<Value>(); }

Status Object::MutationError(std::string_view verb) const {
  // Dicts and sets share their error wording: both are hash tables.
  std::string_view noun =
      kind_ == ObjKind::Dict || kind_ == ObjKind::Set ? std::string_view("hash table") : TypeName();
  // Call this only once the change is known to be barred: an object that is not frozen is reported
  // as being iterated, with no check here.
  if (frozen_) {
    return Errorf("cannot %.*s frozen %.*s", static_cast<int>(verb.size()), verb.data(),
                  static_cast<int>(noun.size()), noun.data());
  }
  return Errorf("cannot %.*s %.*s during iteration", static_cast<int>(verb.size()), verb.data(),
                static_cast<int>(noun.size()), noun.data());
}

}  // namespace fenra::starlark
