// The value kinds and their operators, through the interpreter's API:
// arithmetic, comparison, hashing, text forms, hash tables, freezing,
// iteration guards and size limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "starlark/eval/internal.h"
#include "starlark/starlark.h"

namespace fenra::starlark {
namespace {

using internal::Binary;

class Values : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so values and memory use on this thread's heap do
  // not carry over from one test to the next.
  Thread t;

  Value I(int64_t i) { return Value::Int(i); }
  Value F(double d) { return Value::Float(d); }
  // An int from decimal text (any size).
  Value Big(std::string_view digits) {
    // ASSERT macros cannot be used in a function that returns a value. A bad literal is therefore
    // recorded as a failure and replaced by a default Value, so the test goes on instead of
    // aborting on an empty optional.
    std::optional<Value> v = ParseInt(t.heap(), digits, 10);
    EXPECT_TRUE(v.has_value()) << digits;
    return v.value_or(Value());
  }
  // Built with the shift operator that the tests themselves check, so a broken left shift shows up
  // as failures in many unrelated tables. value() presumes success, which holds for the exponents
  // used here, up to 2000.
  Value Pow2(int n) { return Binary(t, BinaryOp::LtLt, I(1), I(n)).value(); }
  Value Add(Value x, Value y) { return Binary(t, BinaryOp::Plus, x, y).value(); }
  Value S(std::string_view s) { return MakeString(t, s); }
  Value B(std::string_view s) { return Bytes::New(t.heap(), s); }
  Value L(std::initializer_list<Value> items) {
    List* l = t.heap().New<List>(t.heap());
    // Items go in one at a time through the checked Append, so a refusal is reported at this line
    // and not as a puzzling repr later on.
    for (Value v : items) EXPECT_TRUE(l->Append(t, v).ok());
    return l;
  }
  Value T(std::initializer_list<Value> items) {
    return Tuple::New(t.heap(), std::span<const Value>(items.begin(), items.size()));
  }
  // Pairs are inserted in the order written, which the repr then shows. A repeated key would keep
  // its first position and take the later value, as Set does.
  Value D(std::initializer_list<std::pair<Value, Value>> items) {
    Dict* d = t.heap().New<Dict>();
    for (auto [k, v] : items) EXPECT_TRUE(d->Set(t, k, v).ok());
    return d;
  }
  Value St(std::initializer_list<Value> items) {
    Set* s = t.heap().New<Set>();
    for (Value v : items) EXPECT_TRUE(s->Add(t, v).ok());
    return s;
  }
  Value R(int64_t start, int64_t stop, int64_t step) {
    // Range takes its element count from the caller, so it is worked out here by rounding up. R(0,
    // 10, 2) gives (10 - 0 - 1) / 2 + 1 = 5 elements, and R(10, 0, -3) gives (10 - 0 - 1) / 3 + 1
    // = 4, namely 10, 7, 4 and 1. A range that runs the wrong way gets 0. The step must not be
    // zero, because the falling branch divides by it.
    int64_t n = step > 0 ? (start < stop ? (stop - start - 1) / step + 1 : 0)
                         : (start > stop ? (start - stop - 1) / -step + 1 : 0);
    return t.heap().New<Range>(start, stop, step, n);
  }
};

// Compares a result with `want`: a repr, or "error: <substring of the message>".
template <typename R>
void ExpectResult(const R& r, const std::string& want, const std::string& what) {
  // rfind at position 0 tests for the prefix. The prefix is 7 characters long, so substr(7) below
  // leaves the part of the message to look for. The match is on a substring, which lets a table
  // name just the telling words.
  if (want.rfind("error: ", 0) == 0) {
    // An ASSERT leaves this helper but not the loop that called it, so the remaining cases of a
    // table still run after one fails.
    ASSERT_FALSE(r.ok()) << what << " succeeded, want " << want;
    EXPECT_NE(r.error().message().find(want.substr(7)), std::string::npos)
        << what << ": message \"" << r.error().message() << "\", want " << want;
    return;
  }
  ASSERT_TRUE(r.ok()) << what << ": " << r.error().message();
  std::string got;
  // A Result<bool> has no Repr, so its value is spelled as the script would print it. That lets
  // comparison and membership tables use the same notation as the arithmetic ones.
  if constexpr (std::is_same_v<R, Result<bool>>) {
    got = r.value() ? "True" : "False";
  } else {
    got = r.value().Repr();
  }
  EXPECT_EQ(got, want) << what;
}

const char* OpName(BinaryOp op) {
  // Indexed by the enumerator's numeric value, so the order must follow the declaration of
  // BinaryOp. A new operator needs its text at the matching place. The text serves the failure
  // messages and does not affect which operation runs.
  static const char* names[] = {"+", "-", "*", "/", "//", "%", "&", "|", "^", "<<", ">>", "in"};
  return names[static_cast<int>(op)];
}

struct BinCase {
  Value x;
  BinaryOp op;
  Value y;
  // Expected results are texts, so a case can state a 40-digit integer, a float's exact spelling
  // or an error in the same field.
  std::string want;
};

void RunBinary(Thread& t, const std::vector<BinCase>& cases) {
  for (const BinCase& c : cases) {
    // The description is built before the operation, from the operands' reprs, so a failure names
    // the expression and not an index into the table.
    std::string what = c.x.Repr() + " " + OpName(c.op) + " " + c.y.Repr();
    ExpectResult(Binary(t, c.op, c.x, c.y), c.want, what);
  }
}

// Arithmetic ------------------------------------------------------------------

TEST_F(Values, IntArithmeticFloorsAndOverflowsIntoBigInts) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // Dividing 2^128 by 7 leaves 4, since 2^3 leaves 1 and 128 is 3 * 42 + 2. With floored division,
  // -2^128 % 7 is therefore 7 - 4 = 3, and 2^128 % -7 is 4 - 7 = -3. The quotients of both cases
  // are the same number.
  Value two128 = Pow2(128);
  Value neg128 = internal::Unary(t, '-', two128).value();
  using enum BinaryOp;
  // Flooring -7 // 2 takes -3.5 down to -4, and the remainder is -7 - (-4 * 2) = 1. Dividing the
  // least int64 by -1 gives 2^63, which does not fit int64 and would overflow in plain C++
  // division. Bitwise operators treat negatives as endless two's complement, so -2^70 | 1 is -2^70
  // + 1. A right shift also floors: -5 >> 1 is -3, and a negative number shifted by a huge count
  // ends at -1. A huge left shift must be refused, as its result could not be stored.
  RunBinary(t,
            {
                {I(2), Plus, I(3), "5"},
                {I(2), Minus, I(3), "-1"},
                {I(111111111), Star, I(111111111), "12345678987654321"},
                // Floored division and remainder: the remainder takes the divisor's sign.
                {I(7), SlashSlash, I(2), "3"},
                {I(-7), SlashSlash, I(2), "-4"},
                {I(7), SlashSlash, I(-2), "-4"},
                {I(-7), SlashSlash, I(-2), "3"},
                {I(7), Percent, I(2), "1"},
                {I(-7), Percent, I(2), "1"},
                {I(7), Percent, I(-2), "-1"},
                {I(-7), Percent, I(-2), "-1"},
                {I(6), Percent, I(-3), "0"},
                {I(0), SlashSlash, I(5), "0"},
                // int64 boundaries.
                {I(kMax), Plus, I(1), "9223372036854775808"},
                {I(kMin), Minus, I(1), "-9223372036854775809"},
                {I(kMin), SlashSlash, I(-1), "9223372036854775808"},
                {I(kMin), Percent, I(-1), "0"},
                {I(kMax), Star, I(2), "18446744073709551614"},
                {I(kMin), Star, I(-1), "9223372036854775808"},
                {Big("9223372036854775808"), Minus, I(1), "9223372036854775807"},
                {Pow2(64), Star, Pow2(64), "340282366920938463463374607431768211456"},
                {neg128, SlashSlash, I(7), "-48611766702991209066196372490252601637"},
                {neg128, Percent, I(7), "3"},
                {two128, Percent, I(-7), "-3"},
                {two128, SlashSlash, I(-7), "-48611766702991209066196372490252601637"},
                // Bitwise operators, also on negative and big values.
                {I(12), Amp, I(10), "8"},
                {I(12), Pipe, I(10), "14"},
                {I(12), Caret, I(10), "6"},
                {I(-1), Amp, I(255), "255"},
                {Add(Pow2(70), I(5)), Amp, I(7), "5"},
                {internal::Unary(t, '-', Pow2(70)).value(), Pipe, I(1), "-1180591620717411303423"},
                {Pow2(70), Caret, Add(Pow2(70), I(3)), "3"},
                // Shifts.
                {I(1), LtLt, I(62), "4611686018427387904"},
                {I(1), LtLt, I(63), "9223372036854775808"},
                {I(-1), LtLt, I(63), "-9223372036854775808"},
                {I(1), LtLt, I(64), "18446744073709551616"},
                {I(1), LtLt, I(100), "1267650600228229401496703205376"},
                {I(5), GtGt, I(1), "2"},
                {I(-5), GtGt, I(1), "-3"},
                {I(1), GtGt, I(64), "0"},
                {I(-1), GtGt, I(100), "-1"},
                {Pow2(70), GtGt, I(68), "4"},
                {internal::Unary(t, '-', Pow2(70)).value(), GtGt, I(3), "-147573952589676412928"},
                {internal::Unary(t, '-', Pow2(70)).value(), GtGt, Pow2(70), "-1"},
                {I(1), LtLt, I(-1), "error: negative shift count"},
                {I(1), GtGt, I(-1), "error: negative shift count"},
                {I(1), LtLt, Pow2(40), "error: shift count too large"},
                {Pow2(70), LtLt, Pow2(70), "error: shift count too large"},
                // Division by zero.
                {I(1), SlashSlash, I(0), "error: division by zero"},
                {I(1), Percent, I(0), "error: modulo by zero"},
                {Pow2(70), SlashSlash, I(0), "error: division by zero"},
                {I(1), Slash, I(0), "error: division by zero"},
            });
}

