// Binding the arguments of a builtin call to its parameters.
#include <vector>

#include "starlark/eval/internal.h"

namespace fenra::starlark {

using internal::Errorf;

namespace {

// Moves a builtin's call arguments into the C++ variables that its Param entries describe.
// UnpackArgs takes positional and keyword arguments, UnpackPositional only positional ones with a
// minimum count; both hand each value to Store, which runs the parameter's converter. A converter
// writes the target and returns null, or returns the name of the wanted type, which StoreError
// puts into the message. Targets are written one at a time, so a failed call can leave the earlier
// ones changed.
[[gnu::noinline, gnu::cold]] Error StoreError(std::string_view fn, const Param& p, Value v,
                                              const char* want) {
  return Errorf("%.*s: for parameter %.*s: got %s, want %s", static_cast<int>(fn.size()),
                fn.data(), static_cast<int>(p.name.size()), p.name.data(),
                std::string(v.TypeName()).c_str(), want);
}

// Stores v through p's converter, with an error naming fn and the parameter.
inline Status Store(std::string_view fn, const Param& p, Value v) {
  // Without a converter the target must be a Value, which takes any argument as it is.
  if (p.conv == nullptr) {
    *static_cast<Value*>(p.target) = v;
    return {};
  }
  if (const char* want = p.conv(v, p.target)) [[unlikely]]
    return StoreError(fn, p, v, want);
  return {};
}

const char* Plural(size_t n) { return n == 1 ? "" : "s"; }

}  // namespace

// The target gets a view, not a copy, so the string must outlive its use.
const char* Param::ToString(Value v, void* target) {
  if (!v.is_string()) return "string";
  *static_cast<std::string_view*>(target) = StrView(v);
  return nullptr;
}

const char* Param::ToInt64(Value v, void* target) {
  if (!v.is_int()) return "int";
  std::optional<int64_t> i = Int64(v);
  // Ints can be larger than 64 bits; these get their own wording since the type itself is right.
  if (!i) return "int in the 64-bit range";
  *static_cast<int64_t*>(target) = *i;
  return nullptr;
}

const char* Param::ToDouble(Value v, void* target) {
  if (v.is_float()) {
    *static_cast<double*>(target) = v.float_value();
    return nullptr;
  }
  if (!v.is_int()) return "float";
  *static_cast<double*>(target) = IntToDouble(v);
  return nullptr;
}

const char* Param::ToBool(Value v, void* target) {
  if (!v.is_bool()) return "bool";
  *static_cast<bool*>(target) = v.bool_value();
  return nullptr;
}

Status UnpackArgs(std::string_view fn, Args args, std::initializer_list<Param> params) {
  const Param* ps = params.begin();
  size_t np = params.size();
  size_t npos = args.positional.size();
  if (npos > np) {
    return Errorf("%.*s: got %zu argument%s, want at most %zu", static_cast<int>(fn.size()),
                  fn.data(), npos, Plural(npos), np);
  }
  // Which parameters are bound; builtins have few, so a small array serves.
  bool bound_small[16] = {};
  std::vector<bool> bound_big;
  bool* bound = bound_small;
  // Above 16 parameters the flags move to the vector; bound is null then, which is how the two
  // lambdas pick their storage.
  if (np > 16) {
    bound_big.assign(np, false);
    bound = nullptr;
  }
  auto is_bound = [&](size_t i) { return bound ? bound[i] : static_cast<bool>(bound_big[i]); };
  auto set_bound = [&](size_t i) {
    if (bound) {
      bound[i] = true;
    } else {
      bound_big[i] = true;
    }
  };

  for (size_t i = 0; i < npos; ++i) {
    if (Status s = Store(fn, ps[i], args.positional[i]); !s.ok()) return s;
    set_bound(i);
  }
  for (const Kwarg& kw : args.keywords) {
    std::string_view name = kw.name->view();
    size_t i = 0;
    while (i < np && ps[i].name != name) ++i;
    if (i == np) {
      return Errorf("%.*s: unexpected keyword argument \"%.*s\"", static_cast<int>(fn.size()),
                    fn.data(), static_cast<int>(name.size()), name.data());
    }
    // For f(a, b) called as f(1, a=2), the positional pass has already bound a, so the keyword is
    // refused here.
    if (is_bound(i)) {
      return Errorf("%.*s: got multiple values for parameter %.*s", static_cast<int>(fn.size()),
                    fn.data(), static_cast<int>(name.size()), name.data());
    }
    if (Status s = Store(fn, ps[i], kw.value); !s.ok()) return s;
    set_bound(i);
  }
  // An optional parameter that got no argument keeps whatever its target held, so callers set
  // defaults beforehand.
  for (size_t i = 0; i < np; ++i) {
    if (!is_bound(i) && !ps[i].optional) {
      return Errorf("%.*s: missing argument for %.*s", static_cast<int>(fn.size()), fn.data(),
                    static_cast<int>(ps[i].name.size()), ps[i].name.data());
    }
  }
  return {};
}

Status UnpackPositional(std::string_view fn, Args args, size_t min,
                        std::initializer_list<Param> params) {
  if (!args.keywords.empty()) {
    std::string_view name = args.keywords[0].name->view();
    return Errorf("%.*s: unexpected keyword argument \"%.*s\"", static_cast<int>(fn.size()),
                  fn.data(), static_cast<int>(name.size()), name.data());
  }
  size_t n = args.positional.size();
  size_t max = params.size();
  if (n < min || n > max) {
    // With min 1 and max 3, no arguments gives "at least 1" and four give "at most 3"; with min
    // and max both 2 it reads "exactly 2".
    const char* bound = min == max ? "exactly" : n < min ? "at least" : "at most";
    size_t want = n < min ? min : max;
    return Errorf("%.*s: got %zu argument%s, want %s %zu", static_cast<int>(fn.size()), fn.data(),
                  n, Plural(n), bound, want);
  }
  const Param* ps = params.begin();
  for (size_t i = 0; i < n; ++i) {
    if (Status s = Store(fn, ps[i], args.positional[i]); !s.ok()) return s;
  }
  return {};
}

}  // namespace fenra::starlark
