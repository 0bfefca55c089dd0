// Built-in functions and bound methods, and modules (named member tables).
#include <algorithm>

#include "starlark/eval/internal.h"
#include "starlark/eval/ops.h"

namespace fenra::starlark {

void Builtin::Repr(Printer& p) const {
  // A None receiver marks a plain function; any other receiver makes it a bound method, described
  // by the receiver's type and not its value.
  if (recv_.is_none()) {
    p.out += "<built-in function ";
    p.out += name_;
  } else {
    p.out += "<built-in method ";
    p.out += name_;
    p.out += " of ";
    p.out += recv_.TypeName();
    p.out += " value";
  }
  p.out += '>';
}

// Builtins compare by identity, so they hash by it.
Result<uint64_t> Builtin::Hash(Thread&) const {
  return internal::HashInt64(static_cast<int64_t>(reinterpret_cast<uintptr_t>(this)));
}

Result<Value> Builtin::Call(Thread& t, Args args) { return fn_(t, *this, args); }

// Only the receiver is visited. Whatever the data pointer given to NewBuiltin refers to is not
// reported to the tracer here.
bool Builtin::Trace(Tracer& tracer) const {
  tracer.Visit(recv_);
  return true;
}

void Builtin::Freeze() {
  // The flag is set before the receiver is frozen, so a reference cycle leading back here stops at
  // this check.
  if (frozen_) return;
  frozen_ = true;
  starlark::Freeze(recv_);
}

Builtin* NewBuiltin(Heap& h, std::string_view name, BuiltinFn fn, const void* data) {
  // Passes a view of the interned text, not of the caller's buffer.
  return h.New<Builtin>(String::Intern(name)->view(), fn, data);
}

// Module --------------------------------------------------------------------------

void Module::SetMember(std::string_view name, Value v) {
  // Finds the first member not less than name: either the match or the place to insert. With "a"
  // and "c" present, "b" goes in before "c". Member's binary search depends on this order.
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const auto& m, std::string_view n) { return m.first < n; });
  if (it != members_.end() && it->first == name) {
    it->second = v;
  } else {
    members_.emplace(it, std::string(name), v);
  }
}

std::optional<Value> Module::Member(std::string_view name) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const auto& m, std::string_view n) { return m.first < n; });
  // The search may land on the next greater name, so equality must still be checked.
  if (it != members_.end() && it->first == name) return it->second;
  return std::nullopt;
}

void Module::Repr(Printer& p) const {
  p.out += "<module \"";
  p.out += name_;
  p.out += "\">";
}

// A missing member is an empty optional, not an error, which lets getattr fall back to its
// default.
Result<std::optional<Value>> Module::Attr(Thread&, std::string_view name) const {
  return Member(name);
}

void Module::AttrNames(std::vector<std::string>& out) const {
  for (const auto& m : members_) out.push_back(m.first);
}

bool Module::Trace(Tracer& tracer) const {
  for (const auto& m : members_) tracer.Visit(m.second);
  return true;
}

void Module::Freeze() {
  if (frozen_) return;
  frozen_ = true;
  for (const auto& m : members_) starlark::Freeze(m.second);
}

// Scans the table in order, and the first match wins. Each successful lookup allocates a new
// Builtin on the thread's heap; no match gives an empty optional.
Result<std::optional<Value>> BindMethod(Thread& t, std::span<const NativeMethod> table,
                                        std::string_view name, Value recv) {
  for (const NativeMethod& m : table) {
    if (m.name == name) return std::optional<Value>(t.heap().New<Builtin>(m.name, m.fn, nullptr, recv));
  }
  return std::optional<Value>();
}

// Appends in table order, keeping what out already holds; dir() does its own sorting and removal
// of duplicates.
void AppendMethodNames(std::span<const NativeMethod> table, std::vector<std::string>& out) {
  for (const NativeMethod& m : table) out.emplace_back(m.name);
}

}  // namespace fenra::starlark