TEST_F(Values, FloatArithmeticAndMixing) {
  using enum BinaryOp;
  // A single slash gives a float even for 6 / 3. The double nearest to 0.1 is slightly larger than
  // a tenth, so 1 // 0.1 is just under 10 and floors to 9, which leaves 0.09999999999999995 as the
  // remainder. For -7.5 % 2 the quotient floors to -4, and -7.5 + 8 is 0.5. The integer 2^53 + 1
  // lies between two doubles and rounds to 2^53 when mixed with a float, while 2^1024 is beyond
  // the largest double and has to fail.
  RunBinary(t, {
                   {I(7), Slash, I(2), "3.5"},
                   {I(6), Slash, I(3), "2.0"},
                   {I(1), Slash, I(3), "0.3333333333333333"},
                   {F(0.1), Plus, F(0.2), "0.30000000000000004"},
                   {I(3), Star, F(0.5), "1.5"},
                   {F(3.0), Minus, I(1), "2.0"},
                   {F(7.0), SlashSlash, I(2), "3.0"},
                   {F(-7.0), SlashSlash, I(2), "-4.0"},
                   {F(7.5), Percent, I(2), "1.5"},
                   {F(-7.5), Percent, I(2), "0.5"},
                   {F(7.5), Percent, I(-2), "-0.5"},
                   // The quotient floors the exact value, consistently with %.
                   {I(1), SlashSlash, F(0.1), "9.0"},
                   {I(1), Percent, F(0.1), "0.09999999999999995"},
                   {Add(Pow2(53), I(1)), Plus, F(0.0), "9.007199254740992e+15"},
                   {Pow2(1024), Plus, F(1.0), "error: int too large to convert to float"},
                   {F(1.0), Slash, I(0), "error: division by zero"},
                   {F(1.0), SlashSlash, F(0.0), "error: division by zero"},
                   {F(1.0), Percent, F(0.0), "error: modulo by zero"},
                   {F(1.5), Amp, I(1), "error: unknown binary op: float & int"},
                   {F(1.5), LtLt, I(1), "error: unknown binary op: float << int"},
               });
}

TEST_F(Values, NonNumbersAreNotArithmetic) {
  using enum BinaryOp;
  // Bools do not take part in arithmetic as 0 and 1, not even as a repetition count. List and
  // tuple do not mix under plus. Sets refuse minus, although they accept the operators |, & and ^
  // in SequenceConcatenationAndRepetition.
  RunBinary(t, {
                   {Value::Bool(true), Plus, I(1), "error: unknown binary op: bool + int"},
                   {I(1), Star, Value::Bool(true), "error: unknown binary op: int * bool"},
                   {S("ab"), Star, Value::Bool(true), "error: unknown binary op: string * bool"},
                   {I(1), Plus, Value::None(), "error: unknown binary op: int + NoneType"},
                   {S("a"), Plus, I(1), "error: unknown binary op: string + int"},
                   {L({I(1)}), Plus, T({I(2)}), "error: unknown binary op: list + tuple"},
                   {D({}), Pipe, D({}), "error: unknown binary op: dict | dict"},
                   {St({I(1)}), Minus, St({I(1)}), "error: unknown binary op: set - set"},
               });
}

TEST_F(Values, UnaryOperators) {
  struct Case {
    char op;
    Value x;
    std::string want;
  };
  // The complement of x is -x - 1, so ~2^70 is one below -2^70 and ends in 425 where 2^70 ends in
  // 424. Negating the least int64 has to move to a big integer, since 2^63 is one more than int64
  // holds. Unary plus accepts numbers alone, hence the error on a string.
  std::vector<Case> cases = {
      {'-', I(5), "-5"},
      {'-', I(std::numeric_limits<int64_t>::min()), "9223372036854775808"},
      {'-', Big("9223372036854775808"), "-9223372036854775808"},
      {'-', F(1.5), "-1.5"},
      {'+', I(5), "5"},
      {'+', F(-0.5), "-0.5"},
      {'~', I(1), "-2"},
      {'~', I(-1), "0"},
      {'~', I(0), "-1"},
      {'~', Pow2(70), "-1180591620717411303425"},
      {'-', Value::Bool(true), "error: unknown unary op: -bool"},
      {'~', F(1.0), "error: unknown unary op: ~float"},
      {'+', S("a"), "error: unknown unary op: +string"},
  };
  for (const Case& c : cases) {
    ExpectResult(internal::Unary(t, c.op, c.x), c.want, std::string(1, c.op) + c.x.Repr());
  }
  // A result that fits int64 again is held inline.
  Value back = internal::Unary(t, '-', Big("9223372036854775808")).value();
  // Negating 2^63 gives the least int64, the last value that still fits. The operand was big, so
  // the result has to be brought back to the small form and not left as a big integer.
  EXPECT_TRUE(back.is_small_int());
}

TEST_F(Values, SequenceConcatenationAndRepetition) {
  using enum BinaryOp;
  // A count of zero or less gives an empty value of the same kind, not an error. The count may
  // stand on either side. Sets keep insertion order in their results: in {1, 2} ^ {2, 3} the 1
  // from the left comes before the 3 from the right. Set operators want a set on both sides, so a
  // list is refused even though it could be iterated.
  RunBinary(t, {
                   {S("ab"), Plus, S("cd"), "\"abcd\""},
                   {S(""), Plus, S("cd"), "\"cd\""},
                   {B("ab"), Plus, B("c"), "b\"abc\""},
                   {S("ab"), Star, I(3), "\"ababab\""},
                   {I(3), Star, S("ab"), "\"ababab\""},
                   {S("ab"), Star, I(-1), "\"\""},
                   {S("ab"), Star, I(0), "\"\""},
                   {L({I(1)}), Star, I(3), "[1, 1, 1]"},
                   {I(2), Star, T({I(1), I(2)}), "(1, 2, 1, 2)"},
                   {T({I(1)}), Star, I(-5), "()"},
                   {L({I(1), I(2)}), Plus, L({I(3)}), "[1, 2, 3]"},
                   {T({I(1)}), Plus, T({I(2)}), "(1, 2)"},
                   {St({I(1), I(2)}), Pipe, St({I(2), I(3)}), "set([1, 2, 3])"},
                   {St({I(1), I(2)}), Amp, St({I(2), I(3)}), "set([2])"},
                   {St({I(1), I(2)}), Caret, St({I(2), I(3)}), "set([1, 3])"},
                   {St({I(1)}), Pipe, L({I(4), I(1)}), "error: unknown binary op: set | list"},
                   {St({I(1)}), Amp, L({I(1)}), "error: unknown binary op: set & list"},
               });
}

TEST_F(Values, SizeLimitsFailCleanly) {
  using enum BinaryOp;
  // Repeating even one byte this often would take a terabyte, so the size has to be checked before
  // anything is allocated. The case "ab" * 2^62 asks for 2^63 bytes, one more than int64 can
  // count, so the multiplication itself must not wrap round. A count of 2^70 does not fit int64 at
  // all and gets the same message.
  Value tera = I(1000000000000);
  RunBinary(t, {
                   {S("x"), Star, tera, "error: repetition too large"},
                   {S("ab"), Star, Pow2(62), "error: repetition too large"},
                   {S("x"), Star, Pow2(70), "error: repetition too large"},
                   {L({I(0)}), Star, tera, "error: repetition too large"},
                   {T({I(0), I(1)}), Star, tera, "error: repetition too large"},
                   {B("x"), Star, tera, "error: repetition too large"},
                   {S("x"), Star, S("y"), "error: unknown binary op: string * string"},
               });
  // Squaring until the result exceeds the integer size limit fails on the way.
  Value x = I(3);
  Result<Value> r = x;
  // After k rounds the value is 3 to the power 2^k, so its bit length doubles each time and passes
  // the limit long before 64 rounds. The r.ok() test stops the loop before a failed result would
  // be dereferenced.
  for (int i = 0; i < 64 && r.ok(); ++i) r = Binary(t, Star, *r, *r);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("int too large"), std::string::npos);
}

