// Quantities: reading any well-formed notation, writing the canonical one.
//
// An amount is held exactly as a signed 128-bit count of 1e-9 units, which
// covers every amount up to about 1.7e29 units.
#include <limits>

#include "resources/meta.h"

namespace fenra::resources {

namespace {

using Int128 = __int128;
constexpr int kMaxDigits = 36;  // significant digits kept; 10^36 fits an Int128 with room to scale

Int128 Pow10(int n) {
  Int128 v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// a * b, or false on overflow.
bool Mul(Int128 a, Int128 b, Int128* out) { return !__builtin_mul_overflow(a, b, out); }

// The magnitude of `n` as decimal digits.
std::string Digits(Int128 n) {
  unsigned __int128 u = n < 0 ? -static_cast<unsigned __int128>(n) : n;
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u != 0);
  return s;
}

// n / d rounded away from zero; d > 0.
Int128 DivAway(Int128 n, Int128 d) {
  Int128 q = n / d;
  if (n % d != 0) q += n < 0 ? -1 : 1;
  return q;
}

int64_t Saturate(Int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

base::Result<Quantity> Quantity::Parse(std::string_view text) {
  auto bad = [&] {
    return base::Error(base::Format("quantity \"%.*s\" does not match the expected notation",
                                    static_cast<int>(std::min<size_t>(text.size(), 64)),
                                    text.data()));
  };
  std::string_view s = text;
  if (s.empty()) return base::Error("quantity is empty");
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Mantissa digits, with the count of digits after the point.
  std::string digits;
  int frac = 0;
  size_t i = 0;
  bool any = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') digits += s[i++], any = true;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') digits += s[i++], frac++, any = true;
  }
  if (!any) return bad();

  std::string_view suffix = s.substr(i);
  int exp10 = 0, exp2 = 0;
  Format format = Format::kDecimalSI;
  if (suffix.size() == 2 && suffix[1] == 'i') {
    static constexpr std::string_view kBinary = "KMGTPE";
    size_t k = kBinary.find(suffix[0]);
    if (k == std::string_view::npos) return bad();
    exp2 = 10 * static_cast<int>(k + 1);
    format = Format::kBinarySI;
  } else if (suffix.size() > 1 && (suffix[0] == 'e' || suffix[0] == 'E')) {
    std::string_view e = suffix.substr(1);
    bool eneg = false;
    if (e[0] == '+' || e[0] == '-') {
      eneg = e[0] == '-';
      e.remove_prefix(1);
    }
    if (e.empty()) return bad();
    int v = 0;
    for (char c : e) {
      if (c < '0' || c > '9') return bad();
      // Any exponent beyond a few hundred overflows or rounds to 1e-9 all the same.
      v = std::min(v * 10 + (c - '0'), 10000);
    }
    exp10 = eneg ? -v : v;
    format = Format::kDecimalExponent;
  } else if (suffix.size() <= 1) {
    static constexpr std::string_view kSI = "numkMGTPE";
    static constexpr int kExp[] = {-9, -6, -3, 3, 6, 9, 12, 15, 18};
    if (suffix.size() == 1) {
      size_t k = kSI.find(suffix[0]);
      if (k == std::string_view::npos) return bad();
      exp10 = kExp[k];
    }
  } else {
    return bad();
  }

  // Drop leading zeros and trailing zeros (the latter move the point).
  size_t lead = digits.find_first_not_of('0');
  Quantity q;
  q.format_ = format;
  if (lead == std::string::npos) return q;
  digits.erase(0, lead);
  while (digits.back() == '0') digits.pop_back(), frac--;
  // Digits beyond what the integer holds are all below 1e-9 once scaled, or
  // the amount overflows anyway; a dropped non-zero digit rounds away from zero.
  bool sticky = false;
  if (static_cast<int>(digits.size()) > kMaxDigits) {
    frac -= static_cast<int>(digits.size()) - kMaxDigits;
    digits.resize(kMaxDigits);
    sticky = true;
  }
  int scale = exp10 - frac + 9;  // power of ten from mantissa to 1e-9 units
  auto too_large = [&] {
    return base::Error(base::Format("quantity \"%.*s\" is too large or too precise to hold",
                                    static_cast<int>(std::min<size_t>(text.size(), 64)),
                                    text.data()));
  };
  // Dropped digits are fine only where they fall below 1e-9 and round.
  if (sticky && (scale > 0 || exp2 > 0)) return too_large();
  Int128 mant = 0;
  for (char c : digits) mant = mant * 10 + (c - '0');
  if (exp2 > 0 && !Mul(mant, Int128(1) << exp2, &mant)) return too_large();
  Int128 nanos;
  if (scale >= 0) {
    if (scale > 38 || !Mul(mant, Pow10(scale), &nanos)) return too_large();
    if (sticky) nanos += 1;
  } else if (scale < -38) {
    nanos = 1;
  } else {
    nanos = DivAway(mant, Pow10(-scale));
    if (sticky && nanos * Pow10(-scale) == mant) nanos += 1;
  }
  q.nanos_ = negative ? -nanos : nanos;
  return q;
}

std::string Quantity::String() const {
  if (nanos_ == 0) return "0";
  std::string sign = nanos_ < 0 ? "-" : "";
  static const Int128 kUnit = Pow10(9);
  Format format = format_;
  if (format == Format::kBinarySI) {
    // Small or fractional amounts have no exact binary form worth showing.
    Int128 mag = nanos_ < 0 ? -nanos_ : nanos_;
    if (mag < 1024 * kUnit || nanos_ % kUnit != 0) format = Format::kDecimalSI;
  }
  if (format == Format::kBinarySI) {
    static constexpr const char* kSuffix[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    Int128 units = nanos_ / kUnit;
    int k = 0;
    while (k < 6 && units % 1024 == 0) units /= 1024, k++;
    return Digits(units).insert(0, sign) + kSuffix[k];
  }
  // The largest power of 1000 (from 1e-9 to 1e18) that divides the amount.
  int e = -9;
  Int128 m = nanos_;
  while (e < 18 && m % 1000 == 0) m /= 1000, e += 3;
  std::string out = sign + Digits(m);
  if (format == Format::kDecimalExponent) {
    if (e != 0) out += base::Format("e%d", e);
  } else {
    static constexpr const char* kSuffix[] = {"n", "u", "m", "", "k", "M", "G", "T", "P", "E"};
    out += kSuffix[(e + 9) / 3];
  }
  return out;
}

int64_t Quantity::Value() const { return Saturate(DivAway(nanos_, Pow10(9))); }

int64_t Quantity::MilliValue() const { return Saturate(DivAway(nanos_, Pow10(6))); }

}  // namespace fenra::resources
