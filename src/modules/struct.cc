// The `struct` builtin: immutable records of named fields, type "struct".
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "modules/internal/builders.h"
#include "modules/modules.h"

namespace fenra::modules {

namespace sl = fenra::starlark;

namespace internal {

namespace {

// Bound on nested structs in equality and hashing, so a deep chain of
// records fails cleanly instead of exhausting the native stack.
constexpr int kMaxNesting = 200;

// Struct nesting in progress on this thread: the comparison depth at which
// the innermost struct started, and the number of structs being hashed.
thread_local int t_equal_base = 0;
thread_local int t_hash_depth = 0;

// Restores a thread-local counter when a scope ends.
class ScopedValue {
 public:
  ScopedValue(int& slot, int value) : slot_(slot), saved_(slot) { slot_ = value; }
  ~ScopedValue() { slot_ = saved_; }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  int& slot_;
  int saved_;
};

// A record of named fields, sorted by name. Field names are strings in the
// heap that holds the struct (or interned keyword names), so they live as
// long as it does.
class Struct final : public sl::Object {
 public:
  using Field = std::pair<const sl::String*, sl::Value>;

  explicit Struct(std::vector<Field> fields)
      : Object(sl::ObjKind::Other), fields_(std::move(fields)) {}

  std::string_view TypeName() const override { return "struct"; }
  bool Trace(sl::Tracer& tracer) const override {
    for (const Field& f : fields_) {
      tracer.VisitObject(f.first);
      tracer.Visit(f.second);
    }
    return true;
  }

  void Repr(sl::Printer& p) const override {
    if (!p.Enter(this)) {
      p.out += "struct(...)";
      return;
    }
    p.out += "struct(";
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) p.out += ", ";
      p.out += fields_[i].first->view();
      p.out += " = ";
      p.Print(fields_[i].second);
    }
    p.out += ')';
    p.Leave();
  }

  sl::Result<std::optional<sl::Value>> Attr(sl::Thread&, std::string_view name) const override {
    auto it = Find(name);
    if (it == fields_.end()) return std::optional<sl::Value>();
    return std::optional<sl::Value>(it->second);
  }

  void AttrNames(std::vector<std::string>& out) const override {
    for (const Field& f : fields_) out.emplace_back(f.first->view());
  }

  sl::Result<uint64_t> Hash(sl::Thread& t) const override {
    if (t_hash_depth >= kMaxNesting) {
      return sl::Error(base::Format("hash: struct nested more than %d levels deep", kMaxNesting));
    }
    ScopedValue depth(t_hash_depth, t_hash_depth + 1);
    uint64_t h = 0x73747275ull ^ fields_.size();
    for (const Field& f : fields_) {
      sl::Result<uint64_t> v = sl::Hash(t, f.second);
      if (!v.ok()) return v.error();
      h = Mix(Mix(h, f.first->hash()), *v);
    }
    return h;
  }

  sl::Result<bool> Equal(sl::Thread& t, const Object& other, int depth) const override {
    const auto* o = dynamic_cast<const Struct*>(&other);
    if (o == nullptr || o->fields_.size() != fields_.size()) return false;
    // The interpreter's depth restarts at each call into sl::Equal; adding
    // it to the depth of enclosing structs bounds the whole nesting.
    int level = t_equal_base + depth + 1;
    if (level > kMaxNesting) {
      return sl::Error(
          base::Format("comparison exceeded the maximum nesting depth of %d", kMaxNesting));
    }
    ScopedValue base(t_equal_base, level);
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].first->view() != o->fields_[i].first->view()) return false;
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
      sl::Result<bool> eq = sl::Equal(t, fields_[i].second, o->fields_[i].second);
      if (!eq.ok() || !*eq) return eq;
    }
    return true;
  }

  void Freeze() override {
    if (frozen_) return;
    frozen_ = true;
    for (const Field& f : fields_) sl::Freeze(f.second);
  }

 private:
  static uint64_t Mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
  }

  std::vector<Field>::const_iterator Find(std::string_view name) const {
    auto it =
        std::lower_bound(fields_.begin(), fields_.end(), name,
                         [](const Field& f, std::string_view n) { return f.first->view() < n; });
    return it != fields_.end() && it->first->view() == name ? it : fields_.end();
  }

  std::vector<Field> fields_;
};

// Sorts fields by name; of repeated names the last one stays.
std::vector<Struct::Field> SortFields(std::vector<Struct::Field> fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Struct::Field& a, const Struct::Field& b) {
                     return a.first->view() < b.first->view();
                   });
  std::vector<Struct::Field> out;
  out.reserve(fields.size());
  for (const Struct::Field& f : fields) {
    if (!out.empty() && out.back().first->view() == f.first->view()) {
      out.back() = f;
    } else {
      out.push_back(f);
    }
  }
  return out;
}

sl::Result<sl::Value> MakeStruct(sl::Thread& t, const sl::Builtin&, sl::Args args) {
  if (!args.positional.empty()) return sl::Error("struct: unexpected positional arguments");
  std::vector<Struct::Field> fields;
  fields.reserve(args.keywords.size());
  for (const sl::Kwarg& kw : args.keywords) fields.emplace_back(kw.name, kw.value);
  return sl::Value(t.heap().New<Struct>(SortFields(std::move(fields))));
}

}  // namespace

sl::Value StructBuiltin() {
  sl::Builtin* b = sl::NewBuiltin(sl::ImmortalHeap(), "struct", MakeStruct);
  b->Freeze();
  return b;
}

}  // namespace internal

sl::Value NewStruct(sl::Heap& heap, std::vector<std::pair<std::string_view, sl::Value>> fields) {
  std::vector<internal::Struct::Field> named;
  named.reserve(fields.size());
  for (const auto& [name, value] : fields) named.emplace_back(sl::String::New(heap, name), value);
  return heap.New<internal::Struct>(internal::SortFields(std::move(named)));
}

}  // namespace fenra::modules