TEST_F(Values, MemoryBudgetIsEnforcedAndRecoverable) {
  // The second argument is the budget in bytes: 1 << 20 is the 1048576 that the expected message
  // names.
  Thread small("small", 1 << 20);
  List* l = small.heap().New<List>(small.heap());
  Status s;
  // The count is a backstop that ends the loop if the budget is not enforced. The append has to be
  // refused before it is reached.
  for (int i = 0; i < 1000000 && s.ok(); ++i) s = l->Append(small, Value::Int(i));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "out of memory: execution exceeded its memory budget of 1048576 bytes");
  // A refused request leaves the heap usable for what still fits.
  EXPECT_FALSE(small.heap().exhausted());
  // Small allocations must still succeed after the failure, so one refused request does not end
  // the use of the heap.
  EXPECT_TRUE(Binary(small, BinaryOp::Plus, MakeString(small, "ab"), MakeString(small, "c")).ok());

  Thread other("other", 1 << 20);
  // The string takes 300000 bytes and doubling it takes 600000 more, which stays within 1048576.
  // Tripling it needs 900000, and that does not fit beside the first string alone, since 300000 +
  // 900000 is 1200000.
  Value half = Binary(other, BinaryOp::Star, MakeString(other, "x"), Value::Int(300000)).value();
  ASSERT_TRUE(Binary(other, BinaryOp::Plus, half, half).ok());
  Result<Value> big = Binary(other, BinaryOp::Star, half, Value::Int(3));
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message().find("memory budget"), std::string::npos);
}

// Comparison ------------------------------------------------------------------------

TEST_F(Values, ComparisonsAreExactAcrossIntAndFloat) {
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  Value p53 = Pow2(53);
  // From 2^53 on, doubles no longer hold every integer, and 2^53 + 1 converts to 2^53. Comparing
  // after a conversion to double would call the two equal, so the cases need the exact comparison.
  // The same happens at the top of int64: its maximum, 2^63 - 1, rounds up to 2^63 as a double.
  Value p53plus1 = Add(p53, I(1));
  Value p63 = Pow2(63);
  struct Case {
    Value x;
    CompareOp op;
    Value y;
    std::string want;
  };
  using enum CompareOp;
  // Sequences are ordered by their first unequal pair of elements. [1, {}] < [1, {}] is False
  // without an error, since no pair differs and no dicts have to be ordered, while [{}] < [{1: 1}]
  // does reach two different dicts and fails. Equality across kinds is False, where ordering
  // across kinds is an error. Ranges are equal when they hold the same elements: range(0, 10, 2)
  // and range(0, 9, 2) both give 0 to 8, and range(1, 2, 5) and range(1, 3, 7) both hold just 1.
  std::vector<Case> cases = {
      {I(1), Lt, I(2), "True"},
      {I(1), Eq, F(1.0), "True"},
      {I(1), Lt, F(1.5), "True"},
      {I(-1), Gt, F(-1.5), "True"},
      {p53plus1, Gt, F(9007199254740992.0), "True"},
      {p53plus1, Eq, F(9007199254740992.0), "False"},
      {F(9007199254740992.0), Lt, p53plus1, "True"},
      {p53, Eq, F(9007199254740992.0), "True"},
      {I(kMax), Lt, F(9223372036854775808.0), "True"},
      {I(kMax), Eq, F(9223372036854775808.0), "False"},
      {p63, Eq, F(9223372036854775808.0), "True"},
      {I(kMin), Eq, F(-9223372036854775808.0), "True"},
      {Add(p63, I(1)), Gt, F(9223372036854775808.0), "True"},
      {Pow2(1000), Lt, F(inf), "True"},
      {internal::Unary(t, '-', Pow2(1000)).value(), Gt, F(-inf), "True"},
      {Pow2(1000), Ge, F(1e300), "True"},
      {Pow2(64), Gt, I(kMax), "True"},
      {internal::Unary(t, '-', Pow2(64)).value(), Lt, I(kMin), "True"},
      // NaN equals NaN (whatever its sign) and lies above every number.
      {F(nan), Eq, F(nan), "True"},
      {F(nan), Ne, F(nan), "False"},
      {F(nan), Eq, F(-nan), "True"},
      {F(nan), Le, F(nan), "True"},
      {F(nan), Lt, F(nan), "False"},
      {F(nan), Gt, F(inf), "True"},
      {F(nan), Lt, I(1), "False"},
      {I(1), Lt, F(nan), "True"},
      {I(1), Ge, F(nan), "False"},
      {Pow2(70), Lt, F(nan), "True"},
      {F(nan), Gt, Pow2(1000), "True"},
      {F(nan), Eq, I(1), "False"},
      // Other kinds.
      {Value::None(), Eq, Value::None(), "True"},
      {Value::None(), Le, Value::None(), "error: cannot compare NoneType <= NoneType"},
      {Value::Bool(true), Gt, Value::Bool(false), "True"},
      {Value::Bool(true), Eq, I(1), "False"},
      {I(1), Eq, S("1"), "False"},
      {S("a"), Lt, S("b"), "True"},
      {S("abc"), Lt, S("abd"), "True"},
      {S(""), Lt, S("a"), "True"},
      {S("\xff"), Gt, S("a"), "True"},
      {B("a"), Lt, B("b"), "True"},
      {B("a"), Eq, S("a"), "False"},
      {L({I(1), I(2)}), Lt, L({I(1), I(3)}), "True"},
      {L({I(1), I(2)}), Lt, L({I(1), I(2), I(0)}), "True"},
      {L({I(2)}), Gt, L({I(1), I(5)}), "True"},
      {T({I(1), S("a")}), Lt, T({I(1), S("b")}), "True"},
      {L({F(nan)}), Lt, L({F(1.0)}), "False"},
      {L({F(1.0)}), Lt, L({F(nan)}), "True"},
      {L({F(nan)}), Eq, L({F(-nan)}), "True"},
      {L({I(1), D({})}), Lt, L({I(1), D({})}), "False"},
      {L({I(1)}), Eq, L({S("a")}), "False"},
      {L({I(1)}), Lt, L({S("a")}), "error: cannot compare int < string"},
      {L({D({})}), Lt, L({D({{I(1), I(1)}})}), "error: cannot compare dict < dict"},
      {I(1), Lt, S("a"), "error: cannot compare int < string"},
      {D({}), Lt, D({}), "error: cannot compare dict < dict"},
      {L({}), Ge, T({}), "error: cannot compare list >= tuple"},
      {R(0, 3, 1), Lt, R(0, 4, 1), "error: cannot compare range < range"},
      {Value::Bool(false), Lt, I(1), "error: cannot compare bool < int"},
      // Equality of containers.
      {D({{I(1), I(2)}, {I(3), I(4)}}), Eq, D({{I(3), I(4)}, {I(1), I(2)}}), "True"},
      {D({{I(1), I(2)}}), Eq, D({{I(1), I(3)}}), "False"},
      {D({{I(1), I(2)}}), Eq, D({{F(1.0), I(2)}}), "True"},
      {St({I(1), I(2)}), Eq, St({I(2), I(1)}), "True"},
      {St({I(1), I(2)}), Ne, St({I(1)}), "True"},
      {R(0, 10, 2), Eq, R(0, 9, 2), "True"},
      {R(0, 0, 1), Eq, R(5, 2, 1), "True"},
      {R(1, 2, 5), Eq, R(1, 3, 7), "True"},
      {R(0, 10, 2), Eq, R(0, 10, 3), "False"},
  };
  for (const Case& c : cases) {
    // The operator appears in the failure text as its enumerator number, for example "op0", since
    // OpName covers the binary operators and not these.
    ExpectResult(Compare(t, c.op, c.x, c.y), c.want,
                 c.x.Repr() + " op" + std::to_string(static_cast<int>(c.op)) + " " + c.y.Repr());
  }
}

TEST_F(Values, SelfReferenceIsHandledWithoutCrashing) {
  List* a = L({I(1)}).cast<List>();
  // The list now holds itself as its second element, so any code that descends into elements
  // without a guard would not come to an end.
  ASSERT_TRUE(a->Append(t, a).ok());
  List* b = L({I(1)}).cast<List>();
  ASSERT_TRUE(b->Append(t, b).ok());
  // The repr notices that it is already inside this list and prints [...] in place of descending
  // again.
  EXPECT_EQ(Value(a).Repr(), "[1, [...]]");
  EXPECT_TRUE(Equal(t, a, a).value());  // identity
  // a and b are different objects of the same shape, so identity does not help. Each level finds 1
  // equal to 1 and then has to compare a with b again, until the depth limit turns the comparison
  // into an error.
  Result<bool> eq = Equal(t, a, b);
  ASSERT_FALSE(eq.ok());
  EXPECT_NE(eq.error().message().find("depth"), std::string::npos);

  Dict* d = D({}).cast<Dict>();
  // A dict may hold itself as a value because values are not hashed. As a key it would be refused
  // as unhashable.
  ASSERT_TRUE(d->Set(t, S("me"), d).ok());
  EXPECT_EQ(Value(d).Repr(), "{\"me\": {...}}");
}

