/*
 * Converts between duration text and signed 64-bit nanosecond counts. Parsing strips one leading
 * sign, adds up number-and-unit pairs as an unsigned magnitude and applies the sign at the end,
 * which lets the most negative int64 through. Formatting also works on the magnitude and picks its
 * units by size. Parse errors quote the offending text, so control bytes reach the message only as
 * escapes.
 */
#include "base/duration.h"

#include <optional>

namespace fenra::base {

std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, because a negative char would give a negative index into kHex.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // |min int64|

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return kMicrosecond;  // u, µ, μ
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<int64_t> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Error("time: invalid duration " + QuoteForError(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone here, so "-0" and "+0" pass too.
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!IsDigit(s[0]) && s[0] != '.') return invalid();
    // Integer part; overflow makes the whole text invalid.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      // Keeps whole * 10 + 9 within uint64, so the limit check after the multiplication sees the
      // true value.
      if (whole > (kLimit - 1) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    bool has_whole = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are dropped, not an error.
    uint64_t frac = 0;
    double scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); j++) {
        // Further digits are still consumed so that the unit comes next, but frac and scale stop
        // growing together and keep their ratio.
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      has_frac = j > 0;
      s.remove_prefix(j);
    }
    if (!has_whole && !has_frac) return invalid();

    // The unit runs to the next digit or dot, so in "1h-30m" it is "h-", which is unknown.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) u++;
    if (u == 0) return Error("time: missing unit in duration " + QuoteForError(text));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    std::optional<uint64_t> unit = UnitNanos(unit_text);
    if (!unit) {
      return Error("time: unknown unit " + QuoteForError(unit_text) + " in duration " +
                   QuoteForError(text));
    }
    if (whole > kLimit / *unit) return invalid();
    uint64_t v = whole * *unit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, giving 5 * (3.6e12 / 10) = 1.8e12 ns; anything below a
      // nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // A total of 2^63 fits int64 only as a negative, so this return comes before the stricter check.
  if (neg) return static_cast<int64_t>(0 - total);
  if (total > kLimit - 1) return invalid();
  return static_cast<int64_t>(total);
}

namespace {

// Appends v / 10^digits with the fraction's trailing zeros dropped.
void AppendScaled(std::string& out, uint64_t v, int digits) {
  uint64_t pow = 1;
  for (int i = 0; i < digits; i++) pow *= 10;
  out += std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  // Leading zeros must survive: 1050 with 3 digits leaves 50, written as "050" and trimmed to
  // "05", giving 1.05.
  std::string f(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; i--, frac /= 10) f[static_cast<size_t>(i)] = char('0' + frac % 10);
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

std::string FormatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  std::string out;
  uint64_t u = static_cast<uint64_t>(ns);
  if (ns < 0) {
    out += '-';
    // Unsigned negation is defined even for the smallest int64, whose magnitude does not fit in
    // int64.
    u = 0 - u;
  }
  if (u < static_cast<uint64_t>(kSecond)) {
    if (u < static_cast<uint64_t>(kMicrosecond)) {
      out += std::to_string(u) + "ns";
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      AppendScaled(out, u, 3);
      out += "\xc2\xb5s";  // µs
    } else {
      AppendScaled(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs = u / kSecond;
  uint64_t hours = secs / 3600;
  uint64_t minutes = secs / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  AppendScaled(out, u % static_cast<uint64_t>(kMinute), 9);
  out += 's';
  return out;
}

}  // namespace fenra::base
