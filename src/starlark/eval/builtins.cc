// The universal built-in functions: len, range, sorted, str and the rest.
#include "starlark/eval/builtins.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace fenra::starlark::internal {

namespace {

using base::DecodeRune;

std::string Type(Value v) { return std::string(v.TypeName()); }

// Calls f(elem) for each element of the iterable x until f returns false.
// f must not run Starlark code: lists are read in place.
template <typename F>
Status Each(Thread& t, std::string_view fn, Value x, F f) {
  std::span<const Value> items;
  if (SeqItems(x, &items)) {
    for (Value v : items) {
      if (!f(v)) break;
    }
    return {};
  }
  Result<std::unique_ptr<Iterator>> it = Iterate(t, x);
  if (!it.ok()) return Prefixed(fn, it.error());
  IterGuard guard(std::move(*it));
  Value v;
  while (guard.Next(&v)) {
    if (!f(v)) break;
  }
  return {};
}

// x < y, with fast paths for the common kinds.
Result<bool> Less(Thread& t, Value x, Value y) {
  if (x.is_small_int() && y.is_small_int()) return x.int_value() < y.int_value();
  if (x.is_string() && y.is_string()) return StrView(x) < StrView(y);
  return Compare(t, CompareOp::Lt, x, y);
}

// Stable merge sort by a comparison that may fail; stops at the first error.
template <typename Vec, typename LessFn>
Status MergeSort(Vec& v, LessFn less) {
  using T = typename Vec::value_type;
  const size_t n = v.size();
  constexpr size_t kRun = 16;
  for (size_t lo = 0; lo < n; lo += kRun) {
    size_t hi = std::min(lo + kRun, n);
    for (size_t i = lo + 1; i < hi; ++i) {
      T x = v[i];
      size_t j = i;
      while (j > lo) {
        Result<bool> r = less(x, v[j - 1]);
        if (!r.ok()) return r.error();
        if (!*r) break;
        v[j] = v[j - 1];
        --j;
      }
      v[j] = x;
    }
  }
  if (n <= kRun) return {};
  std::vector<T> tmp(n);
  for (size_t width = kRun; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // Takes from the right run only when strictly less: equal elements keep their order.
        Result<bool> r = less(v[j], v[i]);
        if (!r.ok()) return r.error();
        tmp[k++] = *r ? v[j++] : v[i++];
      }
      while (i < mid) tmp[k++] = v[i++];
      while (j < hi) tmp[k++] = v[j++];
    }
    if constexpr (std::is_same_v<Vec, std::vector<T>>) {
      v.swap(tmp);
    } else {
      std::copy(tmp.begin(), tmp.end(), v.begin());  // storage of another allocator
    }
  }
  return {};
}

// Parses an int literal: optional sign, optional base prefix (0x, 0o, 0b;
// with an explicit base only its own prefix), digits. Base 0 infers the base
// from the prefix and, like a literal, allows no leading zeros otherwise.
// Returns nullopt for bad syntax.
Result<std::optional<Value>> ParseIntLiteral(Thread& t, std::string_view s, int base) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int b = base;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    int pb = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    if (pb != 0 && (base == 0 || base == pb)) {
      b = pb;
      s.remove_prefix(2);
    } else if (base == 0) {
      if (s.find_first_not_of('0') != std::string_view::npos) return std::optional<Value>();
      return std::optional<Value>(Value::Int(0));
    }
  }
  if (b == 0) b = 10;
  if (s.empty()) return std::optional<Value>();
  uint64_t acc = 0;
  bool big = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return std::optional<Value>();
    }
    if (d >= b) return std::optional<Value>();
    if (!big && (__builtin_mul_overflow(acc, static_cast<uint64_t>(b), &acc) ||
                 __builtin_add_overflow(acc, static_cast<uint64_t>(d), &acc))) {
      big = true;
    }
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
  if (!big && acc <= kMaxPos)
    return std::optional<Value>(Value::Int(neg ? -int64_t(acc) : int64_t(acc)));
  if (!big && neg && acc == kMaxPos + 1) return std::optional<Value>(Value::Int(INT64_MIN));
  if (s.size() > static_cast<size_t>(kMaxElements)) return std::optional<Value>();
  std::string digits(s);
  mpz_t z;
  mpz_init(z);
  mpz_set_str(z, digits.c_str(), b);
  if (neg) mpz_neg(z, z);
  Result<Value> v = FromMpz(t, z);
  mpz_clear(z);
  if (!v.ok()) return v.error();
  return std::optional<Value>(*v);
}