TEST_F(Values, DeepNestingFailsOrTruncatesInsteadOfOverflowingTheStack) {
  Value list = L({});
  Value tuple = T({});
  // Each round wraps the previous value once more, so the empty list and tuple end up under 100000
  // levels. The tuple chain is for hashing, since lists have no hash.
  for (int i = 0; i < 100000; ++i) {
    list = L({list});
    tuple = T({tuple});
  }
  std::string repr = list.Repr();
  // The repr has no error to return, so it cuts the output at some depth and marks the cut with
  // [...].
  EXPECT_EQ(repr.substr(0, 3), "[[[");
  EXPECT_NE(repr.find("[...]"), std::string::npos);
  Result<uint64_t> h = Hash(t, tuple);
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.error().message().find("nested"), std::string::npos);
  Value other = L({});
  // A second chain of the same depth, built separately. Had it shared objects with the first or
  // differed near the top, the comparison could finish early and not reach the depth limit.
  for (int i = 0; i < 100000; ++i) other = L({other});
  EXPECT_FALSE(Equal(t, list, other).ok());
  // Unlike repr, hash and equality, freezing must not stop at a depth limit, because an unfrozen
  // inner list could still be changed. The loop below walks down the 100000 levels to the
  // innermost empty list and checks that one.
  Freeze(list);
  Value inner = list;
  for (int i = 0; i < 100000; ++i) inner = inner.cast<List>()->items()[0];
  EXPECT_TRUE(inner.object()->frozen());
}

// Hashing -----------------------------------------------------------------------------

TEST_F(Values, EqualValuesHashAlike) {
  // Numbers that compare equal must hash alike, or a dict could hold 1 and 1.0 as two keys. The
  // cases cross the int and float forms, negative zero, and big integers that a double holds
  // exactly, such as 2^63 and 2^100. Tuples inherit the rule from their elements. The
  // 100-character string is built twice, as separate objects.
  std::vector<std::pair<Value, Value>> equal = {
      {I(1), F(1.0)},
      {I(0), F(-0.0)},
      {I(-7), F(-7.0)},
      {Pow2(63), F(9223372036854775808.0)},
      {Pow2(100), F(std::ldexp(1.0, 100))},
      {I(std::numeric_limits<int64_t>::min()), F(-9223372036854775808.0)},
      {S("abc"), Value(String::New(t.heap(), "abc"))},
      {S(std::string(100, 'q')), Value(String::New(t.heap(), std::string(100, 'q')))},
      {T({I(1), S("a")}), T({F(1.0), S("a")})},
      {Value::Bool(true), Value::Bool(true)},
  };
  for (auto& [a, b] : equal) {
    // Equality is checked first, so a pair that is not equal cannot pass as a test of the hash.
    ASSERT_TRUE(Equal(t, a, b).value()) << a.Repr() << " == " << b.Repr();
    EXPECT_EQ(Hash(t, a).value(), Hash(t, b).value()) << a.Repr() << " vs " << b.Repr();
  }
  // Different strings of the same length usually hash apart.
  EXPECT_NE(Hash(t, S("abcdefghijklmnopq")).value(), Hash(t, S("abcdefghijklmnopr")).value());
  EXPECT_NE(Hash(t, S("a")).value(), Hash(t, S("b")).value());

  // The message names the type that is at fault. A tuple is hashable by itself, so (1, []) reports
  // the list inside it.
  std::vector<std::pair<Value, std::string>> unhashable = {
      {L({}), "unhashable type: list"},
      {D({}), "unhashable type: dict"},
      {St({}), "unhashable type: set"},
      {T({I(1), L({})}), "unhashable type: list"},
  };
  for (auto& [v, msg] : unhashable) {
    Result<uint64_t> h = Hash(t, v);
    ASSERT_FALSE(h.ok()) << v.Repr();
    EXPECT_EQ(h.error().message(), msg);
  }
}

TEST_F(Values, DictFindsKeysByNumericEquality) {
  Dict* d = D({{I(1), S("one")}, {Pow2(64), S("big")}, {S("k"), S("str")}}).cast<Dict>();
  // Get has two layers. The outer result fails when the key cannot be hashed, and the inner
  // optional is empty when the key is absent. Hence the two calls to value() on a hit, and
  // has_value() on the miss below.
  EXPECT_EQ(d->Get(t, F(1.0)).value().value().Repr(), "\"one\"");
  EXPECT_EQ(d->Get(t, F(18446744073709551616.0)).value().value().Repr(), "\"big\"");
  // True is not equal to 1 here, so it must not find the entry stored under 1.
  EXPECT_FALSE(d->Get(t, Value::Bool(true)).value().has_value());
  // Setting through 1.0 finds the entry of the int 1 and replaces its value. The stored key and
  // its position stay, which is why the repr below still begins with 1 and not with 1.0.
  ASSERT_TRUE(d->Set(t, F(1.0), S("uno")).ok());
  EXPECT_EQ(Value(d).Repr(), "{1: \"uno\", 18446744073709551616: \"big\", \"k\": \"str\"}");
  Result<std::optional<Value>> bad = d->Get(t, L({}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unhashable type: list");
  // Indexing turns an absent key into an error, where Get reports it as an empty optional.
  ExpectResult(internal::GetIndex(t, d, S("nope")), "error: key \"nope\" not in dict", "d[nope]");
}

// Text forms ---------------------------------------------------------------------------

TEST_F(Values, ReprAndStrForms) {
  // A null function will do here, since the test reads the name and the type and does not call it.
  Builtin* len = NewBuiltin(t.heap(), "len", nullptr);
  // The last argument is the receiver that the builtin is bound to. With a receiver the repr says
  // "built-in method ... of list value", without one "built-in function".
  Builtin* append = t.heap().New<Builtin>("append", nullptr, nullptr, L({}));
  Module* json = t.heap().New<Module>("json");
  // Valid UTF-8 is printed as it is, while control characters and stray bytes become \x escapes.
  // The bytes literal below is split in two because C++ would read the letter after \xff as a
  // further hex digit. A tuple of one keeps its comma, so that it does not look like a
  // parenthesised value. A range leaves out a step of 1, and then a start of 0 too.
  std::vector<std::pair<Value, std::string>> cases = {
      {Value::None(), "None"},
      {Value::Bool(true), "True"},
      {Value::Bool(false), "False"},
      {I(-5), "-5"},
      {Pow2(80), "1208925819614629174706176"},
      {internal::Unary(t, '-', Pow2(80)).value(), "-1208925819614629174706176"},
      {F(1.0), "1.0"},
      {S("a"), "\"a\""},
      {S("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\""},
      {S("\a\b\f\r\v"), "\"\\a\\b\\f\\r\\v\""},
      {S("h\xc3\xa9llo \xe4\xb8\x96"), "\"h\xc3\xa9llo \xe4\xb8\x96\""},
      {S("bad\xff\xc3"), "\"bad\\xff\\xc3\""},
      {S("it's"), "\"it's\""},
      {B("\xff"
         "a\""),
       "b\"\\xffa\\\"\""},
      {L({}), "[]"},
      {L({I(1), I(2)}), "[1, 2]"},
      {L({S("x"), Value::None()}), "[\"x\", None]"},
      {T({}), "()"},
      {T({I(1)}), "(1,)"},
      {T({I(1), I(2)}), "(1, 2)"},
      {D({}), "{}"},
      {D({{S("a"), I(1)}, {I(2), L({})}}), "{\"a\": 1, 2: []}"},
      {St({}), "set([])"},
      {St({I(1), I(2)}), "set([1, 2])"},
      {R(0, 10, 1), "range(10)"},
      {R(1, 10, 1), "range(1, 10)"},
      {R(1, 10, 2), "range(1, 10, 2)"},
      {R(10, 0, -3), "range(10, 0, -3)"},
      {len, "<built-in function len>"},
      {append, "<built-in method append of list value>"},
      {json, "<module \"json\">"},
  };
  for (auto& [v, want] : cases) EXPECT_EQ(v.Repr(), want);
  // Str drops the quotes of a string that stands alone. A string inside a list keeps them, as the
  // next case shows.
  EXPECT_EQ(S("a\"b").Str(), "a\"b");
  EXPECT_EQ(L({S("a")}).Str(), "[\"a\"]");
  EXPECT_EQ(Pow2(64).Str(), "18446744073709551616");
  EXPECT_EQ(Value::None().TypeName(), "NoneType");
  EXPECT_EQ(Pow2(64).TypeName(), "int");
  EXPECT_EQ(Value(len).TypeName(), "builtin_function_or_method");
}

TEST_F(Values, FloatTextIsShortestRoundTripInGFormat) {
  // Plain notation is used from 0.0001 up to just below a million: 999999.0 stays as it is and 1e6
  // becomes 1e+06, while 0.00001 becomes 1e-05. A whole number in plain notation gets ".0", so
  // that it does not read as an int. The exponent has at least two digits and a sign. The smallest
  // and largest finite doubles are here to check that the digits suffice at both ends.
  std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {100.0, "100.0"},
      {123456.0, "123456.0"},
      {123456.7, "123456.7"},
      {999999.0, "999999.0"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {HUGE_VAL, "+inf"},
      {-HUGE_VAL, "-inf"},
      {std::nan(""), "nan"},
  };
  for (auto& [d, want] : cases) {
    std::string out;
    internal::AppendFloat(out, d);
    EXPECT_EQ(out, want);
    // Reading the text back must give the very same double. Infinities and NaN are left out; a NaN
    // would fail this check in any case, since in C++ it is not equal to itself.
    if (std::isfinite(d)) {
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), d) << out;
    }
  }
}

// The common short decimals skip the general shortest-digits search; both must give the
// same text, on decimals of every length at every scale, on arbitrary doubles in and
// around the short path's range, and on neighbours one ulp apart.
TEST_F(Values, ShortFloatTextMatchesTheGeneralSearch) {
  // The fixed seed gives the same sequence in each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  // The hand-picked values include 1e-4 and 1e6 with the next double below each, because that is
  // where the notation changes.
  std::vector<double> values = {1e-4, std::nextafter(1e-4, 0.0), 1e6, std::nextafter(1e6, 0.0),
                                0.1, 0.3, 1.0 / 3, 2.0 / 3, 999999.5, 0.5, 48.2125};
  for (int digits = 1; digits <= 17; ++digits) {
    for (int k = 0; k <= 20; ++k) {
      for (int i = 0; i < 200; ++i) {
        // m has at most the given number of digits and is divided by a power of ten. With digits =
        // 3 and k = 2, an m of 125 becomes 1.25. The loops produce 17 * 21 * 200 = 71400 such
        // decimals.
        uint64_t m = rng() % static_cast<uint64_t>(std::pow(10.0, digits));
        values.push_back(static_cast<double>(m) / std::pow(10.0, k));
      }
    }
  }
  for (int i = 0; i < 100000; ++i) {
    // The shift leaves 53 random bits, the full precision of a double. Scaling by 2^-53 brings
    // them below 1, and the remaining exponent runs from -14 to 25. The values thus reach from
    // under 1e-4 to about 3.3e7 and cross both ends of the plain notation.
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), -53 + static_cast<int>(rng() % 40) - 14));
  }
  // The size is taken before the loop because the loop appends to the same vector and would
  // otherwise chase its own end. Indexing is used because an append may move the elements. Each
  // value gains its upper neighbour and its negation.
  const size_t n = values.size();
  for (size_t i = 0; i < n; ++i) {
    values.push_back(std::nextafter(values[i], HUGE_VAL));
    values.push_back(-values[i]);
  }
  for (double d : values) {
    std::string fast, general;
    internal::AppendFloat(fast, d);
    internal::AppendFloatShortest(general, d);
    // An ASSERT stops at the first mismatch, since a systematic error would otherwise print
    // hundreds of thousands of lines. The hex form shows the exact double, which decimal output
    // might round.
    ASSERT_EQ(fast, general) << std::hexfloat << d;
  }
}

