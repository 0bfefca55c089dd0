// Integers: int64 values inline, larger ones as BigInt (GMP), always
// normalised; their arithmetic, conversions, text forms and hashes; and the
// text form of floats.
#include <charconv>
#include <cmath>
#include <cstring>

#include "starlark/eval/internal.h"
#include "starlark/eval/ops.h"

namespace fenra::starlark {

using internal::Errorf;

static_assert(GMP_LIMB_BITS == 64, "limbs are assumed to be 64 bits");

namespace {

constexpr double kTwo63 = 9223372036854775808.0;

// An mpz that clears itself.
struct Mpz {
  Mpz() { mpz_init(z); }
  explicit Mpz(Value v) {
    mpz_init(z);
    internal::ToMpz(v, z);
  }
  ~Mpz() { mpz_clear(z); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  mpz_t z;
};

inline const mpz_t& Big(Value v) { return v.cast<internal::BigInt>()->v; }

// Digit value of c in bases up to 36, or 99.
inline int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

inline uint64_t Mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// The magnitude of a BigInt as a correctly rounded double (inf beyond range).
double BigToDouble(const mpz_t z) {
  size_t bits = mpz_sizeinbase(z, 2);
  double d;
  if (bits > 1100) {
    d = HUGE_VAL;
  } else if (bits <= 64) {
    d = static_cast<double>(static_cast<uint64_t>(mpz_getlimbn(z, 0)));
  } else {
    // Keep the top 64 bits and fold every lower bit into the lowest one, so
    // the hardware conversion rounds to nearest-even exactly as the full
    // value would.
    Mpz top;
    mp_bitcnt_t shift = bits - 64;
    mpz_tdiv_q_2exp(top.z, z, shift);
    uint64_t m = mpz_getlimbn(top.z, 0);
    mp_bitcnt_t low = mpz_scan1(z, 0);  // z's magnitude is what scan sees for positives
    if (mpz_sgn(z) < 0) {
      Mpz a;
      mpz_abs(a.z, z);
      low = mpz_scan1(a.z, 0);
    }
    if (low < shift) m |= 1;
    d = std::ldexp(static_cast<double>(m), static_cast<int>(shift));
  }
  return d;
}

}  // namespace

// BigInt ------------------------------------------------------------------------

namespace internal {

void BigInt::Repr(Printer& p) const { AppendInt(p.out, Value(const_cast<BigInt*>(this))); }

Result<uint64_t> BigInt::Hash(Thread&) const {
  // A BigInt that equals some float must hash like that float.
  size_t bits = mpz_sizeinbase(v, 2);
  if (bits <= 1024) {
    Mpz a;
    mpz_abs(a.z, v);
    if (bits - mpz_scan1(a.z, 0) <= 53) return HashDouble(mpz_get_d(v));
  }
  uint64_t h = mpz_sgn(v) < 0 ? 0x5bd1e995ull : 0x1b873593ull;
  size_t n = mpz_size(v);
  for (size_t i = 0; i < n; ++i) h = Mix64(h ^ mpz_getlimbn(v, i)) + i;
  return h;
}

Result<Value> FromMpz(Thread& t, const mpz_t z) {
  if (mpz_fits_slong_p(z)) return Value::Int(mpz_get_si(z));
  Mpz copy;
  mpz_set(copy.z, z);
  return MoveMpz(t, copy.z);
}

Result<Value> MoveMpz(Thread& t, mpz_t z) {
  if (mpz_fits_slong_p(z)) return Value::Int(mpz_get_si(z));
  size_t bits = mpz_sizeinbase(z, 2);
  if (static_cast<int64_t>(bits) > kMaxIntBits) {
    return Errorf("int too large: result has %zu bits, limit is %lld", bits,
                  static_cast<long long>(kMaxIntBits));
  }
  Status s = t.heap().Charge(mpz_size(z) * sizeof(mp_limb_t));
  if (!s.ok()) return s.error();
  BigInt* b = t.heap().New<BigInt>();
  mpz_swap(b->v, z);
  return Value(b);
}

void ToMpz(Value v, mpz_t out) {
  if (v.is_small_int()) {
    mpz_set_si(out, v.int_value());
  } else {
    mpz_set(out, Big(v));
  }
}

void AppendInt(std::string& out, Value v) {
  if (v.is_small_int()) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v.int_value());
    out.append(buf, r.ptr);
    return;
  }
  const mpz_t& z = Big(v);
  size_t at = out.size();
  out.resize(at + mpz_sizeinbase(z, 10) + 2);
  mpz_get_str(out.data() + at, 10, z);
  out.resize(at + std::strlen(out.data() + at));
}

uint64_t HashInt64(int64_t i) { return Mix64(static_cast<uint64_t>(i) ^ 0x2545f4914f6cdd1dull); }

uint64_t HashDouble(double d) {
  // Integral floats hash like the int they equal; -0.0 lands here as 0.
  if (d == std::trunc(d) && d >= -kTwo63 && d < kTwo63) {
    return HashInt64(static_cast<int64_t>(d));
  }
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return Mix64(bits ^ 0x94d049bb133111ebull);
}

int IntCompare(Value x, Value y) {
  if (x.is_small_int() && y.is_small_int()) {
    return x.int_value() < y.int_value() ? -1 : x.int_value() > y.int_value() ? 1 : 0;
  }
  // A BigInt lies outside the int64 range, so its sign decides against a small int.
  if (x.is_small_int()) return -mpz_sgn(Big(y));
  if (y.is_small_int()) return mpz_sgn(Big(x));
  int c = mpz_cmp(Big(x), Big(y));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int IntFloatCompare(Value x, double d) {
  if (std::isnan(d)) return kUnordered;
  if (x.is_small_int()) {
    if (d >= kTwo63) return -1;
    if (d < -kTwo63) return 1;
    int64_t i = x.int_value();
    double td = std::trunc(d);
    auto ti = static_cast<int64_t>(td);
    if (i != ti) return i < ti ? -1 : 1;
    return d > td ? -1 : d < td ? 1 : 0;
  }
  if (std::isinf(d)) return d > 0 ? -1 : 1;
  int c = mpz_cmp_d(Big(x), d);  // exact
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Result<Value> IntNegate(Thread& t, Value x) {
  if (x.is_small_int() && x.int_value() != INT64_MIN) return Value::Int(-x.int_value());
  Mpz a(x);
  mpz_neg(a.z, a.z);
  return MoveMpz(t, a.z);
}

Result<Value> IntInvert(Thread& t, Value x) {
  if (x.is_small_int()) return Value::Int(~x.int_value());
  Mpz a(x);
  mpz_com(a.z, a.z);
  return MoveMpz(t, a.z);
}

Result<Value> IntBinary(Thread& t, BinaryOp op, Value x, Value y) {
  if (x.is_small_int() && y.is_small_int()) {
    int64_t a = x.int_value(), b = y.int_value(), r;
    switch (op) {
      case BinaryOp::Plus:
        if (!__builtin_add_overflow(a, b, &r)) return Value::Int(r);
        break;
      case BinaryOp::Minus:
        if (!__builtin_sub_overflow(a, b, &r)) return Value::Int(r);
        break;
      case BinaryOp::Star:
        if (!__builtin_mul_overflow(a, b, &r)) return Value::Int(r);
        break;
      case BinaryOp::SlashSlash:
        if (b == 0) return Errorf("integer division by zero");
        if (a == INT64_MIN && b == -1) break;
        r = a / b;
        if (a % b != 0 && ((a < 0) != (b < 0))) --r;
        return Value::Int(r);
      case BinaryOp::Percent:
        if (b == 0) return Errorf("integer modulo by zero");
        if (b == -1) return Value::Int(0);
        r = a % b;
        if (r != 0 && ((r < 0) != (b < 0))) r += b;
        return Value::Int(r);
      case BinaryOp::Amp:
        return Value::Int(a & b);
      case BinaryOp::Pipe:
        return Value::Int(a | b);
      case BinaryOp::Caret:
        return Value::Int(a ^ b);
      case BinaryOp::LtLt:
        if (b < 0) return Errorf("negative shift count: %lld", static_cast<long long>(b));
        if (b >= kMaxShift) {
          return Errorf("shift count too large: %lld (limit %lld)", static_cast<long long>(b),
                        static_cast<long long>(kMaxShift - 1));
        }
        if (a == 0) return Value::Int(0);
        if (b < 63) {
          __int128 wide = static_cast<__int128>(a) * (static_cast<__int128>(1) << b);
          if (wide >= INT64_MIN && wide <= INT64_MAX) return Value::Int(static_cast<int64_t>(wide));
        }
        break;
      case BinaryOp::GtGt:
        if (b < 0) return Errorf("negative shift count: %lld", static_cast<long long>(b));
        return Value::Int(b >= 64 ? (a < 0 ? -1 : 0) : a >> b);
      default:
        return Errorf("unknown int operator");
    }
  }

  // The general case, in GMP.
  Mpz a(x), b(y), r;
  switch (op) {
    case BinaryOp::Plus:
      mpz_add(r.z, a.z, b.z);
      break;
    case BinaryOp::Minus:
      mpz_sub(r.z, a.z, b.z);
      break;
    case BinaryOp::Star:
      // Refuse before multiplying: the product has about as many bits as both.
      if (mpz_sgn(a.z) != 0 && mpz_sgn(b.z) != 0 &&
          static_cast<int64_t>(mpz_sizeinbase(a.z, 2) + mpz_sizeinbase(b.z, 2)) > kMaxIntBits + 1) {
        return Errorf("int too large: product exceeds %lld bits",
                      static_cast<long long>(kMaxIntBits));
      }
      mpz_mul(r.z, a.z, b.z);
      break;
    case BinaryOp::SlashSlash:
      if (mpz_sgn(b.z) == 0) return Errorf("integer division by zero");
      mpz_fdiv_q(r.z, a.z, b.z);
      break;
    case BinaryOp::Percent:
      if (mpz_sgn(b.z) == 0) return Errorf("integer modulo by zero");
      mpz_fdiv_r(r.z, a.z, b.z);
      break;
    case BinaryOp::Amp:
      mpz_and(r.z, a.z, b.z);
      break;
    case BinaryOp::Pipe:
      mpz_ior(r.z, a.z, b.z);
      break;
    case BinaryOp::Caret:
      mpz_xor(r.z, a.z, b.z);
      break;
    case BinaryOp::LtLt:
    case BinaryOp::GtGt: {
      if (mpz_sgn(b.z) < 0) {
        return Errorf("negative shift count: %s", IntToString(y).c_str());
      }
      if (op == BinaryOp::LtLt) {
        if (!y.is_small_int() || y.int_value() >= kMaxShift) {
          return Errorf("shift count too large: %s (limit %lld)", IntToString(y).c_str(),
                        static_cast<long long>(kMaxShift - 1));
        }
        mpz_mul_2exp(r.z, a.z, y.int_value());
      } else if (!y.is_small_int() ||
                 static_cast<uint64_t>(y.int_value()) >= mpz_sizeinbase(a.z, 2) + 1) {
        // Shifting out every bit leaves the sign.
        return Value::Int(mpz_sgn(a.z) < 0 ? -1 : 0);
      } else {
        mpz_fdiv_q_2exp(r.z, a.z, y.int_value());
      }
      break;
    }
    default:
      return Errorf("unknown int operator");
  }
  return MoveMpz(t, r.z);
}

// Floats ----------------------------------------------------------------------------

void AppendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+inf" : "-inf";
    return;
  }
  // The shortest digits that read back as d, then laid out like %g: an
  // exponent below -4 or from 6 up uses e-notation.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  char digits[24];
  size_t nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;

  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, ae);
    out.append(eb, er.ptr);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  size_t int_digits = static_cast<size_t>(exp) + 1;
  if (nd <= int_digits) {
    out.append(digits, nd);
    out.append(int_digits - nd, '0');
    out += ".0";
  } else {
    out.append(digits, int_digits);
    out += '.';
    out.append(digits + int_digits, nd - int_digits);
  }
}

}  // namespace internal

