// String formatting: `format % args` and str.format.
#include <charconv>
#include <cmath>
#include <cstring>

#include "starlark/eval/builtins.h"

namespace fenra::starlark::internal {

namespace {

// Writes v without an intermediate string. The 72 bytes hold the longest case, a minus sign and 64
// binary digits. Digits above 9 come out in lower case and negatives keep a plain sign, so -255 in
// base 16 gives "-ff".
void AppendInt64(std::string& out, int64_t v, int base = 10) {
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, r.ptr);
}

// Appends v through a Printer (the general path for containers and host types).
void AppendPrinted(std::string& out, Value v, bool str) {
  Printer p;
  // Lending the caller's string to the Printer makes it append after the text already there, with
  // no copy. The second swap must follow, or the caller would be left with the Printer's own
  // string.
  std::swap(p.out, out);
  p.Print(v, str);
  std::swap(p.out, out);
}

std::string_view TypeOf(Value v) { return v.TypeName(); }

}  // namespace

// Strings are appended raw here but quoted by AppendRepr. In both, small ints bypass the Printer
// because their text is the same either way.
void AppendStr(std::string& out, Value v) {
  if (v.is_string()) {
    out.append(StrView(v));
  } else if (v.is_small_int()) {
    AppendInt64(out, v.int_value());
  } else {
    AppendPrinted(out, v, true);
  }
}

void AppendRepr(std::string& out, Value v) {
  if (v.is_string()) {
    AppendQuoted(out, StrView(v), false);
  } else if (v.is_small_int()) {
    AppendInt64(out, v.int_value());
  } else {
    AppendPrinted(out, v, false);
  }
}