// Integers ----------------------------------------------------------------------------------

TEST_F(Values, ParseIntFollowsIntSyntax) {
  struct Case {
    const char* text;
    int base;
    const char* want;  // null: rejected
  };
  // Base 0 takes the base from the prefix and, without one, reads decimal. It then rejects a
  // leading zero as in 012, though 000 is allowed. A prefix is also accepted when it agrees with
  // the explicit base. In base 16 the text 0b1 has no prefix but three digits, giving 11 * 16 + 1
  // = 177. Underscores, spaces, a second sign, a prefix without digits and a base outside 2 to 36
  // are rejected.
  std::vector<Case> cases = {
      {"0", 0, "0"},
      {"000", 0, "0"},
      {"-0", 10, "0"},
      {"123", 10, "123"},
      {"+123", 0, "123"},
      {"-123", 0, "-123"},
      {"012", 10, "12"},
      {"0x1F", 0, "31"},
      {"0X1f", 16, "31"},
      {"-0x10", 0, "-16"},
      {"0b101", 0, "5"},
      {"0o17", 0, "15"},
      {"0O17", 8, "15"},
      {"0b1", 16, "177"},
      {"0b1", 2, "1"},
      {"ff", 16, "255"},
      {"z", 36, "35"},
      {"9223372036854775807", 10, "9223372036854775807"},
      {"9223372036854775808", 10, "9223372036854775808"},
      {"-9223372036854775808", 10, "-9223372036854775808"},
      {"-9223372036854775809", 10, "-9223372036854775809"},
      {"0xffffffffffffffffffff", 0, "1208925819614629174706175"},
      {"", 10, nullptr},
      {"-", 10, nullptr},
      {"0x", 0, nullptr},
      {"012", 0, nullptr},
      {"1_000", 10, nullptr},
      {" 1", 10, nullptr},
      {"1 ", 10, nullptr},
      {"12a", 10, nullptr},
      {"2", 2, nullptr},
      {"0x11", 10, nullptr},
      {"0b2", 0, nullptr},
      {"1", 37, nullptr},
      {"1", 1, nullptr},
      {"--1", 10, nullptr},
  };
  for (const Case& c : cases) {
    std::optional<Value> v = ParseInt(t.heap(), c.text, c.base);
    if (c.want == nullptr) {
      EXPECT_FALSE(v.has_value()) << c.text << " base " << c.base;
    } else {
      // ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(v.has_value()) << c.text << " base " << c.base;
      EXPECT_EQ(v->Repr(), c.want) << c.text;
    }
  }
  // These two texts sit on either side of the small form's limit: -2^63 still fits int64, and 2^63
  // does not.
  EXPECT_TRUE(ParseInt(t.heap(), "-9223372036854775808", 10)->is_small_int());
  EXPECT_FALSE(ParseInt(t.heap(), "9223372036854775808", 10)->is_small_int());
  EXPECT_EQ(MakeInt(t, "ff", 16).int_value(), 255);
}

TEST_F(Values, IntConversionsRoundCorrectly) {
  Value p64 = Pow2(64);
  // Between 2^64 and 2^65 doubles lie 4096 apart, so 2^64 + 2^11 is exactly halfway and goes to
  // the even neighbour, 2^64. One more tips it up to 2^64 + 4096. Code that looked at the top 64
  // bits alone would miss that last 1. The largest double is 2^1024 - 2^971, and 2^1024 - 2^970 is
  // halfway from it to 2^1024. That tie rounds to infinity, while one less gives the largest
  // double.
  std::vector<std::pair<Value, double>> cases = {
      {I(5), 5.0},
      {Add(Pow2(53), I(1)), 9007199254740992.0},                // tie, to even
      {Add(Pow2(53), I(3)), 9007199254740996.0},                // tie, to even (upwards)
      {Add(p64, Pow2(11)), 18446744073709551616.0},             // tie below the top 64 bits
      {Add(Add(p64, Pow2(11)), I(1)), 18446744073709555712.0},  // just above the tie
      {internal::Unary(t, '-', Add(Add(p64, Pow2(11)), I(1))).value(), -18446744073709555712.0},
      {Binary(t, BinaryOp::Minus, Pow2(1024), Add(Pow2(970), I(1))).value(),
       std::numeric_limits<double>::max()},
      {Binary(t, BinaryOp::Minus, Pow2(1024), Pow2(970)).value(), HUGE_VAL},
      {Pow2(2000), HUGE_VAL},
  };
  for (auto& [v, want] : cases) EXPECT_EQ(IntToDouble(v), want) << v.Repr();

  // Conversion from a double cuts towards zero, so -3.9 becomes -3. This differs from the //
  // operator, which would floor to -4.
  EXPECT_EQ(IntFromDouble(t.heap(), -3.9).Repr(), "-3");
  EXPECT_EQ(IntFromDouble(t.heap(), 1e20).Repr(), "100000000000000000000");
  EXPECT_EQ(IntFromDouble(t.heap(), -9223372036854775808.0).Repr(), "-9223372036854775808");
  EXPECT_EQ(IntToString(I(255), 16), "ff");
  EXPECT_EQ(IntToString(internal::Unary(t, '-', Pow2(64)).value(), 16), "-10000000000000000");
  EXPECT_EQ(IntSign(internal::Unary(t, '-', Pow2(64)).value()), -1);
  EXPECT_EQ(IntSign(I(0)), 0);
  // The low 64 bits are taken in two's complement, so the least int64 gives the top bit alone, and
  // 2^64 + 7 gives 7.
  EXPECT_EQ(IntLow64(I(std::numeric_limits<int64_t>::min())), uint64_t{1} << 63);
  EXPECT_EQ(IntLow64(Add(p64, I(7))), 7u);
  EXPECT_EQ(IntFromUint64(t.heap(), ~uint64_t{0}).Repr(), "18446744073709551615");
  EXPECT_TRUE(IntFromUint64(t.heap(), 42).is_small_int());
  // An integer outside the int64 range comes back as an empty optional and not as a wrapped
  // number.
  EXPECT_EQ(Int64(p64), std::nullopt);
  EXPECT_EQ(Int64(I(-4)), -4);
}

// Indexing, slicing, membership ------------------------------------------------------------