// Parses a float literal (decimal digits with an optional fraction and
// exponent), or inf, infinity or nan in any case, with an optional sign.
std::optional<double> ParseFloatLiteral(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto lower_eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if ((a[i] | 0x20) != b[i]) return false;
    }
    return true;
  };
  if (lower_eq(s, "inf") || lower_eq(s, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (lower_eq(s, "nan")) return std::nan("");
  // Check the syntax, and note the decimal magnitude for results out of range.
  size_t i = 0, n = s.size();
  size_t int_digits = 0, frac_digits = 0;
  int64_t lead = -1;  // position of the first non-zero digit among all digits
  int64_t pos = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') {
    if (lead < 0 && s[i] != '0') lead = pos;
    ++i, ++int_digits, ++pos;
  }
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      if (lead < 0 && s[i] != '0') lead = pos;
      ++i, ++frac_digits, ++pos;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  int64_t exp = 0;
  if (i < n && (s[i] | 0x20) == 'e') {
    ++i;
    bool eneg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i == n) return std::nullopt;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (eneg) exp = -exp;
  }
  if (i != n) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + n, d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Decimal exponent of the leading digit decides overflow or underflow.
    int64_t mag = lead < 0 ? -1 : static_cast<int64_t>(int_digits) - 1 - lead + exp;
    d = mag > 0 ? HUGE_VAL : 0.0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + n) {
    return std::nullopt;
  }
  return neg ? -d : d;
}

// Builtins ------------------------------------------------------------------

Result<Value> Abs(Thread& t, const Builtin&, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("abs", args, 1, {{"x", &x}}));
  if (x.is_float()) return Value::Float(std::fabs(x.float_value()));
  if (x.is_int()) {
    if (IntSign(x) >= 0) return x;
    return Unary(t, '-', x);
  }
  return Errorf("abs: got %s, want int or float", Type(x).c_str());
}

Result<Value> All(Thread& t, const Builtin&, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("all", args, 1, {{"x", &x}}));
  bool all = true;
  FENRA_RETURN_IF_ERROR(Each(t, "all", x, [&](Value v) { return all = v.Truth(); }));
  return Value::Bool(all);
}

Result<Value> Any(Thread& t, const Builtin&, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("any", args, 1, {{"x", &x}}));
  bool any = false;
  FENRA_RETURN_IF_ERROR(Each(t, "any", x, [&](Value v) { return !(any = v.Truth()); }));
  return Value::Bool(any);
}

Result<Value> BoolFn(Thread&, const Builtin&, Args args) {
  Value x = Value::Bool(false);
  FENRA_RETURN_IF_ERROR(UnpackPositional("bool", args, 0, {{"x?", &x}}));
  return Value::Bool(x.Truth());
}

Result<Value> BytesFn(Thread& t, const Builtin&, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("bytes", args, 1, {{"x", &x}}));
  if (x.is(ObjKind::Bytes)) return x;
  if (x.is_string()) return Value(Bytes::New(t.heap(), StrView(x)));
  std::string out;
  Error bad;
  FENRA_RETURN_IF_ERROR(Each(t, "bytes", x, [&](Value v) {
    std::optional<int64_t> b = v.is_int() ? Int64(v) : std::nullopt;
    if (!b || *b < 0 || *b > 255) {
      bad = v.is_int() ? Errorf("bytes: element %s out of range [0:255]", IntToString(v).c_str())
                       : Errorf("bytes: got %s element, want int", Type(v).c_str());
      return false;
    }
    out.push_back(static_cast<char>(*b));
    return true;
  }));
  if (!bad.empty()) return bad;
  return Value(Bytes::New(t.heap(), out));
}

Result<Value> Chr(Thread& t, const Builtin&, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("chr", args, 1, {{"i", &x}}));
  if (!x.is_int()) return Errorf("chr: got %s, want int", Type(x).c_str());
  std::optional<int64_t> cp = Int64(x);
  if (!cp || *cp < 0 || *cp > 0x10FFFF) {
    return Errorf("chr: Unicode code point %s out of range (<0 or >0x10FFFF)",
                  IntToString(x).c_str());
  }
  std::string s;
  base::AppendRune(s, static_cast<char32_t>(*cp));
  return MakeString(t, s);
}

Result<Value> DictFn(Thread& t, const Builtin&, Args args) {
  if (args.positional.size() > 1) {
    return Errorf("dict: got %zu positional arguments, want at most 1", args.positional.size());
  }
  Dict* d = t.heap().New<Dict>();
  Value pairs = args.positional.empty() ? Value::None() : args.positional[0];
  FENRA_RETURN_IF_ERROR(DictUpdate(t, d, "dict", pairs, args.keywords, true));
  return Value(d);
}

Result<Value> Dir(Thread& t, const Builtin&, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("dir", args, 1, {{"x", &x}}));
  std::vector<std::string> names;
  if (x.is_object()) x.object()->AttrNames(names);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<Value> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(MakeString(t, n));
  return NewList(t, std::move(out));
}

