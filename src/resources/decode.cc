// Unmarshal: the conversion steps, weak typing from text, and the combined
// error.
#include <boost/core/demangle.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/duration.h"
#include "resources/config.h"

namespace fenra::resources {

namespace internal {

namespace {

// Changes ASCII letters only and ignores the process locale; other bytes, UTF-8 ones included,
// come back as they are.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A character that is neither a digit nor a letter counts as 99, above any base used here. In base
// 16, 'f' gives 15 and passes, 'g' gives 16 and fails.
bool IsDigitIn(char c, int base) {
  c = Lower(c);
  int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : 99;
  return d < base;
}

// Underscores may only separate digits, or a base prefix from a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // '0': digit or prefix, '_': underscore, '!': anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) i++;
  bool hex = false;
  if (s.size() >= i + 2 && s[i] == '0' &&
      (Lower(s[i + 1]) == 'b' || Lower(s[i + 1]) == 'o' || Lower(s[i + 1]) == 'x')) {
    hex = Lower(s[i + 1]) == 'x';
    i += 2;
    // The prefix counts as a digit, so "0x_ff" is accepted.
    saw = '0';
  }
  // Looks at underscores alone: "1_000" passes, "_1", "1__0", "1_" and "1_.5" fail, and a text
  // without underscores passes whatever else it holds. The callers check the digits themselves.
  for (; i < s.size(); i++) {
    if (IsDigitIn(s[i], hex ? 16 : 10)) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

base::Error SyntaxError(std::string_view s, const char* what) {
  return base::Error(base::Format("cannot parse %s as %s", base::QuoteForError(s).c_str(), what));
}

base::Error RangeError(std::string_view s, const char* what) {
  return base::Error(
      base::Format("value %s out of range for %s", base::QuoteForError(s).c_str(), what));
}

// Reads the magnitude of an integer with an optional base prefix; false on a
// syntax error, *overflow on a value beyond 64 bits.
bool ParseMagnitude(std::string_view s, uint64_t* out, bool* overflow) {
  if (!UnderscoresOK(s)) return false;
  int base = 10;
  // Records that a digit was seen, so a bare prefix such as "0x", or nothing at all after a sign,
  // is a syntax error.
  bool any = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = Lower(s[1]);
    if (p == 'x' || p == 'b' || p == 'o') {
      base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
      s.remove_prefix(2);
    } else {
      // A leading 0 means octal, and is itself a digit.
      base = 8;
      s.remove_prefix(1);
      any = true;
    }
  }
  uint64_t v = 0;
  *overflow = false;
  for (char c : s) {
    if (c == '_') continue;
    if (!IsDigitIn(c, base)) return false;
    int d = c <= '9' ? c - '0' : Lower(c) - 'a' + 10;
    // Tested before the multiplication, which could wrap. With v = 1844674407370955161 in base 10,
    // a next digit of 5 gives exactly the 64-bit maximum and 6 sets the flag. The loop goes on
    // after an overflow so that a bad character further on is still reported as a syntax error;
    // callers must not use the value once the flag is set.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) *overflow = true;
    v = v * base + d;
    any = true;
  }
  *out = v;
  return any;
}

std::string TypeName(const char* prefix, int bits) { return prefix + std::to_string(bits); }

// Made once and kept for the life of the process. Parsing with it keeps '.' as the decimal point
// whatever locale the program has set.
locale_t CLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// True when s is a float literal as Go's strconv reads it (underscores already removed).
bool FloatSyntax(std::string_view s) {
  // Checks the whole text up front because ParseFloatText passes no end pointer to strtod_l:
  // "1.5x" would otherwise be read as 1.5.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  bool hex = s.size() >= i + 2 && s[i] == '0' && Lower(s[i + 1]) == 'x';
  if (hex) i += 2;
  int base = hex ? 16 : 10;
  bool digits = false;
  while (i < s.size() && IsDigitIn(s[i], base)) i++, digits = true;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && IsDigitIn(s[i], base)) i++, digits = true;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (!digits) return false;
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    // An exponent needs a decimal digit, even after a hexadecimal mantissa, so "1e" and "1e+" fail
    // while "0x1.8p1" passes.
    if (i >= s.size() || !IsDigitIn(s[i], 10)) return false;
    while (i < s.size() && IsDigitIn(s[i], 10)) i++;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs a p exponent
  }
  return i == s.size();
}

}  // namespace