TEST_F(Values, IndexAndSlice) {
  Value hello = S("hello");
  Value none = Value::None();
  ExpectResult(internal::GetIndex(t, hello, I(0)), "\"h\"", "hello[0]");
  // A negative index has the length added once: -1 becomes 4 in a string of 5. With -6 it is still
  // negative after that, so it is out of range. An index too big for int64 is reported as out of
  // range too, not as a type error.
  ExpectResult(internal::GetIndex(t, hello, I(-1)), "\"o\"", "hello[-1]");
  ExpectResult(internal::GetIndex(t, hello, I(5)), "error: index out of range", "hello[5]");
  ExpectResult(internal::GetIndex(t, hello, I(-6)), "error: index out of range", "hello[-6]");
  ExpectResult(internal::GetIndex(t, hello, Pow2(70)), "error: index out of range", "big");
  ExpectResult(internal::GetIndex(t, L({I(1)}), S("0")), "error: list index: got string, want int",
               "list[str]");
  ExpectResult(internal::GetIndex(t, T({I(1), I(2)}), I(-2)), "1", "tuple[-2]");
  // Indexing bytes gives the number of the byte, here 122 for "z", where indexing a string gives a
  // string.
  ExpectResult(internal::GetIndex(t, B("az"), I(1)), "122", "bytes[1]");
  ExpectResult(internal::GetIndex(t, R(0, 10, 2), I(-1)), "8", "range[-1]");
  ExpectResult(internal::GetIndex(t, I(1), I(0)), "error: unhandled index operation int[int]",
               "1[0]");
  ExpectResult(internal::GetIndex(t, St({I(1)}), I(0)), "error: unhandled index operation set[int]",
               "set[0]");

  struct Case {
    Value x, lo, hi, step;
    std::string want;
  };
  Value banana = S("banana");
  // Bounds beyond the ends are clamped, so [-1000:1000] is the whole string, and a step too big
  // for int64 still yields the first element. "banana"[4::-2] visits the indices 4, 2 and 0.
  // Slicing a range gives another range: range(0, 10, 3) holds 0, 3, 6 and 9, so [1:] starts at 3
  // and stops at 3 + 3 * 3 = 12. In range(9, -1, -1) the stop is a plain number one step past 0,
  // not an index from the end.
  std::vector<Case> cases = {
      {banana, I(1), none, none, "\"anana\""},
      {banana, none, I(-1), none, "\"banan\""},
      {banana, I(1), none, I(2), "\"aaa\""},
      {banana, I(4), none, I(-2), "\"nnb\""},
      {banana, none, none, I(-1), "\"ananab\""},
      {hello, I(-1000), I(1000), none, "\"hello\""},
      {hello, I(3), I(1), none, "\"\""},
      {hello, Pow2(70), none, none, "\"\""},
      {hello, none, none, Pow2(70), "\"h\""},
      {hello, none, none, I(0), "error: zero is not a valid slice step"},
      {hello, S("a"), none, none, "error: slice start: got string, want int"},
      {L({I(1), I(2), I(3), I(4)}), I(1), I(3), none, "[2, 3]"},
      {L({I(1), I(2), I(3), I(4)}), none, none, I(-2), "[4, 2]"},
      {T({I(1), I(2), I(3)}), I(-2), none, none, "(2, 3)"},
      {T({I(1), I(2), I(3)}), I(5), none, none, "()"},
      {B("abc"), I(1), none, none, "b\"bc\""},
      {R(0, 10, 1), I(2), I(8), I(2), "range(2, 8, 2)"},
      {R(0, 10, 1), none, none, I(-1), "range(9, -1, -1)"},
      {R(0, 10, 3), I(1), none, none, "range(3, 12, 3)"},
      {D({}), none, none, none, "error: dict value cannot be sliced"},
      {I(3), none, none, none, "error: int value cannot be sliced"},
  };
  for (const Case& c : cases) {
    ExpectResult(internal::SliceOf(t, c.x, c.lo, c.hi, c.step), c.want,
                 c.x.Repr() + "[" + c.lo.Repr() + ":" + c.hi.Repr() + ":" + c.step.Repr() + "]");
  }
  // A sliced range holds the same elements as the materialised slice.
  Value sliced = internal::SliceOf(t, R(3, 50, 4), I(-2), I(1), I(-3)).value();
  std::vector<Value> got;
  ASSERT_TRUE(internal::Collect(t, sliced, got).ok());
  std::string joined;
  for (Value v : got) joined += v.Repr() + " ";
  EXPECT_EQ(joined, "43 31 19 ");
}

TEST_F(Values, Membership) {
  struct Case {
    Value x, y;
    std::string want;
  };
  // Asking whether a list is in a dict or set answers False, although Get and Hash report an error
  // for such a key. Dict membership looks at keys, not at values. A range answers by arithmetic
  // equality: 4.0 is in range(0, 10, 2) and 4.5 is not, and range(10, 0, -3) holds 10, 7, 4 and 1.
  // Bytes accept a number as well as bytes, with 98 being "b". A string requires a string on the
  // left.
  std::vector<Case> cases = {
      {I(1), L({I(1), I(2)}), "True"},
      {F(2.0), L({I(1), I(2)}), "True"},
      {I(4), T({I(1), I(2)}), "False"},
      {S("one"), D({{S("one"), I(1)}}), "True"},
      {I(1), D({{S("one"), I(1)}}), "False"},
      {L({}), D({{S("one"), I(1)}}), "False"},
      {L({}), St({I(1)}), "False"},
      {I(1), St({I(1)}), "True"},
      {S("nasty"), S("dynasty"), "True"},
      {S(""), S("abc"), "True"},
      {S("x"), S("abc"), "False"},
      {I(1), S("abc"), "error: 'in <string>' requires string as left operand, not int"},
      {B("bc"), B("abc"), "True"},
      {I(98), B("abc"), "True"},
      {I(4), R(0, 10, 2), "True"},
      {I(5), R(0, 10, 2), "False"},
      {I(10), R(0, 10, 2), "False"},
      {I(-2), R(0, 10, 2), "False"},
      {F(4.0), R(0, 10, 2), "True"},
      {F(4.5), R(0, 10, 2), "False"},
      {I(7), R(10, 0, -3), "True"},
      {Pow2(70), R(0, 10, 1), "False"},
      {S("a"), R(0, 10, 1), "error: requires a number"},
      {I(1), I(1), "error: unknown binary op: int in int"},
  };
  for (const Case& c : cases) {
    ExpectResult(internal::In(t, c.x, c.y), c.want, c.x.Repr() + " in " + c.y.Repr());
  }
}

// Hash tables ------------------------------------------------------------------------------

std::string Keys(const Dict& d) {
  std::string out;
  // ForEach visits the entries in insertion order, so the returned text shows order as well as
  // content.
  d.table().ForEach([&](const HashTable::Entry& e) { out += e.key.Repr() + ","; });
  return out;
}

TEST_F(Values, HashTableKeepsInsertionOrderThroughDeletesAndGrowth) {
  Dict* d = t.heap().New<Dict>();
  ASSERT_TRUE(d->Set(t, S("b"), I(1)).ok());
  ASSERT_TRUE(d->Set(t, S("a"), I(2)).ok());
  ASSERT_TRUE(d->Set(t, S("c"), I(3)).ok());
  ASSERT_TRUE(d->Set(t, S("a"), I(20)).ok());  // updating keeps the position
  EXPECT_EQ(Value(d).Repr(), "{\"b\": 1, \"a\": 20, \"c\": 3}");
  // Erase hands back the removed value, or an empty optional if the key was absent. The second
  // call on the same key shows the latter.
  EXPECT_EQ(d->table().Erase(t, S("b")).value().value().int_value(), 1);
  EXPECT_FALSE(d->table().Erase(t, S("b")).value().has_value());
  ASSERT_TRUE(d->Set(t, S("b"), I(4)).ok());  // re-inserted at the end
  EXPECT_EQ(Value(d).Repr(), "{\"a\": 20, \"c\": 3, \"b\": 4}");

  // Thousands of keys of mixed kinds: ints in a scrambled order and strings.
  Dict* big = t.heap().New<Dict>();
  const int n = 5000;
  std::vector<Value> keys;
  for (int i = 0; i < n; ++i) {
    // 10007 is prime and larger than n, so multiplying by 7919 modulo 10007 scrambles the numbers
    // without repeating one. The keys are therefore distinct, which the length check after the
    // loop relies on.
    int64_t k = (int64_t{i} * 7919) % 10007;
    keys.push_back(i % 2 == 0 ? I(k) : S("key" + std::to_string(k)));
    ASSERT_TRUE(big->Set(t, keys.back(), I(i)).ok());
  }
  ASSERT_EQ(*big->Len(), n);
  for (int i = 0; i < n; ++i) {
    std::optional<Value> v = big->Get(t, keys[i]).value();
    ASSERT_TRUE(v.has_value()) << keys[i].Repr();
    EXPECT_EQ(v->int_value(), i);
  }
  // Delete every third key, then check order, lookups and re-insertion.
  for (int i = 0; i < n; i += 3) ASSERT_TRUE(big->table().Erase(t, keys[i]).value().has_value());
  std::vector<Value> remaining;
  // The expected order comes from filtering the original insertion order, independently of the
  // table. Deleting a third of the keys must not disturb the rest.
  for (int i = 0; i < n; ++i)
    if (i % 3 != 0) remaining.push_back(keys[i]);
  std::vector<Value> iterated;
  ASSERT_TRUE(internal::Collect(t, big, iterated).ok());
  // Checked with ASSERT because the loop below indexes both vectors by the size of one.
  ASSERT_EQ(iterated.size(), remaining.size());
  for (size_t i = 0; i < remaining.size(); ++i) {
    EXPECT_TRUE(Equal(t, iterated[i], remaining[i]).value()) << i;
  }
  for (int i = 0; i < n; i += 3) EXPECT_FALSE(big->Get(t, keys[i]).value().has_value());
  // The keys go back with negated values, so a stale entry left from before the deletion would
  // show the old positive number.
  for (int i = 0; i < n; i += 3) ASSERT_TRUE(big->Set(t, keys[i], I(-i)).ok());
  EXPECT_EQ(*big->Len(), n);
  EXPECT_EQ(big->Get(t, keys[3]).value()->int_value(), -3);
  std::vector<Value> after;
  ASSERT_TRUE(internal::Collect(t, big, after).ok());
  // The last multiple of 3 below 5000 is 4999 - 4999 % 3 = 4998. That key was put back last, so it
  // has to be the last one iterated.
  EXPECT_TRUE(Equal(t, after.back(), keys[n - 1 - (n - 1) % 3]).value());

  // Churn: repeated insert/delete of fresh keys keeps the table small and correct.
  Set* s = t.heap().New<Set>();
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(s->Add(t, I(i)).ok());
    // From the eleventh round on, each insertion is followed by removing the key added ten rounds
    // earlier. The set holds at most 11 elements at a time, while 20000 different keys pass
    // through it. What is left is 19990 to 19999.
    if (i >= 10) {
      ASSERT_TRUE(s->table().Erase(t, I(i - 10)).value().has_value());
    }
  }
  EXPECT_EQ(Value(s).Repr(),
            "set([19990, 19991, 19992, 19993, 19994, 19995, 19996, 19997, 19998, 19999])");

  // The table has to be usable again after Clear, with neither old keys nor old order showing
  // through.
  big->table().Clear();
  EXPECT_EQ(*big->Len(), 0);
  EXPECT_FALSE(big->Get(t, keys[1]).value().has_value());
  ASSERT_TRUE(big->Set(t, S("z"), I(1)).ok());
  EXPECT_EQ(Keys(*big), "\"z\",");

  Status bad = d->Set(t, L({}), I(1));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unhashable type: list");
}