// Integer helpers --------------------------------------------------------------

Value MakeInt(Thread& t, const std::string& digits, int base) {
  return ParseInt(t.heap(), digits, base).value_or(Value::Int(0));
}

std::optional<Value> ParseInt(Heap& h, std::string_view text, int base) {
  if (base != 0 && (base < 2 || base > 36)) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  bool prefixed = false;
  if (text.size() - i >= 2 && text[i] == '0') {
    char p = text[i + 1] | 0x20;
    int pb = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    if (pb != 0 && (base == 0 || base == pb)) {
      base = pb;
      i += 2;
      prefixed = true;
    }
  }
  std::string_view digits = text.substr(i);
  if (digits.empty()) return std::nullopt;
  if (base == 0) {
    base = 10;
    // Like a literal: no leading zeros unless the number is zero.
    if (!prefixed && digits.size() > 1 && digits[0] == '0' &&
        digits.find_first_not_of('0') != std::string_view::npos) {
      return std::nullopt;
    }
  }
  uint64_t acc = 0;
  bool overflow = false;
  for (char c : digits) {
    int dv = DigitValue(c);
    if (dv >= base) return std::nullopt;
    if (!overflow && (__builtin_mul_overflow(acc, static_cast<uint64_t>(base), &acc) ||
                      __builtin_add_overflow(acc, static_cast<uint64_t>(dv), &acc))) {
      overflow = true;
    }
  }
  if (!overflow) {
    if (!neg && acc <= static_cast<uint64_t>(INT64_MAX)) {
      return Value::Int(static_cast<int64_t>(acc));
    }
    if (neg && acc <= uint64_t{1} << 63) {
      return Value::Int(static_cast<int64_t>(0 - acc));
    }
  }
  internal::BigInt* b = h.New<internal::BigInt>();
  std::string s(digits);
  mpz_set_str(b->v, s.c_str(), base);
  if (neg) mpz_neg(b->v, b->v);
  return Value(b);
}