namespace {

// Go-style float conversions: %e and %f with six digits, %g with the
// shortest digits that round-trip, in exponent form when the decimal
// exponent is below -4 or at least 6. Non-finite values print like str().
void AppendFloatConv(std::string& out, double d, char conv) {
  bool upper = conv == 'E' || conv == 'F' || conv == 'G';
  size_t start = out.size();
  if (!std::isfinite(d)) {
    AppendFloat(out, d);
  } else {
    char buf[400];  // fixed notation of the largest double needs 309 digits + 7
    char* end = buf;
    switch (conv) {
      case 'e':
      case 'E':
        end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, 6).ptr;
        break;
      case 'f':
      case 'F':
        end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6).ptr;
        break;
      default: {
        // The shortest scientific form is produced first just to learn the decimal exponent.
        // 100000.0 gives "1e+05", so exp is 5 and it is redone as "100000"; 1234567.0 gives
        // "1.234567e+06" and stays.
        end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
        const char* e = static_cast<const char*>(memchr(buf, 'e', end - buf));
        int exp = 0;
        // from_chars accepts a minus sign but not a plus, so the plus is skipped along with the
        // 'e': "e+05" is read from "05", "e-04" from "-04".
        if (e != nullptr) std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
        if (exp >= -4 && exp < 6) {
          end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed).ptr;
        }
      }
    }
    out.append(buf, end);
  }
  // Starting at the old length leaves earlier output untouched. This also covers the text of
  // non-finite values.
  if (upper) {
    for (size_t i = start; i < out.size(); ++i) {
      char& c = out[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
}

// The operand of an integer conversion: an int, or a float truncated towards zero.
Result<Value> IntOperand(Thread& t, Value x, char conv) {
  if (x.is_int()) return x;
  if (x.is_float()) {
    double d = x.float_value();
    // Infinities and NaN have no integer value to truncate to, so they must be stopped before
    // IntFromDouble.
    if (!std::isfinite(d)) {
      std::string s;
      AppendFloat(s, d);
      return Errorf("%%%c format: cannot convert float %s to integer", conv, s.c_str());
    }
    return IntFromDouble(t.heap(), d);
  }
  // A string_view need not end in a NUL, so its length is passed as the precision, which printf
  // requires to be an int.
  return Errorf("%%%c format requires a number, not %.*s", conv, static_cast<int>(TypeOf(x).size()),
                TypeOf(x).data());
}

// Appends one operand under a one-byte conversion letter. The branches that fail do so before
// appending, so out is unchanged on error.
Status AppendConversion(Thread& t, std::string& out, char conv, Value x) {
  switch (conv) {
    case 's':
      AppendStr(out, x);
      return {};
    case 'r':
      AppendRepr(out, x);
      return {};
    case 'd':
    case 'i':
    case 'o':
    case 'x':
    case 'X': {
      Result<Value> n = IntOperand(t, x, conv);
      if (!n.ok()) return n.error();
      // No base prefix is written: 8 under %o gives "10", and 255 under %x gives "ff".
      int base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
      size_t start = out.size();
      if (n->is_small_int()) {
        AppendInt64(out, n->int_value(), base);
      } else {
        out.append(IntToString(*n, base));
      }
      if (conv == 'X') {
        for (size_t i = start; i < out.size(); ++i) {
          char& c = out[i];
          if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        }
      }
      return {};
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': {
      double d;
      if (x.is_float()) {
        d = x.float_value();
      } else if (x.is_int()) {
        d = IntToDouble(x);
        // An int beyond the range of double must fail here, since AppendFloatConv would accept an
        // infinity and print it.
        if (!std::isfinite(d))
          return Errorf("%%%c format: int too large to convert to float", conv);
      } else {
        return Errorf("%%%c format requires a number, not %.*s", conv,
                      static_cast<int>(TypeOf(x).size()), TypeOf(x).data());
      }
      AppendFloatConv(out, d, conv);
      return {};
    }
    case 'c': {
      if (x.is_int()) {
        std::optional<int64_t> cp = Int64(x);
        // The range is checked on the 64-bit value, before the narrowing cast. Otherwise
        // 4294967361 (2^32 + 65) would turn into 65 and print as "A".
        if (!cp || *cp < 0 || *cp > 0x10FFFF) {
          return Errorf("%%c format: code point %s out of range", IntToString(x).c_str());
        }
        base::AppendRune(out, static_cast<char32_t>(*cp));
        return {};
      }
      if (x.is_string()) {
        std::string_view s = StrView(x);
        size_t i = 0;
        // DecodeRune moves i past one code point, so the string holds exactly one when i lands on
        // its end. For "ab" i stops at 1 of 2 and the string is refused; the empty string has
        // nothing to decode.
        if (!s.empty()) base::DecodeRune(s, i);
        if (s.empty() || i != s.size()) {
          return Errorf("%%c format requires a string of one code point, got %zu bytes", s.size());
        }
        out.append(s);
        return {};
      }
      return Errorf("%%c format requires an int or a string, not %.*s",
                    static_cast<int>(TypeOf(x).size()), TypeOf(x).data());
    }
    default:
      return Errorf("unknown conversion %%%c", conv);
  }
}

}  // namespace

// Implements format % args by copying literal text up to the next '%', choosing an operand and
// passing it to AppendConversion. The operand is a value looked up by key, the next tuple element,
// or args itself when it is not a tuple. An error abandons the partial result.
Result<Value> Interpolate(Thread& t, std::string_view format, Value args) {
  StringScratch scratch;
  std::string& out = scratch.out();
  out.reserve(format.size() + 16);
  // Null when args is not a tuple, which makes args a single operand. A tuple is always spread:
  // "%s" % (1, 2) prints 1 and then fails for the unused 2, so printing a tuple takes a
  // one-element tuple around it.
  const Tuple* tuple = args.as<Tuple>();
  size_t next = 0;  // operands taken from args by position
  bool keyed = false;
  const size_t limit = MaxStringSize(t);
  const size_t n = format.size();
  size_t i = 0;
  while (i < n) {
    const void* pct = memchr(format.data() + i, '%', n - i);
    if (pct == nullptr) {
      out.append(format.substr(i));
      break;
    }
    size_t j = static_cast<const char*>(pct) - format.data();
    out.append(format.data() + i, j - i);
    i = j + 1;
    if (i >= n) return Errorf("incomplete format");
    if (format[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    Value x;
    if (format[i] == '(') {
      // The key ends at the first ')', with no nesting: "%(a(b))s" looks up "a(b" and then takes
      // the second ')' as the conversion letter.
      size_t close = format.find(')', i + 1);
      if (close == std::string_view::npos) return Errorf("incomplete format key");
      if (!args.is(ObjKind::Dict) && !args.is(ObjKind::Other)) {
        return Errorf("format requires a mapping, not %.*s", static_cast<int>(TypeOf(args).size()),
                      TypeOf(args).data());
      }
      Result<Value> v = GetIndex(t, args, MakeString(t, format.substr(i + 1, close - i - 1)));
      if (!v.ok()) return v.error();
      x = *v;
      keyed = true;
      i = close + 1;
      // The earlier bounds check covered the character after '%'. Now i has moved past the key, so
      // it is checked again before format[i] is read.
      if (i >= n) return Errorf("incomplete format");
    } else if (tuple != nullptr) {
      if (next >= tuple->size()) return Errorf("not enough arguments for format string");
      x = (*tuple)[next++];
    } else {
      if (next >= 1) return Errorf("not enough arguments for format string");
      x = args;
      next = 1;
    }
    // The conversion letter may be a multi-byte character in a bad format.
    if (static_cast<unsigned char>(format[i]) >= 0x80) {
      // Decoding the whole character keeps the message from quoting a lone lead byte, as
      // AppendConversion's one-char message would.
      size_t k = i;
      base::DecodeRune(format, k);
      return Errorf("unknown conversion %%%.*s", static_cast<int>(k - i), format.data() + i);
    }
    if (Status s = AppendConversion(t, out, format[i], x); !s.ok()) return s.error();
    ++i;
    // Checking after each conversion stops a long format soon after it passes the limit, instead
    // of building the whole text first.
    if (out.size() > limit) return Errorf("format result too large (%zu bytes)", out.size());
  }
  if (!keyed && !args.is(ObjKind::Dict)) {
    // Positional operands must be used up: "abc" % 5 fails with next still 0, while "abc" % ()
    // passes because 0 < 0 is false. Dicts and keyed formats are exempt, as they may hold values
    // the format does not mention.
    if (tuple != nullptr ? next < tuple->size() : next == 0) {
      return Errorf("too many arguments for format string");
    }
  }
  return MakeString(t, out);
}

// Implements str.format: copies literal text, turns doubled braces into single ones, and splits
// each field into name, conversion and spec before choosing its argument.
Result<Value> FormatString(Thread& t, std::string_view fmt, Args args) {
  StringScratch scratch;
  std::string& out = scratch.out();
  out.reserve(fmt.size() + 16 * args.positional.size());
  // The first positional field settles the style, so "{} {0}" fails. Keyword fields leave it
  // alone, so "{} {a} {}" is accepted.
  enum class Numbering { Unknown, Auto, Manual } numbering = Numbering::Unknown;
  size_t auto_index = 0;
  const size_t limit = MaxStringSize(t);
  const size_t n = fmt.size();
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && fmt[j] != '{' && fmt[j] != '}') ++j;
    out.append(fmt.data() + i, j - i);
    if (j == n) break;
    if (fmt[j] == '}') {
      if (j + 1 < n && fmt[j + 1] == '}') {
        out.push_back('}');
        i = j + 2;
        continue;
      }
      return Errorf("format: single '}' in format");
    }
    if (j + 1 < n && fmt[j + 1] == '{') {
      out.push_back('{');
      i = j + 2;
      continue;
    }
    size_t close = fmt.find('}', j + 1);
    if (close == std::string_view::npos) return Errorf("format: unmatched '{' in format");
    std::string_view field = fmt.substr(j + 1, close - j - 1);
    // The field was cut at the first '}', so a nested one such as "{a:{b}}" shows up as an opening
    // brace inside "a:{b".
    if (field.find('{') != std::string_view::npos) {
      return Errorf("format: nested replacement fields are not supported");
    }
    i = close + 1;

    std::string_view name = field;
    std::string_view conv;
    std::string_view spec;
    // The colon is split off first, so a '!' after it belongs to the spec. "{x!r:}" gives name
    // "x", conversion "r" and an empty spec, which is accepted.
    size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      spec = field.substr(colon + 1);
      name = field.substr(0, colon);
    }
    size_t bang = name.find('!');
    bool has_conv = bang != std::string_view::npos;
    if (has_conv) {
      conv = name.substr(bang + 1);
      name = name.substr(0, bang);
    }
    if (!spec.empty()) {
      return Errorf("format: format spec features are not supported: {%.*s}",
                    static_cast<int>(field.size()), field.data());
    }
    // has_conv tells "{x!}", an error, from "{x}", since conv is empty in both.
    if (has_conv && conv != "s" && conv != "r") {
      return Errorf("format: unknown conversion \"!%.*s\"", static_cast<int>(conv.size()),
                    conv.data());
    }

    Value x;
    if (name.empty()) {
      if (numbering == Numbering::Manual) {
        return Errorf(
            "format: cannot switch from manual field specification to automatic field numbering");
      }
      numbering = Numbering::Auto;
      if (auto_index >= args.positional.size()) {
        return Errorf("format: not enough arguments for format string (%zu given)",
                      args.positional.size());
      }
      x = args.positional[auto_index++];
    } else if (name[0] >= '0' && name[0] <= '9') {
      if (numbering == Numbering::Auto) {
        return Errorf(
            "format: cannot switch from automatic field numbering to manual field specification");
      }
      numbering = Numbering::Manual;
      size_t index = 0;
      auto r = std::from_chars(name.data(), name.data() + name.size(), index);
      // The digits must fill the whole name: "0x" stops at the 'x' and is refused, as is a number
      // too large for size_t.
      if (r.ec != std::errc() || r.ptr != name.data() + name.size()) {
        return Errorf("format: invalid field index \"%.*s\"", static_cast<int>(name.size()),
                      name.data());
      }
      if (index >= args.positional.size()) {
        return Errorf("format: index %zu out of range (%zu positional arguments)", index,
                      args.positional.size());
      }
      x = args.positional[index];
    } else {
      // Reached by names that do not start with a digit; "{0.a}" has already failed as an invalid
      // index.
      if (name.find_first_of(".[") != std::string_view::npos) {
        return Errorf("format: attribute and element access are not supported: {%.*s}",
                      static_cast<int>(field.size()), field.data());
      }
      bool found = false;
      for (const Kwarg& kw : args.keywords) {
        if (kw.name->view() == name) {
          x = kw.value;
          found = true;
          break;
        }
      }
      if (!found) {
        return Errorf("format: keyword %.*s not found", static_cast<int>(name.size()), name.data());
      }
    }
    // By now conv is "r", "s" or empty, and the last two both print like str().
    if (conv == "r") {
      AppendRepr(out, x);
    } else {
      AppendStr(out, x);
    }
    if (out.size() > limit) return Errorf("format: result too large (%zu bytes)", out.size());
  }
  return MakeString(t, out);
}

}  // namespace fenra::starlark::internal
