// The `math` module: IEEE 754 functions over floats, with domain and pole
// errors reported as script errors rather than NaNs or infinities.
#include <cmath>
#include <numbers>
#include <string>

#include "modules/internal/builders.h"

namespace fenra::modules::internal {

namespace {

namespace sl = fenra::starlark;

// A function of one or two floats. `pole` tells whether finite arguments
// give an infinite result by division by zero (log(0), atanh(1), ...), which
// is an error; other NaN results from non-NaN arguments are domain errors.
struct MathFn {
  // Must start with the five characters "math.", because DomainError and MathModule both skip them
  // with name + 5.
  const char* name;  // the builtin's name, "math.sqrt"
  int arity;
  const char* p1;  // parameter names, as keywords may give them
  const char* p2;
  // CallMathFn picks f1 or f2 by arity alone, without a null check, so a row has to fill the one
  // that matches its arity.
  double (*f1)(double);
  double (*f2)(double, double);
  // Null when no pole check is needed. For one-argument functions y arrives as 0.
  bool (*pole)(double x, double y);
};

// Converts an int or float argument to a double.
sl::Result<double> ToFloat(const char* fn, const char* param, sl::Value v) {
  if (v.is_float()) return v.float_value();
  if (v.is_int()) {
    double d = sl::IntToDouble(v);
    // An int is never infinite itself, so infinity here means its magnitude is beyond double's
    // range, about 1.8e308. Float infinities were returned above and stay legal.
    if (std::isinf(d)) return sl::Error(base::Format("%s: int too large to convert to float", fn));
    return d;
  }
  return sl::Error(base::Format("%s: for parameter %s: got %s, want float or int", fn, param,
                                std::string(v.TypeName()).c_str()));
}

// Rebuilds the call from the script's own arguments, not the converted doubles: positional ones
// first, then keywords. math.log(-1, base = 2) ends in "log(-1, base = 2)".
sl::Error DomainError(const MathFn& m, sl::Args args) {
  std::string call = m.name + 5;  // without "math."
  call += '(';
  for (size_t i = 0; i < args.positional.size(); ++i) {
    if (i > 0) call += ", ";
    call += args.positional[i].Repr();
  }
  for (size_t i = 0; i < args.keywords.size(); ++i) {
    if (i > 0 || !args.positional.empty()) call += ", ";
    call += args.keywords[i].name->view();
    call += " = ";
    call += args.keywords[i].value.Repr();
  }
  call += ')';
  return sl::Error(base::Format("%s: math domain error: %s", m.name, call.c_str()));
}

// Shared body of every kFns builtin; self.data() is the table row that MathModule attached.
// Arguments are unpacked, converted, checked for a pole, and only then passed to the function.
sl::Result<sl::Value> CallMathFn(sl::Thread&, const sl::Builtin& self, sl::Args args) {
  const MathFn& m = *static_cast<const MathFn*>(self.data());
  sl::Value xv, yv;
  sl::Status s = m.arity == 1 ? sl::UnpackArgs(m.name, args, {{m.p1, &xv}})
                              : sl::UnpackArgs(m.name, args, {{m.p1, &xv}, {m.p2, &yv}});
  if (!s.ok()) return s.error();
  sl::Result<double> x = ToFloat(m.name, m.p1, xv);
  if (!x.ok()) return x.error();
  // Stays 0 for one-argument functions, so the NaN test below then depends on x alone.
  double y = 0;
  if (m.arity == 2) {
    sl::Result<double> yr = ToFloat(m.name, m.p2, yv);
    if (!yr.ok()) return yr.error();
    y = *yr;
  }
  // Poles are tested before the call because they yield infinity, which the NaN test would let
  // through. An infinity from plain overflow, as in exp(1000), is returned as a float.
  if (m.pole != nullptr && m.pole(*x, y)) return DomainError(m, args);
  double r = m.arity == 1 ? m.f1(*x) : m.f2(*x, y);
  // sqrt(-1) and mod(1, 0) fail here, while sqrt(nan) returns nan because its argument already was
  // one.
  if (std::isnan(r) && !std::isnan(*x) && !std::isnan(y)) return DomainError(m, args);
  return sl::Value::Float(r);
}

double Degrees(double x) { return x * (180 / std::numbers::pi); }
double Radians(double x) { return x * (std::numbers::pi / 180); }
double Fabs(double x) { return std::fabs(x); }

// Also true for -0.0. Negative integers need no case for gamma: tgamma gives NaN there, which
// CallMathFn reports.
bool PoleAtZero(double x, double) { return x == 0; }
bool PoleAtOne(double x, double) { return std::fabs(x) == 1; }
// pow(0, -1) is refused, but pow(0, 0) is not a pole and gives 1.
bool PowPole(double x, double y) { return x == 0 && y < 0; }

// Wrapped so that the table holds plain function pointers whatever overloads
// <cmath> declares.
double Exp(double x) { return std::exp(x); }
double Sqrt(double x) { return std::sqrt(x); }
double Acos(double x) { return std::acos(x); }
double Asin(double x) { return std::asin(x); }
double Atan(double x) { return std::atan(x); }
double Cos(double x) { return std::cos(x); }
double Sin(double x) { return std::sin(x); }
double Tan(double x) { return std::tan(x); }
double Acosh(double x) { return std::acosh(x); }
double Asinh(double x) { return std::asinh(x); }
double Atanh(double x) { return std::atanh(x); }
double Cosh(double x) { return std::cosh(x); }
double Sinh(double x) { return std::sinh(x); }
double Tanh(double x) { return std::tanh(x); }
double Gamma(double x) { return std::tgamma(x); }
double Copysign(double x, double y) { return std::copysign(x, y); }
// The result takes the sign of x: mod(-7, 3) is -1, where Starlark's % gives 2.
double Mod(double x, double y) { return std::fmod(x, y); }
double Pow(double x, double y) { return std::pow(x, y); }
// The quotient is rounded to the nearest integer, ties to even, so remainder(5, 3) is 5 - 2 * 3 =
// -1.
double Remainder(double x, double y) { return std::remainder(x, y); }
// y comes first, matching the parameter order in its table row.
double Atan2(double y, double x) { return std::atan2(y, x); }
double Hypot(double x, double y) { return std::hypot(x, y); }

// Builtins keep pointers to these rows, so the table needs static storage.
constexpr MathFn kFns[] = {
    {"math.copysign", 2, "x", "y", nullptr, Copysign, nullptr},
    {"math.fabs", 1, "x", nullptr, Fabs, nullptr, nullptr},
    {"math.mod", 2, "x", "y", nullptr, Mod, nullptr},
    {"math.pow", 2, "x", "y", nullptr, Pow, PowPole},
    {"math.remainder", 2, "x", "y", nullptr, Remainder, nullptr},
    {"math.exp", 1, "x", nullptr, Exp, nullptr, nullptr},
    {"math.sqrt", 1, "x", nullptr, Sqrt, nullptr, nullptr},
    {"math.acos", 1, "x", nullptr, Acos, nullptr, nullptr},
    {"math.asin", 1, "x", nullptr, Asin, nullptr, nullptr},
    {"math.atan", 1, "x", nullptr, Atan, nullptr, nullptr},
    {"math.atan2", 2, "y", "x", nullptr, Atan2, nullptr},
    {"math.cos", 1, "x", nullptr, Cos, nullptr, nullptr},
    {"math.hypot", 2, "x", "y", nullptr, Hypot, nullptr},
    {"math.sin", 1, "x", nullptr, Sin, nullptr, nullptr},
    {"math.tan", 1, "x", nullptr, Tan, nullptr, nullptr},
    {"math.degrees", 1, "x", nullptr, Degrees, nullptr, nullptr},
    {"math.radians", 1, "x", nullptr, Radians, nullptr, nullptr},
    {"math.acosh", 1, "x", nullptr, Acosh, nullptr, nullptr},
    {"math.asinh", 1, "x", nullptr, Asinh, nullptr, nullptr},
    {"math.atanh", 1, "x", nullptr, Atanh, nullptr, PoleAtOne},
    {"math.cosh", 1, "x", nullptr, Cosh, nullptr, nullptr},
    {"math.sinh", 1, "x", nullptr, Sinh, nullptr, nullptr},
    {"math.tanh", 1, "x", nullptr, Tanh, nullptr, nullptr},
    {"math.gamma", 1, "x", nullptr, Gamma, nullptr, PoleAtZero},
};

// ceil, floor and round: an int stays as it is; a float becomes the int it
// rounds to.
template <double (*Round)(double)>
sl::Result<sl::Value> RoundToInt(sl::Thread& t, const sl::Builtin& self, sl::Args args) {
  std::string fn(self.name());
  const char* name = fn.c_str();
  sl::Value x;
  if (sl::Status s = sl::UnpackArgs(self.name(), args, {{"x", &x}}); !s.ok()) return s.error();
  // Returned before any conversion to double, which would lose digits of large ints.
  if (x.is_int()) return x;
  if (!x.is_float()) {
    return sl::Error(base::Format("%s: for parameter x: got %s, want float or int", name,
                                  std::string(x.TypeName()).c_str()));
  }
  double d = x.float_value();
  // NaN and infinities have no int value, so they must be stopped before IntFromDouble.
  if (!std::isfinite(d)) {
    return sl::Error(base::Format("%s: cannot convert float %s to int", name, x.Repr().c_str()));
  }
  return sl::IntFromDouble(t.heap(), Round(d));
}

double Ceil(double x) { return std::ceil(x); }
double Floor(double x) { return std::floor(x); }
// Ties go away from zero: 2.5 gives 3 and -2.5 gives -3.
double RoundHalfAway(double x) { return std::round(x); }

// Kept out of kFns because its base is optional.
sl::Result<sl::Value> Log(sl::Thread&, const sl::Builtin&, sl::Args args) {
  // Serves only to give DomainError a name; with both function pointers null it must not reach
  // CallMathFn.
  static constexpr MathFn kLog = {"math.log", 1, "x", nullptr, nullptr, nullptr, nullptr};
  sl::Value xv, bv;
  if (sl::Status s = sl::UnpackArgs("math.log", args, {{"x", &xv}, {"base?", &bv}}); !s.ok())
    return s.error();
  sl::Result<double> x = ToFloat("math.log", "x", xv);
  if (!x.ok()) return x.error();
  double b = std::numbers::e;
  if (!bv.is_none()) {
    sl::Result<double> br = ToFloat("math.log", "base", bv);
    if (!br.ok()) return br.error();
    b = *br;
  }
  // The sum is NaN if either operand is. Without this early return, a NaN argument would pass the
  // comparisons below and end as a domain error.
  if (std::isnan(*x) || std::isnan(b)) return sl::Value::Float(*x + b);
  // Base 1 would divide by log(1) = 0, and x = 0 would give minus infinity.
  if (*x <= 0 || b <= 0 || b == 1) return DomainError(kLog, args);
  double r = std::log(*x);
  // The quotient of two rounded logarithms can be slightly off: log(1000, 10) may give
  // 2.9999999999999996.
  if (!bv.is_none()) r /= std::log(b);
  if (std::isnan(r)) return DomainError(kLog, args);  // log(inf, inf)
  return sl::Value::Float(r);
}

}  // namespace

sl::Value MathModule() {
  sl::Heap& h = sl::ImmortalHeap();
  auto* m = h.New<sl::Module>("math");
  // f has to be a reference, since &f is stored as the builtin's data and must point into kFns,
  // not at a loop copy.
  for (const MathFn& f : kFns) m->SetMember(f.name + 5, sl::NewBuiltin(h, f.name, CallMathFn, &f));
  m->SetMember("ceil", sl::NewBuiltin(h, "math.ceil", RoundToInt<Ceil>));
  m->SetMember("floor", sl::NewBuiltin(h, "math.floor", RoundToInt<Floor>));
  m->SetMember("round", sl::NewBuiltin(h, "math.round", RoundToInt<RoundHalfAway>));
  m->SetMember("log", sl::NewBuiltin(h, "math.log", Log));
  m->SetMember("e", sl::Value::Float(std::numbers::e));
  m->SetMember("pi", sl::Value::Float(std::numbers::pi));
  m->Freeze();
  return m;
}

}  // namespace fenra::modules::internal