std::optional<int64_t> Int64(Value v) {
  if (v.is_small_int()) return v.int_value();
  return std::nullopt;
}

double IntToDouble(Value v) {
  if (v.is_small_int()) return static_cast<double>(v.int_value());
  const mpz_t& z = Big(v);
  double d = BigToDouble(z);
  return mpz_sgn(z) < 0 ? -d : d;
}

std::string IntToString(Value v, int base) {
  if (v.is_small_int()) {
    char buf[72];
    auto r = std::to_chars(buf, buf + sizeof buf, v.int_value(), base);
    return std::string(buf, r.ptr);
  }
  const mpz_t& z = Big(v);
  std::string out(mpz_sizeinbase(z, base) + 2, '\0');
  mpz_get_str(out.data(), base, z);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Value IntFromDouble(Heap& h, double d) {
  double td = std::trunc(d);
  if (td >= -kTwo63 && td < kTwo63) return Value::Int(static_cast<int64_t>(td));
  internal::BigInt* b = h.New<internal::BigInt>();
  mpz_set_d(b->v, td);
  return Value(b);
}

int IntSign(Value v) {
  if (v.is_small_int()) return v.int_value() < 0 ? -1 : v.int_value() > 0 ? 1 : 0;
  return mpz_sgn(Big(v));
}

uint64_t IntLow64(Value v) {
  if (v.is_small_int()) {
    int64_t i = v.int_value();
    return i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  }
  return mpz_getlimbn(Big(v), 0);
}

Value IntFromUint64(Heap& h, uint64_t u) {
  if (u <= static_cast<uint64_t>(INT64_MAX)) return Value::Int(static_cast<int64_t>(u));
  internal::BigInt* b = h.New<internal::BigInt>();
  mpz_set_ui(b->v, u);
  return Value(b);
}

}  // namespace fenra::starlark