// Freezing and iteration ---------------------------------------------------------------------

TEST_F(Values, FrozenValuesRefuseMutation) {
  Dict* inner = D({{S("k"), I(1)}}).cast<Dict>();
  Set* set = St({I(1)}).cast<Set>();
  // The tuple holds a list, which checks that freezing passes through an immutable value to a
  // mutable one within it.
  List* list = L({inner, set, T({L({})})}).cast<List>();
  Freeze(list);
  EXPECT_TRUE(list->frozen());
  EXPECT_TRUE(inner->frozen());
  EXPECT_TRUE(set->frozen());
  EXPECT_TRUE(list->items()[2].cast<Tuple>()->data()[0].object()->frozen());

  struct Case {
    Status status;
    std::string want;
  };
  // The mutations are tried while this table is being built, after the Freeze above, and the loop
  // merely inspects their results. Dicts and sets share the hash table and thus its message. The
  // tuple and the string at the end are not frozen first: they refuse by type.
  std::vector<Case> cases = {
      {list->Append(t, I(1)), "cannot append to frozen list"},
      {internal::SetIndex(t, list, I(0), I(1)), "cannot assign to element of frozen list"},
      {inner->Set(t, S("x"), I(1)), "cannot insert into frozen hash table"},
      {internal::SetIndex(t, inner, S("x"), I(1)), "cannot insert into frozen hash table"},
      {set->Add(t, I(2)), "cannot insert into frozen hash table"},
      {internal::SetIndex(t, T({I(1)}), I(0), I(2)),
       "tuple value does not support item assignment"},
      {internal::SetIndex(t, S("ab"), I(0), I(2)), "string value does not support item assignment"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.want;
    EXPECT_EQ(c.status.error().message(), c.want);
  }
  // Reading and iterating a frozen value still works.
  std::vector<Value> items;
  // Iteration puts a hold on a mutable container, as the next test shows. On a frozen one it must
  // still work without an error.
  EXPECT_TRUE(internal::Collect(t, list, items).ok());
  EXPECT_EQ(items.size(), 3u);
}

TEST_F(Values, ContainersRefuseMutationWhileIterated) {
  List* list = L({I(1), I(2)}).cast<List>();
  Dict* dict = D({{I(1), I(2)}}).cast<Dict>();
  Set* set = St({I(1)}).cast<Set>();
  {
    // A live iterator holds its container, even before the first element has been read.
    std::unique_ptr<Iterator> li = Iterate(t, list).value();
    std::unique_ptr<Iterator> di = Iterate(t, dict).value();
    std::unique_ptr<Iterator> si = Iterate(t, set).value();
    EXPECT_EQ(list->Append(t, I(3)).error().message(), "cannot append to list during iteration");
    EXPECT_EQ(internal::SetIndex(t, list, I(0), I(9)).error().message(),
              "cannot assign to element of list during iteration");
    // The key 1 exists already, so this would merely replace a value, yet it is refused like an
    // insertion.
    EXPECT_EQ(dict->Set(t, I(1), I(3)).error().message(),
              "cannot insert into hash table during iteration");
    EXPECT_EQ(set->Add(t, I(5)).error().message(),
              "cannot insert into hash table during iteration");
    Value v;
    ASSERT_TRUE(li->Next(&v));
    EXPECT_EQ(v.int_value(), 1);
    // Done releases the list after one of its two elements, so a loop that is left early does not
    // block later changes.
    li->Done();
    EXPECT_TRUE(list->Append(t, I(3)).ok());
    di->Done();
    EXPECT_TRUE(dict->Set(t, I(1), I(3)).ok());
    // si is released by its destructor at the end of this scope.
  }
  // No Done was called for the set, so this append succeeds only if destroying the iterator
  // released it.
  EXPECT_TRUE(set->Add(t, I(5)).ok());
  // Nested iterations each hold the container.
  std::unique_ptr<Iterator> a = Iterate(t, list).value();
  // Two iterators on one list must be counted. After the first is done the second still holds it,
  // and a simple flag would already have allowed the append below.
  std::unique_ptr<Iterator> b = Iterate(t, list).value();
  a->Done();
  EXPECT_FALSE(list->Append(t, I(4)).ok());
  b->Done();
  EXPECT_TRUE(list->Append(t, I(4)).ok());

  // Strings have a length and can be indexed, but they are not iterable.
  std::vector<std::pair<Value, std::string>> not_iterable = {
      {I(1), "int is not iterable"},
      {S("abc"), "string is not iterable"},
      {Value::None(), "NoneType is not iterable"},
  };
  for (auto& [v, msg] : not_iterable) {
    Result<std::unique_ptr<Iterator>> it = Iterate(t, v);
    ASSERT_FALSE(it.ok());
    EXPECT_EQ(it.error().message(), msg);
  }
}

// Attributes, calls, arguments ------------------------------------------------------------------

Result<Value> Echo(Thread&, const Builtin& self, Args args) {
  // Returns the number of positional arguments plus the bound pointer read as a number, so one
  // result shows that both reached the function.
  return Value::Int(static_cast<int64_t>(args.positional.size()) +
                    reinterpret_cast<intptr_t>(self.data()));
}

TEST_F(Values, AttributesAndCalls) {
  Module* m = t.heap().New<Module>("codec");
  m->SetMember("encode", I(1));
  m->SetMember("decode", I(2));
  EXPECT_EQ(GetAttr(t, m, "decode").value().int_value(), 2);
  std::vector<std::string> names;
  // The names come back sorted, although encode was set before decode.
  m->AttrNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"decode", "encode"}));
  // The misspelt name swaps two letters, which is close enough to an existing member for a
  // suggestion. The int below has no member to suggest, so its message ends without one.
  EXPECT_EQ(GetAttr(t, m, "encdoe").error().message(),
            "module has no .encdoe field or method (did you mean .encode?)");
  EXPECT_EQ(GetAttr(t, I(1), "real").error().message(), "int has no .real field or method");

  // The pointer carries the number 100 and is not dereferenced. Two arguments give 2 + 100 = 102.
  Builtin* fn = NewBuiltin(t.heap(), "echo", Echo, reinterpret_cast<const void*>(100));
  Value args[] = {I(1), I(2)};
  EXPECT_EQ(Call(t, fn, args).value().int_value(), 102);
  EXPECT_EQ(Call(t, I(3), args).error().message(), "invalid call of non-function (int)");
  EXPECT_EQ(Hash(t, fn).value(), Hash(t, fn).value());
  // The same name and function do not make two builtins equal. The second one is a separate
  // object, made without the 100.
  EXPECT_FALSE(Equal(t, fn, NewBuiltin(t.heap(), "echo", Echo)).value());
}