Result<Value> Enumerate(Thread& t, const Builtin&, Args args) {
  Value x, start = Value::Int(0);
  FENRA_RETURN_IF_ERROR(UnpackPositional("enumerate", args, 1, {{"x", &x}, {"start?", &start}}));
  if (!start.is_int()) {
    return Errorf("enumerate: got %s for start, want int", Type(start).c_str());
  }
  std::vector<Value> items;
  ChargeGuard guard(t, items);
  FENRA_RETURN_IF_ERROR(Elements(t, "enumerate", x, items));
  std::optional<int64_t> first = Int64(start);
  for (size_t i = 0; i < items.size(); ++i) {
    Value index;
    int64_t k;
    if (first && !__builtin_add_overflow(*first, static_cast<int64_t>(i), &k)) {
      index = Value::Int(k);
    } else {
      Result<Value> big = Binary(t, BinaryOp::Plus, start, Value::Int(static_cast<int64_t>(i)));
      if (!big.ok()) return Prefixed("enumerate", big.error());
      index = *big;
    }
    const Value pair[2] = {index, items[i]};
    items[i] = Value(Tuple::New(t.heap(), pair));
  }
  return NewList(t, std::move(items), true);
}

// Joins the str() forms of the positional arguments with the keyword `sep`
// (default " "), the only keyword allowed.
Result<std::string> JoinArgs(std::string_view fn, Args args) {
  std::string_view sep = " ";
  for (const Kwarg& kw : args.keywords) {
    if (kw.name->view() != "sep") {
      return Errorf("%.*s: unexpected keyword argument \"%.*s\"", static_cast<int>(fn.size()),
                    fn.data(), static_cast<int>(kw.name->size()), kw.name->data());
    }
    if (!kw.value.is_string()) {
      return Errorf("%.*s: for parameter sep, got %s, want string", static_cast<int>(fn.size()),
                    fn.data(), Type(kw.value).c_str());
    }
    sep = StrView(kw.value);
  }
  std::string out;
  for (size_t i = 0; i < args.positional.size(); ++i) {
    if (i > 0) out.append(sep);
    AppendStr(out, args.positional[i]);
  }
  return out;
}

Result<Value> Fail(Thread&, const Builtin&, Args args) {
  Result<std::string> text = JoinArgs("fail", args);
  if (!text.ok()) return text.error();
  return Error("fail: " + *text);
}

Result<Value> FloatFn(Thread&, const Builtin&, Args args) {
  Value x = Value::Float(0);
  FENRA_RETURN_IF_ERROR(UnpackPositional("float", args, 0, {{"x?", &x}}));
  if (x.is_float()) return x;
  if (x.is_bool()) return Value::Float(x.bool_value() ? 1.0 : 0.0);
  if (x.is_int()) {
    double d = IntToDouble(x);
    if (!std::isfinite(d)) return Errorf("float: int too large to convert to float");
    return Value::Float(d);
  }
  if (x.is_string()) {
    std::optional<double> d = ParseFloatLiteral(StrView(x));
    if (!d) {
      std::string q;
      AppendQuoted(q, StrView(x), false);
      return Errorf("float: invalid float literal: %s", q.c_str());
    }
    return Value::Float(*d);
  }
  return Errorf("float: got %s, want number or string", Type(x).c_str());
}

// The attribute name of x, or nullopt when it has none.
Result<std::optional<Value>> FindAttr(Thread& t, Value x, std::string_view name) {
  if (!x.is_object()) return std::optional<Value>();
  return x.object()->Attr(t, name);
}

Result<Value> Getattr(Thread& t, const Builtin&, Args args) {
  Value x, dflt;
  std::string_view name;
  FENRA_RETURN_IF_ERROR(
      UnpackPositional("getattr", args, 2, {{"x", &x}, {"name", &name}, {"default?", &dflt}}));
  Result<std::optional<Value>> v = FindAttr(t, x, name);
  if (!v.ok()) return Prefixed("getattr", v.error());
  if (v->has_value()) return **v;
  if (args.positional.size() == 3) return dflt;
  Result<Value> err = GetAttr(t, x, name);  // for its message
  if (!err.ok()) return Prefixed("getattr", err.error());
  return err;
}

Result<Value> Hasattr(Thread& t, const Builtin&, Args args) {
  Value x;
  std::string_view name;
  FENRA_RETURN_IF_ERROR(UnpackPositional("hasattr", args, 2, {{"x", &x}, {"name", &name}}));
  Result<std::optional<Value>> v = FindAttr(t, x, name);
  if (!v.ok()) return Prefixed("hasattr", v.error());
  return Value::Bool(v->has_value());
}

