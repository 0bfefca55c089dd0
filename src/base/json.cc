/*
 * Turns strings and floating-point numbers into JSON text at the end of the caller's buffer. A
 * string is walked once: ordinary bytes gather in a run that is copied whole when an escape or the
 * end comes. Both number functions share one template, so the shortest digits are found for the
 * width of the type passed in.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/base.h"

namespace fenra::base {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the run of bytes copied unchanged
  size_t i = 0;
  auto flush = [&](size_t end) { out.append(s.data() + plain, end - plain); };
  while (i < s.size()) {
    // Where char is signed, a byte of 0x80 or more would be negative without this cast and pass
    // for ASCII below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        i++;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      plain = ++i;
      continue;
    }
    size_t start = i;
    bool valid = true;
    char32_t r = DecodeRune(s, i, &valid);
    // A valid rune other than the two below stays in the pending run, since plain does not move.
    if (!valid) {
      flush(start);
      out += "\\ufffd";
      plain = i;
    } else if (r == 0x2028 || r == 0x2029) {
      flush(start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      plain = i;
    }
  }
  flush(s.size());
  out += '"';
}

namespace {

// The shortest form of a float or double that reads back as the same value,
// in exponent form outside 1e-6 <= |x| < 1e21.
template <typename F>
bool AppendShortest(std::string& out, F d) {
  if (!std::isfinite(d)) return false;
  F a = std::fabs(d);
  // Zero is left out so that it prints as 0 and not in exponent form.
  bool exp = a != 0 && (a < F(1e-6) || a >= F(1e21));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // The last digit moves over the zero; 1e-10 and 1e-100 fail the test and stay whole.
    buf[n - 2] = buf[n - 1];
    n--;
  }
  out.append(buf, n);
  return true;
}

}  // namespace

bool AppendJsonFloat(std::string& out, double d) { return AppendShortest(out, d); }

bool AppendJsonFloat32(std::string& out, float f) { return AppendShortest(out, f); }

}  // namespace fenra::base