// Literals are interned only while the table has room: texts from programs
// and payloads cannot grow it without bound, and what is interned stays so.
TEST_F(Values, TryInternStopsAtItsBound) {
  // Interned before the table is filled, so that the checks at the end can show that old entries
  // survive a full table.
  const String* first = String::TryIntern("try-intern-first");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, String::Intern("try-intern-first"));
  EXPECT_TRUE(first->frozen());
  const String* refused = nullptr;
  // Each text is new to this loop, so kMaxInterned + 1 attempts must meet a refusal. Strings that
  // are already in the table just bring it sooner. The table stays full afterwards, so a later
  // test in the same process cannot count on TryIntern taking a new text.
  for (size_t i = 0; i <= String::kMaxInterned && refused == nullptr; ++i) {
    std::string text = "try-intern-" + std::to_string(i);
    // Intern has no such bound and takes the refused text, so the lookup below finds it even
    // though the table is full.
    if (String::TryIntern(text) == nullptr) refused = String::Intern(text);
  }
  ASSERT_NE(refused, nullptr) << "the table took more than its bound";
  EXPECT_EQ(String::TryIntern("try-intern-first"), first);
  EXPECT_EQ(String::TryIntern(refused->view()), refused);  // interned unbounded meanwhile
  EXPECT_EQ(String::TryIntern("try-intern-never-seen"), nullptr);
}

TEST_F(Values, UnpackArgsReportsMisuseByName) {
  const String* kx = String::Intern("x");
  const String* ky = String::Intern("y");
  // Interning gives one object per text, so equal names can be compared by pointer.
  EXPECT_EQ(kx, String::Intern("x"));
  struct Case {
    std::vector<Value> pos;
    std::vector<Kwarg> kw;
    std::string want;  // "" = success
  };
  // A trailing question mark in the name list makes a parameter optional, so y may be missing but
  // x may not. The name in the message appears without that mark. An int that does not fit int64
  // gets its own message, since its type alone would seem to be right.
  std::vector<Case> cases = {
      {{S("a")}, {}, ""},
      {{S("a"), I(3)}, {}, ""},
      {{}, {{kx, S("a")}, {ky, I(3)}}, ""},
      {{}, {}, "fn: missing argument for x"},
      {{S("a")}, {{kx, S("b")}}, "fn: got multiple values for parameter x"},
      {{S("a")}, {{String::Intern("z"), I(1)}}, "fn: unexpected keyword argument \"z\""},
      {{S("a"), I(1), I(2)}, {}, "fn: got 3 arguments, want at most 2"},
      {{I(1)}, {}, "fn: for parameter x: got int, want string"},
      {{S("a"), S("b")}, {}, "fn: for parameter y: got string, want int"},
      {{S("a"), Pow2(70)}, {}, "fn: for parameter y: got int, want int in the 64-bit range"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so that a result from one case cannot make the next one pass.
    std::string_view x;
    int64_t y = -1;
    Status s = UnpackArgs("fn", Args{c.pos, c.kw}, {{"x", &x}, {"y?", &y}});
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
      EXPECT_EQ(x, "a");
    } else {
      ASSERT_FALSE(s.ok()) << c.want;
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
  double d = 0;
  bool b = false;
  Value any;
  // The int 2 is accepted for a double and becomes 2.0, and a Value parameter takes any kind.
  Value pos[] = {I(2), Value::Bool(true), S("v")};
  ASSERT_TRUE(UnpackPositional("g", Args{pos, {}}, 1, {{"d", &d}, {"b", &b}, {"v", &any}}).ok());
  EXPECT_EQ(d, 2.0);
  EXPECT_TRUE(b);
  EXPECT_EQ(any.Repr(), "\"v\"");
  // The number after the arguments is the minimum count. The message depends on it and on the
  // names: a minimum of 1 with two names gives "at least 1" or "at most 2", and with a single name
  // it gives "exactly 1".
  EXPECT_EQ(UnpackPositional("g", Args{{}, {}}, 1, {{"d", &d}, {"b?", &b}}).error().message(),
            "g: got 0 arguments, want at least 1");
  EXPECT_EQ(UnpackPositional("g", Args{pos, {}}, 1, {{"d", &d}, {"b?", &b}}).error().message(),
            "g: got 3 arguments, want at most 2");
  EXPECT_EQ(UnpackPositional("g", Args{pos, {}}, 1, {{"d", &d}}).error().message(),
            "g: got 3 arguments, want exactly 1");
  Kwarg kw[] = {{kx, I(1)}};
  EXPECT_EQ(UnpackPositional("g", Args{{}, kw}, 0, {{"d?", &d}}).error().message(),
            "g: unexpected keyword argument \"x\"");
}

TEST_F(Values, UniverseHasConstantsAndStableIndices) {
  std::optional<int> none = Universe::IndexOf("None");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(Universe::At(*none).is_none());
  EXPECT_TRUE(Universe::Get("True")->bool_value());
  EXPECT_FALSE(Universe::Get("no_such_universal").has_value());
  // The universe is reached through static functions and not through the fixture, so this entry
  // outlives the test. The prefixed name keeps it apart from others.
  Universe::Set("values_test_answer", Value::Int(42));
  std::optional<int> i = Universe::IndexOf("values_test_answer");
  ASSERT_TRUE(i.has_value());
  // Setting a name again writes to its old slot. Code that has stored the index therefore stays
  // valid and sees the new value, 43.
  Universe::Set("values_test_answer", Value::Int(43));
  EXPECT_EQ(Universe::IndexOf("values_test_answer"), i);
  EXPECT_EQ(Universe::At(*i).int_value(), 43);
}

TEST_F(Values, SmallStringsAreShared) {
  // Identical compares the objects and not their text. Strings of one character are shared,
  // whether they come from MakeString or from indexing.
  EXPECT_TRUE(S("a").Identical(S("a")));
  EXPECT_TRUE(internal::GetIndex(t, S("xa"), I(-2)).value().Identical(S("x")));
  // The slice [1:1] is empty and has to give the shared empty string, not a new object.
  EXPECT_TRUE(internal::SliceOf(t, S("xa"), I(1), I(1), Value()).value().Identical(S("")));
  // Two characters are already beyond the sharing: the texts are equal, but the objects are not
  // the same.
  EXPECT_FALSE(S("ab").Identical(S("ab")));
  EXPECT_EQ(String::Intern("hello")->view(), "hello");
  EXPECT_EQ(String::Intern("hello"), String::Intern(std::string("hel") + "lo"));
}

TEST(SharedValues, FrozenValuesAreReadByManyThreadsAtOnce) {
  // Built once, frozen, then read concurrently, as compiled constants and
  // initialised globals are.
  Thread owner;
  // The shared values are built on this heap and not on the owner's, so they do not belong to any
  // one thread's heap.
  Heap& h = ImmortalHeap();
  List* shared = h.New<List>(h);
  Dict* index = h.New<Dict>();
  for (int i = 0; i < 64; ++i) {
    Value key = String::New(h, "key" + std::to_string(i));  // hash not yet computed
    ASSERT_TRUE(shared->Append(owner, key).ok());
    ASSERT_TRUE(index->Set(owner, key, Value::Int(i)).ok());
  }
  Value big = ParseInt(h, "123456789012345678901234567890", 10).value();
  // The number hangs on the list so that the Freeze below reaches it as well. The workers use it
  // directly.
  ASSERT_TRUE(shared->Append(owner, big).ok());
  Freeze(shared);
  Freeze(index);

  // Sized before the workers start, so the vector does not move while they write. Each worker
  // writes its own element, and the main thread reads them after the joins, so no lock is needed.
  std::vector<int64_t> sums(4);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    // w is copied because the loop goes on changing it while the worker runs. The rest is captured
    // by reference and outlives the workers, which are joined below.
    workers.emplace_back([&, w] {
      // Each worker has its own thread object, so the iterators and numbers it makes do not touch
      // another worker's heap.
      Thread t;
      int64_t sum = 0;
      for (int round = 0; round < 50; ++round) {
        std::unique_ptr<Iterator> it = Iterate(t, shared).value();
        Value v;
        while (it->Next(&v)) {
          // The last element is the big integer, which is not a key of the index.
          if (!v.is_string()) continue;
          // The keys map to 0 to 63, so each round adds 64 * 63 / 2 = 2016.
          sum += index->Get(t, v).value()->int_value();
          // A mismatch between the two lookups adds a million, which the final sum could not hide.
          // The equality check below uses the same device.
          sum += String::Intern(StrView(v)) == String::Intern(StrView(v)) ? 0 : 1000000;
        }
        it->Done();
        Freeze(shared);  // already frozen: must not write
        Value doubled = internal::Binary(t, BinaryOp::Star, big, Value::Int(2)).value();
        sum += Equal(t, doubled, big).value() ? 1000000 : 0;
        // The mask makes the contribution zero. The point is to have several threads hash the
        // shared number at once.
        sum += static_cast<int64_t>(Hash(t, big).value() & 0);
      }
      sums[w] = sum;
    });
  }
  for (std::thread& th : workers) th.join();
  // 50 rounds of 2016 give 100800 for each worker. Any other sum means a wrong lookup or one of
  // the million-sized penalties.
  for (int64_t s : sums) EXPECT_EQ(s, 50 * (63 * 64 / 2));
}

}  // namespace
}  // namespace fenra::starlark