// The polynomial hash over UTF-16 code units that Java's String.hashCode
// computes, so that hash values are stable across implementations.
Result<Value> Hash(Thread&, const Builtin&, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("hash", args, 1, {{"x", &x}}));
  if (!x.is_string()) return Errorf("hash: got %s, want string", Type(x).c_str());
  std::string_view s = StrView(x);
  uint32_t h = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      h = 31 * h + c;
      ++i;
      continue;
    }
    char32_t r = DecodeRune(s, i);
    if (r >= 0x10000) {
      r -= 0x10000;
      h = 31 * h + (0xD800 + (r >> 10));
      h = 31 * h + (0xDC00 + (r & 0x3FF));
    } else {
      h = 31 * h + r;
    }
  }
  return Value::Int(static_cast<int32_t>(h));
}

Result<Value> IntFn(Thread& t, const Builtin&, Args args) {
  if (args.positional.size() == 1 && args.keywords.empty()) {
    // int(x) of a number: no base to look for.
    Value x = args.positional[0];
    if (x.is_small_int()) return x;
    if (x.is_float()) {
      double d = x.float_value();
      // Inside the int64 range the truncation is exact.
      if (d > -9.2e18 && d < 9.2e18) return Value::Int(static_cast<int64_t>(d));
    }
  }
  Value x, base_v;
  FENRA_RETURN_IF_ERROR(UnpackArgs("int", args, {{"x", &x}, {"base?", &base_v}}));
  // A base given at all, by position or by keyword (even None), needs a string.
  bool explicit_base = args.positional.size() > 1 ||
                       std::any_of(args.keywords.begin(), args.keywords.end(),
                                   [](const Kwarg& kw) { return kw.name->view() == "base"; });
  if (explicit_base && !x.is_string()) {
    return Errorf("int: can't convert non-string with explicit base");
  }
  if (x.is_int()) return x;
  if (x.is_bool()) return Value::Int(x.bool_value() ? 1 : 0);
  if (x.is_float()) {
    double d = x.float_value();
    if (!std::isfinite(d)) {
      std::string s;
      AppendFloat(s, d);
      return Errorf("int: cannot convert float %s to integer", s.c_str());
    }
    return IntFromDouble(t.heap(), d);
  }
  if (!x.is_string())
    return Errorf("int: got %s, want int, float, bool or string", Type(x).c_str());
  int64_t base = 10;
  if (explicit_base) {
    if (!base_v.is_int()) return Errorf("int: got %s for base, want int", Type(base_v).c_str());
    // A base beyond 64 bits reads as -1: out of range as well.
    const int64_t b = Int64(base_v).value_or(-1);
    if (b != 0 && (b < 2 || b > 36)) return Errorf("int: base must be an integer >= 2 && <= 36");
    base = b;
  }
  Result<std::optional<Value>> v = ParseIntLiteral(t, StrView(x), static_cast<int>(base));
  if (!v.ok()) return Prefixed("int", v.error());
  if (!v->has_value()) {
    std::string q;
    AppendQuoted(q, StrView(x), false);
    return Errorf("int: invalid literal with base %lld: %s", static_cast<long long>(base),
                  q.c_str());
  }
  return **v;
}

Result<Value> LenFn(Thread&, const Builtin&, Args args) {
  Value x;
  if (args.positional.size() == 1 && args.keywords.empty()) {
    x = args.positional[0];
  } else {
    FENRA_RETURN_IF_ERROR(UnpackPositional("len", args, 1, {{"x", &x}}));
  }
  std::optional<int64_t> n = Len(x);
  if (!n) return Errorf("len: value of type %s has no len", Type(x).c_str());
  return Value::Int(*n);
}

Result<Value> ListFn(Thread& t, const Builtin&, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("list", args, 0, {{"x?", &x}}));
  std::vector<Value> items;
  ChargeGuard guard(t, items);
  if (args.positional.size() == 1) FENRA_RETURN_IF_ERROR(Elements(t, "list", x, items));
  return NewList(t, std::move(items), true);
}