// Takes these exact spellings only; "tRUE" or "yes" is a syntax error.
base::Result<bool> ParseBoolText(std::string_view s) {
  if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" ||
      s == "False") {
    return false;
  }
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  return SyntaxError(s, "bool");
}

base::Result<int64_t> ParseIntText(std::string_view s, int bits) {
  std::string name = TypeName("int", bits);
  if (s.empty()) return int64_t{0};
  // The sign is stripped from `digits` alone, so that errors quote the text as it was given.
  std::string_view digits = s;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t mag;
  bool overflow;
  if (!ParseMagnitude(digits, &mag, &overflow)) return SyntaxError(s, name.c_str());
  // For 8 bits the limit is 128: "-128" and "127" pass, "128" is out of range.
  uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
  if (overflow || (negative ? mag > limit : mag >= limit)) return RangeError(s, name.c_str());
  // Negating in unsigned arithmetic also works for the smallest value, whose magnitude does not
  // fit in int64_t.
  return negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

base::Result<uint64_t> ParseUintText(std::string_view s, int bits) {
  std::string name = TypeName("uint", bits);
  if (s.empty()) return uint64_t{0};
  uint64_t mag;
  bool overflow;
  // Any sign is a syntax error here, even in "+5" or "-0".
  if (s[0] == '+' || s[0] == '-' || !ParseMagnitude(s, &mag, &overflow)) {
    return SyntaxError(s, name.c_str());
  }
  // Shifting by 64 would be undefined, so the full width relies on the overflow flag alone. For 8
  // bits, 255 passes and 256 does not.
  if (overflow || (bits < 64 && mag >= (uint64_t{1} << bits))) return RangeError(s, name.c_str());
  return mag;
}

base::Result<double> ParseFloatText(std::string_view s, int bits) {
  std::string name = TypeName("float", bits);
  if (s.empty()) return 0.0;
  std::string_view body = s;
  double sign = 1;
  if (body[0] == '+' || body[0] == '-') {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  std::string lower;
  for (char c : body) lower += Lower(c);
  // Returned ahead of the range check below, so a written infinity is accepted while a number that
  // grows into one, such as "1e400", is refused.
  if (lower == "inf" || lower == "infinity") return sign * std::numeric_limits<double>::infinity();
  // The lengths differ when a sign was stripped, so "+nan" and "-nan" go on to fail the syntax
  // check.
  if (lower == "nan" && body.size() == s.size()) return std::numeric_limits<double>::quiet_NaN();
  // Has to run on the original text, before the underscores that strtod_l cannot read are taken
  // out.
  if (!UnderscoresOK(s)) return SyntaxError(s, name.c_str());
  std::string clean;
  for (char c : s) {
    if (c != '_') clean += c;
  }
  if (!FloatSyntax(clean)) return SyntaxError(s, name.c_str());
  errno = 0;
  // Reading 32-bit values with strtof_l rounds once, straight to float, and turns "1e39" into
  // infinity for the check below; as a double it would still be finite.
  double v = bits == 32 ? strtof_l(clean.c_str(), nullptr, CLocale())
                        : strtod_l(clean.c_str(), nullptr, CLocale());
  // Too small a magnitude rounds to zero quietly; too large a one is an error.
  if (std::isinf(v)) return RangeError(s, name.c_str());
  return v;
}

std::string ListTypeName(const char* elem) { return std::string("list of ") + elem; }

std::string OptionalTypeName(const char* elem) { return std::string("optional ") + elem; }

std::string ReadableTypeName(const std::type_info& type) {
  std::string name = boost::core::demangle(type.name());
  // The standard library's inline namespace is no part of how a type is written.
  for (size_t at; (at = name.find("std::__cxx11::")) != std::string::npos;) {
    // Keeps the five characters of "std::" and drops the nine of "__cxx11::". This comes first
    // because the string's long name below is spelled without that namespace.
    name.erase(at + 5, 9);
  }
  static constexpr std::string_view kString =
      "std::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  for (size_t at; (at = name.find(kString)) != std::string::npos;) {
    // Must come before the spaces ahead of '>' are removed, since the name searched for contains
    // one.
    name.replace(at, kString.size(), "std::string");
  }
  // "> >" is how the demangler closes nested templates; people write ">>".
  for (size_t at; (at = name.find(" >")) != std::string::npos;) name.erase(at, 1);
  return name;
}

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

using Hook = base::Result<std::any> (*)(const std::type_info&, const FieldType&, std::any);

// Like the other steps, hands the value back unchanged when the source or the target is not its
// own, which lets DecodeValue run them all in a row.
base::Result<std::any> StringToDuration(const std::type_info& from, const FieldType& to,
                                        std::any data) {
  if (from != typeid(std::string) || to.kind != FieldKind::kDuration) return data;
  base::Result<int64_t> d = base::ParseDuration(std::any_cast<const std::string&>(data));
  if (!d.ok()) return d.error();
  return std::any(Duration(*d));
}

base::Result<std::any> StringToTime(const std::type_info& from, const FieldType& to,
                                    std::any data) {
  if (from != typeid(std::string) || to.kind != FieldKind::kTime) return data;
  base::Result<Time> t = ParseRFC3339(std::any_cast<const std::string&>(data));
  if (!t.ok()) return t.error();
  return std::any(*t);
}

// Splits into texts whatever the element type is; DecodeValue converts the pieces afterwards. The
// empty text gives an empty list, "a,,b" gives three pieces with an empty one in the middle, and
// spaces around commas are kept.
base::Result<std::any> StringToList(const std::type_info& from, const FieldType& to,
                                    std::any data) {
  if (from != typeid(std::string) || to.kind != FieldKind::kList) return data;
  const std::string& s = std::any_cast<const std::string&>(data);
  std::vector<std::string> pieces;
  if (!s.empty()) {
    size_t start = 0;
    for (size_t comma; (comma = s.find(',', start)) != std::string::npos; start = comma + 1) {
      pieces.push_back(s.substr(start, comma - start));
    }
    pieces.push_back(s.substr(start));
  }
  return std::any(std::move(pieces));
}

// At most one step converts a given value, because each acts on a different target type. List
// elements pass through all of them again, one by one, through DecodeValue.
constexpr Hook kSteps[] = {&StringToDuration, &StringToTime, &StringToList, &stringToURLHookFunc};

// Decodes `data` into a value of exactly to.type, or adds to `errors`.
std::optional<std::any> DecodeValue(const FieldType& to, std::any data, const std::string& field,
                                    std::vector<FieldError>* errors) {
  // An optional field takes the value decoded for the type it holds.
  if (to.kind == FieldKind::kOptional) {
    // An optional URL does not come this way: it has a kind of its own and is handled by the last
    // step.
    std::optional<std::any> v = DecodeValue(*to.elem, std::move(data), field, errors);
    if (!v) return std::nullopt;
    return to.make_optional(std::move(*v));
  }
  for (Hook step : kSteps) {
    // The type is read before the value is moved into the call.
    const std::type_info& from = data.type();
    base::Result<std::any> r = step(from, to, std::move(data));
    if (!r.ok()) {
      errors->push_back(FieldError{field, r.error()});
      return std::nullopt;
    }
    data = std::move(*r);
  }
  // Ends the work for values a step has converted and for plain string fields, whose text no step
  // touches.
  if (data.type() == *to.type) return data;
  // Only booleans and numbers have a from_text.
  if (data.type() == typeid(std::string) && to.from_text != nullptr) {
    base::Result<std::any> r = to.from_text(std::any_cast<const std::string&>(data));
    if (!r.ok()) {
      errors->push_back(FieldError{field, r.error()});
      return std::nullopt;
    }
    return std::move(*r);
  }
  if (data.type() == typeid(std::vector<std::string>) && to.kind == FieldKind::kList) {
    auto& pieces = std::any_cast<std::vector<std::string>&>(data);
    std::vector<std::any> elems;
    elems.reserve(pieces.size());
    // The list of errors is shared by all fields of the call, so only growth from this point on
    // means that an element of this list failed.
    size_t before = errors->size();
    // Goes on after a bad element so that each one is reported: for integers, "1,x,3,y" adds
    // errors for [1] and [3], and the list as a whole is dropped.
    for (size_t i = 0; i < pieces.size(); i++) {
      std::optional<std::any> e = DecodeValue(*to.elem, std::any(std::move(pieces[i])),
                                              base::Format("%s[%zu]", field.c_str(), i), errors);
      if (e) elems.push_back(std::move(*e));
    }
    if (errors->size() != before) return std::nullopt;
    return to.make_list(std::move(elems));
  }
  // Fields of kind kOther end here, which keeps DecodeFields from calling their null `store`.
  errors->push_back(FieldError{
      field, base::Error(base::Format("cannot decode a text into a field of type %s", to.name))});
  return std::nullopt;
}

}  // namespace