// max and min: the greatest (or least) element of one iterable argument or of
// several arguments, compared by key(x) when `key` is given. The first of
// equal elements wins.
Result<Value> Extreme(Thread& t, Args args, std::string_view fn, CompareOp better) {
  Value key;
  for (const Kwarg& kw : args.keywords) {
    if (kw.name->view() != "key") {
      return Errorf("%.*s: unexpected keyword argument \"%.*s\"", static_cast<int>(fn.size()),
                    fn.data(), static_cast<int>(kw.name->size()), kw.name->data());
    }
    key = kw.value;
  }
  if (args.positional.empty()) {
    return Errorf("%.*s: got no arguments, want at least 1", static_cast<int>(fn.size()),
                  fn.data());
  }
  std::vector<Value> items;
  ChargeGuard guard(t, items);
  if (args.positional.size() == 1) {
    FENRA_RETURN_IF_ERROR(Elements(t, fn, args.positional[0], items));
  } else {
    items.assign(args.positional.begin(), args.positional.end());
  }
  if (items.empty()) {
    return Errorf("%.*s: argument is an empty sequence", static_cast<int>(fn.size()), fn.data());
  }
  auto key_of = [&](Value v) -> Result<Value> {
    if (key.is_none()) return v;
    const Value arg[1] = {v};
    return Call(t, key, arg);
  };
  Value best = items[0];
  Result<Value> best_key = key_of(best);
  if (!best_key.ok()) return best_key.error();
  for (size_t i = 1; i < items.size(); ++i) {
    Result<Value> k = key_of(items[i]);
    if (!k.ok()) return k.error();
    Result<bool> r = better == CompareOp::Lt ? Less(t, *k, *best_key) : Less(t, *best_key, *k);
    if (!r.ok()) return Prefixed(fn, r.error());
    if (*r) {
      best = items[i];
      best_key = std::move(k);
    }
  }
  return best;
}

Result<Value> Max(Thread& t, const Builtin&, Args args) {
  return Extreme(t, args, "max", CompareOp::Gt);
}

Result<Value> Min(Thread& t, const Builtin&, Args args) {
  return Extreme(t, args, "min", CompareOp::Lt);
}

Result<Value> Ord(Thread&, const Builtin&, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("ord", args, 1, {{"s", &x}}));
  if (const Bytes* b = x.as<Bytes>()) {
    if (b->view().size() != 1) {
      return Errorf("ord: bytes has length %zu, want 1", b->view().size());
    }
    return Value::Int(static_cast<unsigned char>(b->view()[0]));
  }
  if (!x.is_string()) return Errorf("ord: got %s, want string", Type(x).c_str());
  std::string_view s = StrView(x);
  size_t i = 0;
  char32_t r = 0;
  if (!s.empty()) r = DecodeRune(s, i);
  if (s.empty() || i != s.size()) {
    return Errorf("ord: string encodes %zu Unicode code points, want 1", base::RuneCount(s));
  }
  return Value::Int(r);
}

Result<Value> Print(Thread& t, const Builtin&, Args args) {
  Result<std::string> text = JoinArgs("print", args);
  if (!text.ok()) return text.error();
  if (t.print) {
    t.print(t, *text);
  } else {
    text->push_back('\n');
    fwrite(text->data(), 1, text->size(), stderr);
  }
  return Value::None();
}

Result<Value> RangeFn(Thread& t, const Builtin&, Args args) {
  int64_t a = 0, b = 0, step = 1;
  FENRA_RETURN_IF_ERROR(
      UnpackPositional("range", args, 1, {{"start_or_stop", &a}, {"stop?", &b}, {"step?", &step}}));
  int64_t start = 0, stop = a;
  if (args.positional.size() >= 2) start = a, stop = b;
  if (step == 0) return Errorf("range: step argument must not be zero");
  __int128 span =
      step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
  __int128 abs_step = step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step);
  __int128 len = span <= 0 ? 0 : (span - 1) / abs_step + 1;
  if (len > INT64_MAX) return Errorf("range: too many elements");
  return Value(t.heap().New<Range>(start, stop, step, static_cast<int64_t>(len)));
}

Result<Value> Repr(Thread& t, const Builtin&, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("repr", args, 1, {{"x", &x}}));
  std::string out;
  AppendRepr(out, x);
  return MakeString(t, out);
}

Result<Value> Reversed(Thread& t, const Builtin&, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("reversed", args, 1, {{"sequence", &x}}));
  std::vector<Value> items;
  ChargeGuard guard(t, items);
  FENRA_RETURN_IF_ERROR(Elements(t, "reversed", x, items));
  std::reverse(items.begin(), items.end());
  return NewList(t, std::move(items), true);
}

Result<Value> SetFn(Thread& t, const Builtin&, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("set", args, 0, {{"x?", &x}}));
  Set* s = t.heap().New<Set>();
  if (args.positional.empty()) return Value(s);
  Status err;
  FENRA_RETURN_IF_ERROR(Each(t, "set", x, [&](Value v) {
    err = s->Add(t, v);
    return err.ok();
  }));
  if (!err.ok()) return Prefixed("set", err.error());
  return Value(s);
}

// The kinds of sort keys that order without the general comparison: every
// key of one column (the key itself, or one position of tuple keys) is of the
// same one of these kinds, so two keys compare by plain machine operations
// and no comparison can fail.
enum class KeyKind : uint8_t { kNone, kInt, kFloat, kString, kMixed };

inline KeyKind KindOfKey(Value k) {
  if (k.is_small_int()) return KeyKind::kInt;
  if (k.is_float()) return KeyKind::kFloat;
  if (k.is_string()) return KeyKind::kString;
  return KeyKind::kMixed;
}

// Folds one more key's kind into a column's kind.
inline KeyKind JoinKind(KeyKind column, KeyKind k) {
  return column == KeyKind::kNone || column == k ? k : KeyKind::kMixed;
}

// Three-way comparison of two keys of the same uniform kind.
inline int CompareUniform(Value x, Value y) {
  if (x.is_small_int()) {
    int64_t a = x.int_value(), b = y.int_value();
    return a < b ? -1 : a > b ? 1 : 0;
  }
  if (x.is_float()) return FloatCompare(x.float_value(), y.float_value());
  int c = StrView(x).compare(StrView(y));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// A stable sort. std::stable_sort takes a temporary buffer from the
// allocator whatever the length; the short lists feature programs mostly sort
// go through an insertion sort instead, which is stable and needs none.
template <typename It, typename LessFn>
void StableSort(It first, It last, LessFn less) {
  constexpr std::ptrdiff_t kShort = 16;
  if (last - first > kShort) {
    std::stable_sort(first, last, less);
    return;
  }
  if (first == last) return;
  for (It i = first + 1; i != last; ++i) {
    auto x = std::move(*i);
    It j = i;
    for (; j != first && less(x, *(j - 1)); --j) *j = std::move(*(j - 1));
    *j = std::move(x);
  }
}

// Sorts v stably by keys all of uniform kind K, ascending or descending.
template <KeyKind K, typename Vec, typename KeyOf>
void SortUniform(Vec& v, KeyOf key, bool reverse) {
  using T = typename Vec::value_type;
  auto less = [&](const T& a, const T& b) {
    Value x = key(a), y = key(b);
    if constexpr (K == KeyKind::kInt) {
      return reverse ? y.int_value() < x.int_value() : x.int_value() < y.int_value();
    } else if constexpr (K == KeyKind::kFloat) {
      int c = FloatCompare(x.float_value(), y.float_value());
      return reverse ? c > 0 : c < 0;
    } else {
      std::string_view a_text = StrView(x), b_text = StrView(y);
      return reverse ? b_text < a_text : a_text < b_text;
    }
  };
  StableSort(v.begin(), v.end(), less);
}

// Whether every key is of one uniform kind, or every key is a tuple whose
// elements at each position share one uniform kind (tuples may differ in
// length; at most 8 positions); *tuples tells which. Such keys order by
// CompareUniform and CompareUniformTuples exactly as the general comparison
// orders them (floats in its total order, NaN included; on a tie of the
// common positions the shorter tuple first).
template <typename Vec, typename KeyOf>
bool UniformKeys(const Vec& v, KeyOf key, bool* tuples, KeyKind* kind) {
  using T = typename Vec::value_type;
  constexpr size_t kMaxColumns = 8;
  std::array<KeyKind, kMaxColumns> columns{};
  KeyKind scalar = KeyKind::kNone;
  bool any_tuple = false, any_scalar = false;
  for (const T& e : v) {
    Value k = key(e);
    if (const Tuple* tup = k.as<Tuple>()) {
      any_tuple = true;
      if (any_scalar || tup->size() > kMaxColumns) return false;
      for (size_t i = 0; i < tup->size(); ++i) {
        columns[i] = JoinKind(columns[i], KindOfKey((*tup)[i]));
        if (columns[i] == KeyKind::kMixed) return false;
      }
    } else {
      any_scalar = true;
      if (any_tuple) return false;
      scalar = JoinKind(scalar, KindOfKey(k));
      if (scalar == KeyKind::kMixed) return false;
    }
  }
  *tuples = any_tuple;
  *kind = scalar;
  return true;
}

// Three-way comparison of two tuples whose columns are uniform.
inline int CompareUniformTuples(const Tuple* a, const Tuple* b) {
  size_t n = std::min(a->size(), b->size());
  for (size_t i = 0; i < n; ++i) {
    int c = CompareUniform((*a)[i], (*b)[i]);
    if (c != 0) return c;
  }
  return a->size() < b->size() ? -1 : a->size() > b->size() ? 1 : 0;
}

// Sorts v stably by key(element), descending when `reverse` (equal keys keep
// their order either way). Keys of a uniform kind (all ints, all floats, all
// strings, or tuples of such columns) are compared directly; anything else
// goes through the general comparison.
template <typename Vec, typename KeyOf>
Status SortBy(Thread& t, Vec& v, KeyOf key, bool reverse) {
  using T = typename Vec::value_type;
  bool tuples = false;
  KeyKind kind = KeyKind::kNone;
  if (UniformKeys(v, key, &tuples, &kind)) {
    if (tuples) {
      StableSort(v.begin(), v.end(), [&](const T& a, const T& b) {
        int c = CompareUniformTuples(key(a).template cast<Tuple>(), key(b).template cast<Tuple>());
        return reverse ? c > 0 : c < 0;
      });
    } else if (kind == KeyKind::kInt) {
      SortUniform<KeyKind::kInt>(v, key, reverse);
    } else if (kind == KeyKind::kFloat) {
      SortUniform<KeyKind::kFloat>(v, key, reverse);
    } else if (kind == KeyKind::kString) {
      SortUniform<KeyKind::kString>(v, key, reverse);
    }
    return {};
  }
  return MergeSort(v, [&](const T& a, const T& b) {
    return reverse ? Less(t, key(b), key(a)) : Less(t, key(a), key(b));
  });
}

// Sorts items in place when every one is a small int, and says whether it did.
template <typename Vec>
bool SortSmallInts(Vec& items, bool reverse) {
  for (Value v : items) {
    if (!v.is_small_int()) return false;
  }
  if (reverse) {
    std::sort(items.begin(), items.end(),
              [](Value a, Value b) { return b.int_value() < a.int_value(); });
  } else {
    std::sort(items.begin(), items.end(),
              [](Value a, Value b) { return a.int_value() < b.int_value(); });
  }
  return true;
}

Result<Value> Sorted(Thread& t, const Builtin&, Args args) {
  // The iterable is positional; key and reverse are keyword-only.
  Value x, key;
  bool reverse = false;
  if (args.positional.size() != 1) {
    return Errorf("sorted: got %zu positional arguments, want 1", args.positional.size());
  }
  x = args.positional[0];
  for (const Kwarg& kw : args.keywords) {
    std::string_view name = kw.name->view();
    if (name == "key") {
      key = kw.value;
    } else if (name == "reverse") {
      if (!kw.value.is_bool()) {
        return Errorf("sorted: for parameter reverse: got %s, want bool", Type(kw.value).c_str());
      }
      reverse = kw.value.bool_value();
    } else {
      return Errorf("sorted: unexpected keyword argument \"%.*s\"", static_cast<int>(name.size()),
                    name.data());
    }
  }
  std::span<const Value> given;
  if (key.is_none() && SeqItems(x, &given)) {
    // A list or tuple sorted by its values: sorted in the new list's own
    // storage, with no temporary.
    if (static_cast<int64_t>(given.size()) > kMaxElements) {
      return Errorf("sorted: too many elements");
    }
    Heap& heap = t.heap();
    FENRA_RETURN_IF_ERROR(heap.CheckRoom(given.size() * sizeof(Value)));
    List* l = heap.New<List>(heap);
    ValueVec& v = l->items();
    v.assign(given.begin(), given.end());
    if (!SortSmallInts(v, reverse)) {
      if (Status s = SortBy(
              t, v, [](Value e) { return e; }, reverse);
          !s.ok()) {
        return Prefixed("sorted", s.error());
      }
    }
    return Value(l);
  }
  std::vector<Value> items;
  ChargeGuard guard(t, items);
  FENRA_RETURN_IF_ERROR(Elements(t, "sorted", x, items));
  Status s;
  if (key.is_none() && SortSmallInts(items, reverse)) {
    // Sorted as plain integers: equal ints cannot be told apart, so the
    // order among them, which a stable sort would keep, is not observable.
  } else if (key.is_none()) {
    s = SortBy(t, items, [](Value v) { return v; }, reverse);
  } else {
    struct Keyed {
      Value key, value;
    };
    std::vector<Keyed> keyed(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      const Value arg[1] = {items[i]};
      Result<Value> k = Call(t, key, arg);
      if (!k.ok()) return k.error();
      keyed[i] = {*k, items[i]};
    }
    s = SortBy(t, keyed, [](const Keyed& k) { return k.key; }, reverse);
    for (size_t i = 0; i < items.size(); ++i) items[i] = keyed[i].value;
  }
  if (!s.ok()) return Prefixed("sorted", s.error());
  return NewList(t, std::move(items), true);
}

Result<Value> StrFn(Thread& t, const Builtin&, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("str", args, 1, {{"x", &x}}));
  if (x.is_string()) return x;
  std::string out;
  AppendStr(out, x);
  return MakeString(t, out);
}