base::Status DecodeFields(const ParsedConfig& config, std::span<const FieldRef> fields) {
  std::vector<FieldError> errors;
  for (const FieldRef& f : fields) {
    auto it = config.find(std::string(f.key));
    if (it == config.end()) {
      // Runs only when no key matches exactly, so an exact key wins over one that differs in case.
      // Among several such keys, the first in the map's order is taken.
      for (it = config.begin(); it != config.end(); ++it) {
        if (EqualFold(it->first, f.key)) break;
      }
    }
    if (it == config.end()) continue;
    std::optional<std::any> v =
        DecodeValue(*f.type, std::any(it->second), std::string(f.key), &errors);
    // DecodeValue returns a value of exactly the field's type, as the any_cast inside Store needs;
    // any other type would throw.
    if (v) f.type->store(f.ptr, std::move(*v));
  }
  if (errors.empty()) return {};
  auto body = std::make_shared<DecodeErrors>();
  body->message =
      base::Format("%zu error%s decoding:\n", errors.size(), errors.size() == 1 ? "" : "s");
  for (const FieldError& e : errors) {
    // Each line brings its own leading newline, which leaves a blank line after the heading. The
    // messages are put together before `errors` is moved into the body.
    body->message += base::Format("\n* %s: %s", e.field.c_str(), e.cause.message().c_str());
  }
  body->errors = std::move(errors);
  return base::Error(std::shared_ptr<const base::ErrorData>(std::move(body)));
}

}  // namespace internal

// Compares the exact type, not the kind. References need no scheme, so "/path" parses, and so does
// the empty text, which sets the optional to an empty URL.
base::Result<std::any> stringToURLHookFunc(const std::type_info& from, const FieldType& to,
                                           std::any data) {
  if (from != typeid(std::string) || *to.type != typeid(std::optional<boost::urls::url>)) {
    return data;
  }
  auto parsed = boost::urls::parse_uri_reference(std::any_cast<const std::string&>(data));
  if (!parsed) {
    return base::Error(
        base::Format("cannot parse %s as a URL: %s",
                     base::QuoteForError(std::any_cast<const std::string&>(data)).c_str(),
                     parsed.error().message().c_str()));
  }
  // The parse result only points into the text held by `data`, which ends with this call, so it is
  // copied into a URL that owns its characters.
  return std::any(std::optional<boost::urls::url>(boost::urls::url(*parsed)));
}

}  // namespace fenra::resources