Result<Value> TupleFn(Thread& t, const Builtin&, Args args) {
  Value x;
  FENRA_RETURN_IF_ERROR(UnpackPositional("tuple", args, 0, {{"x?", &x}}));
  if (x.is(ObjKind::Tuple)) return x;
  if (args.positional.empty()) return Value(Tuple::New(t.heap(), 0));
  std::span<const Value> items;
  std::vector<Value> collected;
  ChargeGuard guard(t, collected);
  if (!SeqItems(x, &items)) {
    FENRA_RETURN_IF_ERROR(Elements(t, "tuple", x, collected));
    items = collected;
  }
  if (Status s = CheckBudget(t.heap(), items.size() * sizeof(Value)); !s.ok()) {
    return Prefixed("tuple", s.error());
  }
  return Value(Tuple::New(t.heap(), items));
}

// Type names of the built-in kinds, interned once so that type() allocates nothing.
Value TypeNameValue(Thread& t, Value x) {
  auto intern = [](std::string_view s) { return Value(const_cast<String*>(String::Intern(s))); };
  static const std::array<Value, 4> names = {intern("NoneType"), intern("bool"), intern("int"),
                                             intern("float")};
  switch (x.tag()) {
    case Value::Tag::None:
      return names[0];
    case Value::Tag::Bool:
      return names[1];
    case Value::Tag::Int:
      return names[2];
    case Value::Tag::Float:
      return names[3];
    case Value::Tag::Object:
      break;
  }
  if (x.is(ObjKind::BigInt)) return names[2];
  return MakeString(t, x.TypeName());
}

Result<Value> TypeFn(Thread& t, const Builtin&, Args args) {
  Value x;
  if (args.positional.size() == 1 && args.keywords.empty()) {
    x = args.positional[0];
  } else {
    FENRA_RETURN_IF_ERROR(UnpackPositional("type", args, 1, {{"x", &x}}));
  }
  return TypeNameValue(t, x);
}

Result<Value> Zip(Thread& t, const Builtin&, Args args) {
  if (!args.keywords.empty()) {
    return Errorf("zip: unexpected keyword argument \"%.*s\"",
                  static_cast<int>(args.keywords[0].name->size()), args.keywords[0].name->data());
  }
  const size_t n = args.positional.size();
  // Lists and tuples are read in place; other iterables are collected first.
  std::vector<std::span<const Value>> cols(n);
  std::vector<std::vector<Value>> collected(n);
  struct Release {
    Heap& heap;
    std::vector<std::vector<Value>>& vecs;
    ~Release() {
      for (const auto& v : vecs) heap.Uncharge(v.capacity() * sizeof(Value));
    }
  } release{t.heap(), collected};
  size_t rows = n == 0 ? 0 : SIZE_MAX;
  for (size_t i = 0; i < n; ++i) {
    if (!SeqItems(args.positional[i], &cols[i])) {
      FENRA_RETURN_IF_ERROR(Elements(t, "zip", args.positional[i], collected[i]));
      cols[i] = collected[i];
    }
    rows = std::min(rows, cols[i].size());
  }
  std::vector<Value> out;
  out.reserve(rows);
  for (size_t r = 0; r < rows; ++r) {
    Tuple* tu = Tuple::New(t.heap(), n);
    for (size_t i = 0; i < n; ++i) (*tu)[i] = cols[i][r];
    out.push_back(Value(tu));
  }
  return NewList(t, std::move(out));
}

struct BuiltinDef {
  std::string_view name;
  BuiltinFn fn;
};

constexpr BuiltinDef kBuiltins[] = {
    {"abs", Abs},         {"all", All},       {"any", Any},
    {"bool", BoolFn},     {"bytes", BytesFn}, {"chr", Chr},
    {"dict", DictFn},     {"dir", Dir},       {"enumerate", Enumerate},
    {"fail", Fail},       {"float", FloatFn}, {"getattr", Getattr},
    {"hasattr", Hasattr}, {"hash", Hash},     {"int", IntFn},
    {"len", LenFn},       {"list", ListFn},   {"max", Max},
    {"min", Min},         {"ord", Ord},       {"print", Print},
    {"range", RangeFn},   {"repr", Repr},     {"reversed", Reversed},
    {"set", SetFn},       {"sorted", Sorted}, {"str", StrFn},
    {"tuple", TupleFn},   {"type", TypeFn},   {"zip", Zip},
};

}  // namespace

// Runs once, inside the universe's one-time set-up (EnsureBuiltins), which
// alone guards it: a second guard here let two threads take the two guards in
// opposite orders and wait for each other at load time.
void RegisterBuiltins() {
  if (!Universe::Get("None")) Universe::Set("None", Value::None());
  if (!Universe::Get("True")) Universe::Set("True", Value::Bool(true));
  if (!Universe::Get("False")) Universe::Set("False", Value::Bool(false));
  for (const BuiltinDef& d : kBuiltins) {
    Builtin* b = NewBuiltin(ImmortalHeap(), d.name, d.fn);
    b->Freeze();
    Universe::Set(d.name, Value(b));
  }
}

namespace {
// Registers the builtins when the library is loaded, before any compilation.
[[maybe_unused]] const bool registered = Universe::IndexOf("None").has_value();
}  // namespace

}  // namespace fenra::starlark::internal
