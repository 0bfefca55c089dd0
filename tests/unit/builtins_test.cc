// The universal built-in functions, the methods of the built-in types and
// string formatting, called directly on values built in C++.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "starlark/eval/internal.h"
#include "starlark/starlark.h"

namespace fenra::starlark {
namespace {

using KwList = std::vector<std::pair<std::string_view, Value>>;

// An expected outcome: the repr of the result, or "error: " and a part of the message.
struct Case {
  // The actual outcome, already computed when the case list is built. Braced initializers are
  // evaluated left to right, so calls in one list run in the order written, and a later case sees
  // what an earlier one did to a shared list or dict.
  std::string got;
  // Matched exactly, unless it starts with "error: ". Then got must also start that way, and the
  // remainder may appear anywhere in it, so "error: len" accepts "error: len: value of type int
  // has no len".
  std::string want;
};

// Fixture that builds values in C++, calls builtins on them without a parser or interpreter loop,
// and turns outcomes into strings that Check compares. googletest constructs a new fixture for
// each test, so the thread, its heap and its print hook start fresh and mutations do not leak from
// one test to another.
class BuiltinsTest : public ::testing::Test {
 protected:
  // The helpers below allocate from this thread's heap and make their calls on it. Tests that need
  // a small memory budget create a second Thread instead.
  Thread t;

  Value S(std::string_view s) { return MakeString(t, s); }
  // A char literal passed here is measured up to its first NUL, so bytes with an embedded zero
  // need a string_view with an explicit length.
  Value B(std::string_view s) { return Value(Bytes::New(t.heap(), s)); }
  Value I(int64_t i) { return Value::Int(i); }
  Value F(double d) { return Value::Float(d); }
  // Builds integers beyond the int64 range, such as "-100000000000000000000". The parse result is
  // unwrapped unchecked, so digits must be a valid base 10 literal.
  Value Big(std::string_view digits) { return *ParseInt(t.heap(), digits, 10); }
  Value L(std::initializer_list<Value> xs) {
    List* l = t.heap().New<List>(t.heap());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one. A refused append marks the test failed and the list is still
    // returned.
    for (Value x : xs) EXPECT_TRUE(l->Append(t, x).ok());
    return Value(l);
  }
  Value T(std::initializer_list<Value> xs) {
    // The elements go in at construction, unlike the list and dict helpers, which add them one at
    // a time. T({}) gives the empty tuple and T({x}) the one-element tuple, which prints as (x,).
    return Value(Tuple::New(t.heap(), std::span<const Value>(xs.begin(), xs.size())));
  }
  Value D(std::initializer_list<std::pair<Value, Value>> kvs) {
    Dict* d = t.heap().New<Dict>();
    // Pairs are added in the order given, and the tests rely on that order when they compare keys,
    // items and reprs. A key that Set refuses is reported as a test failure here.
    for (const auto& [k, v] : kvs) EXPECT_TRUE(d->Set(t, k, v).ok());
    return Value(d);
  }

  // The repr of a call's result, or "error: " and its message.
  std::string Outcome(Result<Value> r) {
    if (!r.ok()) return "error: " + r.error().message();
    // Repr quotes strings, so a builtin that returns the string x shows up as "x" with its quotes,
    // while an int or a list appears bare. This is why expected string results carry escaped
    // quotes.
    return r.value().Repr();
  }

  Result<Value> CallValue(Value fn, const std::vector<Value>& args, const KwList& kw) {
    std::vector<Kwarg> kws;
    // Keyword names are interned Strings, not Values, so they are converted here. The kws vector
    // is a local that stays alive for the whole of Call, which receives it next to the positional
    // arguments.
    for (const auto& [name, v] : kw) kws.push_back({String::Intern(name), v});
    return Call(t, fn, args, kws);
  }

  // Calls the universal function `name`.
  std::string Fn(std::string_view name, const std::vector<Value>& args, const KwList& kw = {}) {
    // An unknown name yields an ordinary string instead of unwrapping an empty optional, so the
    // mistake surfaces as a mismatch with its case number.
    std::optional<Value> fn = Universe::Get(name);
    if (!fn) return "no universal " + std::string(name);
    return Outcome(CallValue(*fn, args, kw));
  }

  // The result of a call of the universal function `name` that must succeed.
  Value V(std::string_view name, const std::vector<Value>& args, const KwList& kw = {}) {
    // The name must exist in the universe, since the lookup is unwrapped directly. V is meant for
    // building inputs, such as the range handed to list or len, where a failing call is a mistake
    // in the test and not an expected outcome.
    Result<Value> r = CallValue(*Universe::Get(name), args, kw);
    // Records a failure without leaving the function, so the rest of the case list can still be
    // built around the default Value returned below.
    if (!r.ok()) ADD_FAILURE() << name << ": " << r.error().message();
    return r.ok() ? *r : Value();
  }

  // The result of a method call that must succeed.
  Value MV(Value recv, std::string_view name, const std::vector<Value>& args = {}) {
    // MethodAttr answers in two layers: a Result for lookups that fail, and inside it an optional
    // that is empty when the type has no such method. Both are unwrapped unchecked here, so name
    // must be a method of recv. Use M when either outcome is part of the test.
    Result<std::optional<Value>> m = internal::MethodAttr(t, recv, name);
    Result<Value> r = CallValue(**m, args, {});
    if (!r.ok()) ADD_FAILURE() << name << ": " << r.error().message();
    return r.ok() ? *r : Value();
  }

  // Calls the method `name` of recv.
  std::string M(Value recv, std::string_view name, const std::vector<Value>& args,
                const KwList& kw = {}) {
    // Separates three outcomes: a failed lookup gives its error, an absent method gives "no
    // method" and its name, and a present one is called and reported through Outcome. A misspelled
    // method therefore cannot pass for an expected error.
    Result<std::optional<Value>> m = internal::MethodAttr(t, recv, name);
    if (!m.ok()) return "error: " + m.error().message();
    if (!m->has_value()) return "no method " + std::string(name);
    return Outcome(CallValue(**m, args, kw));
  }

  // string % args.
  std::string Pct(std::string_view format, Value args) {
    // Goes straight to the formatting routine, so expected messages are its own, with no function
    // name in front. The format is plain text, while args is the right operand: a tuple of
    // operands, a mapping, or a single value.
    return Outcome(internal::Interpolate(t, format, args));
  }

  // Goes through the whole list even after a mismatch and reports the zero-based position of each
  // bad case. The calls themselves have finished by then, since the strings were computed while
  // the list was built.
  static void Check(const std::vector<Case>& cases) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      // rfind with position 0 can match at the very start and nowhere else, which makes it a
      // prefix test.
      if (c.want.rfind("error: ", 0) == 0) {
        // Both conditions matter: a successful result whose repr happens to contain the wanted
        // text must not count as an error. The 7 skips the length of "error: ", so only the
        // message part is searched for.
        EXPECT_TRUE(c.got.rfind("error: ", 0) == 0 &&
                    c.got.find(c.want.substr(7)) != std::string::npos)
            << "case " << i << ": got " << c.got << ", want " << c.want;
      } else {
        EXPECT_EQ(c.got, c.want) << "case " << i;
      }
    }
  }
};

// Pins the names a program can use without defining them. Dropping or renaming one fails here with
// the name printed.
TEST_F(BuiltinsTest, EveryUniversalFunctionIsRegisteredAndFrozen) {
  for (const char* name :
       {"abs",       "all",    "any",   "bool",    "bytes",   "chr",   "dict", "dir",
        "enumerate", "fail",   "float", "getattr", "hasattr", "hash",  "int",  "len",
        "list",      "max",    "min",   "ord",     "print",   "range", "repr", "reversed",
        "set",       "sorted", "str",   "tuple",   "type",    "zip"}) {
    std::optional<Value> v = Universe::Get(name);
    ASSERT_TRUE(v.has_value()) << name;
    // Has to hold before the cast below, which treats the object as a Builtin. ASSERT leaves the
    // test at once instead of casting something else.
    ASSERT_TRUE(v->is(ObjKind::Builtin)) << name;
    EXPECT_EQ(v->cast<Builtin>()->name(), name);
    // Universe::Get takes no Thread, so the same function objects can be reached from different
    // threads. Being frozen keeps one program from changing what another one sees.
    EXPECT_TRUE(v->object()->frozen()) << name;
  }
  // None, True and False come out of the same lookup as the functions, but as plain values, which
  // is why they are left out of the loop that expects a Builtin.
  EXPECT_TRUE(Universe::Get("None")->is_none());
  EXPECT_TRUE(Universe::Get("True")->bool_value());
  EXPECT_EQ(Universe::Get("False")->tag(), Value::Tag::Bool);
}

// Checks the tables behind method lookup: names must be in strictly ascending order, and a lookup
// must return the entry of the table itself. A new method has to be inserted at its sorted place.
TEST_F(BuiltinsTest, MethodTablesAreSortedAndSearchable) {
  for (ObjKind k : {ObjKind::String, ObjKind::Bytes, ObjKind::List, ObjKind::Dict, ObjKind::Set}) {
    std::span<const internal::MethodDef> table = internal::Methods(k);
    ASSERT_FALSE(table.empty());
    for (size_t i = 0; i < table.size(); ++i) {
      // The first entry has no predecessor, and i - 1 would wrap around at zero because i is
      // unsigned.
      if (i > 0) {
        // Strictly less, so a duplicated name fails as well as a misplaced one.
        EXPECT_LT(table[i - 1].name, table[i].name);
      }
      // Compares addresses, not names, so the lookup must yield this very entry and not an equal
      // copy.
      EXPECT_EQ(internal::FindMethod(k, table[i].name), &table[i]);
    }
    EXPECT_EQ(internal::FindMethod(k, "nonesuch"), nullptr);
  }
  // A kind without methods gives an empty table, not an error.
  EXPECT_EQ(internal::Methods(ObjKind::Tuple).size(), 0u);
  // An exact count, so adding or removing a string method means updating this number too.
  EXPECT_EQ(internal::Methods(ObjKind::String).size(), 35u);
  // A bound method remembers its receiver.
  EXPECT_EQ(M(S("banana"), "count", {S("a")}), "3");
  auto m = internal::MethodAttr(t, S("banana"), "count");
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->Repr(), "<built-in method count of string value>");
  // Asking an int for a method is not an error: the lookup succeeds with an empty optional. M
  // depends on that difference when it reports "no method".
  auto none = internal::MethodAttr(t, I(1), "count");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// The repr case shows two layers of quoting: repr of x returns a three-character string, quotes
// included, and Outcome quotes and escapes that once more. An integer too big for 64 bits still
// has type "int", and [0] is true because truth of a list depends on its length, not its elements.
TEST_F(BuiltinsTest, LenTypeStrReprBool) {
  Check({
      {Fn("len", {S("Й")}), "2"},  // bytes, not code points
      {Fn("len", {L({I(1), I(2)})}), "2"},
      {Fn("len", {D({{S("a"), I(1)}})}), "1"},
      {Fn("len", {I(1)}), "error: len: value of type int has no len"},
      {Fn("len", {}), "error: len"},
      {Fn("len", {S("a"), S("b")}), "error: len"},
      {Fn("len", {}, {{"x", S("a")}}), "error: len"},
      {Fn("type", {Value::None()}), "\"NoneType\""},
      {Fn("type", {Big("100000000000000000000")}), "\"int\""},
      {Fn("type", {F(1)}), "\"float\""},
      {Fn("type", {L({})}), "\"list\""},
      {Fn("str", {S("x")}), "\"x\""},
      {Fn("str", {L({I(1), S("x")})}), "\"[1, \\\"x\\\"]\""},
      {Fn("repr", {S("x")}), "\"\\\"x\\\"\""},
      {Fn("bool", {}), "False"},
      {Fn("bool", {S("")}), "False"},
      {Fn("bool", {L({I(0)})}), "True"},
  });
}

// Base 0 takes the base from the prefix and refuses a leading zero as in "012", though "00" is
// accepted. An explicit base tolerates its own prefix, so "0x11" in base 16 is 17. Floats are cut
// toward zero: -3.9 gives -3. Results leave the 64-bit range without wrapping: 9223372036854775808
// is one above INT64_MAX, and twenty f digits with a minus sign give -(2^80 - 1).
TEST_F(BuiltinsTest, IntConversions) {
  Check({
      {Fn("int", {S("11")}), "11"},
      {Fn("int", {S("11"), I(2)}), "3"},
      {Fn("int", {S("11")}, {{"base", I(2)}}), "3"},
      {Fn("int", {S("0x11"), I(0)}), "17"},
      {Fn("int", {S("0x11"), I(16)}), "17"},
      {Fn("int", {S("0b1"), I(16)}), "177"},  // b is a hex digit when the base is 16
      {Fn("int", {S("0b1"), I(0)}), "1"},
      {Fn("int", {S("-0o17"), I(0)}), "-15"},
      {Fn("int", {S("+z"), I(36)}), "35"},
      {Fn("int", {S("00"), I(0)}), "0"},
      {Fn("int", {S("-9223372036854775808")}), "-9223372036854775808"},
      {Fn("int", {S("9223372036854775808")}), "9223372036854775808"},
      {Fn("int", {S("-ffffffffffffffffffff"), I(16)}), "-1208925819614629174706175"},
      {Fn("int", {F(3.9)}), "3"},
      {Fn("int", {F(-3.9)}), "-3"},
      {Fn("int", {F(1e20)}), "100000000000000000000"},
      {Fn("int", {Value::Bool(true)}), "1"},
      {Fn("int", {S("0x11")}), "error: invalid literal with base 10"},
      {Fn("int", {S("012"), I(0)}), "error: invalid literal with base 0"},
      {Fn("int", {S("0x"), I(16)}), "error: invalid literal"},
      {Fn("int", {S(" 1")}), "error: invalid literal"},
      {Fn("int", {S("")}), "error: invalid literal"},
      {Fn("int", {S("12"), I(1)}), "error: base must be"},
      {Fn("int", {S("12"), I(37)}), "error: base must be"},
      {Fn("int", {I(12), I(10)}), "error: non-string with explicit base"},
      {Fn("int", {F(NAN)}), "error: int: cannot convert float"},
      {Fn("int", {F(-INFINITY)}), "error: int: cannot convert float"},
      {Fn("int", {L({})}), "error: int: got list"},
      {Fn("int", {I(1)}, {{"base", I(10)}}), "error: non-string with explicit base"},
      {Fn("int", {S("1")}, {{"bass", I(10)}}), "error: int: unexpected keyword argument \"bass\""},
  });
}

TEST_F(BuiltinsTest, FloatConversions) {
  // The expected spelling of the infinities and of NaN is taken from Repr instead of being written
  // out, so the cases fix which value is parsed and not how it prints. Comparing text also gets
  // around NaN being unequal to itself.
  std::string inf = Value::Float(INFINITY).Repr(), ninf = Value::Float(-INFINITY).Repr();
  std::string nan = Value::Float(NAN).Repr();
  // Text and integers treat overflow differently: "1e500" becomes infinity, while an integer of
  // 401 digits is refused as too large. Underflow goes to 0.0, and a zero mantissa stays zero
  // whatever its exponent, as in "0.000e999". Surrounding spaces, hex and an unfinished exponent
  // are not accepted.
  Check({
      {Fn("float", {}), "0.0"},
      {Fn("float", {S("1.5")}), "1.5"},
      {Fn("float", {S("-.5")}), "-0.5"},
      {Fn("float", {S("5.")}), "5.0"},
      {Fn("float", {S("1e3")}), "1000.0"},
      {Fn("float", {S("1E-2")}), "0.01"},
      {Fn("float", {S("inf")}), inf},
      {Fn("float", {S("-Infinity")}), ninf},
      {Fn("float", {S("NaN")}), nan},
      {Fn("float", {S("1e500")}), inf},
      {Fn("float", {S("-1e500")}), ninf},
      {Fn("float", {S("1e-500")}), "0.0"},
      {Fn("float", {S("0.000e999")}), "0.0"},
      {Fn("float", {I(3)}), "3.0"},
      {Fn("float", {Value::Bool(true)}), "1.0"},
      {Fn("float", {Big("1" + std::string(400, '0'))}), "error: too large"},
      {Fn("float", {S("1e")}), "error: invalid float literal"},
      {Fn("float", {S("0x10")}), "error: invalid float literal"},
      {Fn("float", {S(".")}), "error: invalid float literal"},
      {Fn("float", {S(" 1")}), "error: invalid float literal"},
      {Fn("float", {S("infinit")}), "error: invalid float literal"},
      {Fn("float", {Value::None()}), "error: float: got NoneType"},
  });
}

// The hash starts at 0 and, for each UTF-16 unit, becomes 31 times itself plus that unit. One unit
// therefore hashes to its own code: Й is U+0419, which is 1049. Programs may store these numbers,
// so a change in the algorithm would change their results.
TEST_F(BuiltinsTest, HashFollowsJavaStringHashCode) {
  Check({
      {Fn("hash", {S("")}), "0"},
      {Fn("hash", {S("hello")}), "99162322"},
      // Wraps around as a 32-bit signed int.
      {Fn("hash", {S("polygenelubricants")}), "-2147483648"},
      {Fn("hash", {S("Й")}), "1049"},
      // Beyond the BMP, the two UTF-16 surrogates count: 0xD83D * 31 + 0xDE3F.
      {Fn("hash", {S("\xF0\x9F\x98\xBF")}), std::to_string(0xD83D * 31 + 0xDE3F)},
      {Fn("hash", {I(1)}), "error: hash: got int, want string"},
  });
}

// Й is encoded as two bytes, and substr(1) leaves just the second. That is invalid UTF-8, so ord
// reads it as U+FFFD, 65533. For bytes, ord gives the raw byte value instead. 0x110000 is the
// first number past the last code point, and the absolute value of INT64_MIN is 2^63, which no
// longer fits in int64 and has to become a big integer.
TEST_F(BuiltinsTest, ChrOrdAbsBytes) {
  Check({
      {Fn("chr", {I(65)}), "\"A\""},
      {Fn("chr", {I(0x1F63F)}), "\"\xF0\x9F\x98\xBF\""},
      {Fn("chr", {I(-1)}), "error: chr: Unicode code point -1 out of range"},
      {Fn("chr", {I(0x110000)}), "error: out of range"},
      {Fn("chr", {S("a")}), "error: chr: got string, want int"},
      {Fn("ord", {S("A")}), "65"},
      {Fn("ord", {S("Й")}), "1049"},
      {Fn("ord", {S(std::string_view("Й").substr(1))}), "65533"},
      {Fn("ord", {S("ab")}), "error: ord: string encodes 2 Unicode code points, want 1"},
      {Fn("ord", {S("")}), "error: encodes 0"},
      {Fn("ord", {B("\xff")}), "255"},
      {Fn("ord", {B("ab")}), "error: ord: bytes has length 2"},
      {Fn("abs", {I(-3)}), "3"},
      {Fn("abs", {I(INT64_MIN)}), "9223372036854775808"},
      {Fn("abs", {F(-0.5)}), "0.5"},
      {Fn("abs", {S("x")}), "error: abs: got string"},
      {Fn("bytes", {S("hi")}), "b\"hi\""},
      {Fn("bytes", {L({I(104), I(255)})}), "b\"h\\xff\""},
      {Fn("bytes", {L({I(256)})}), "error: bytes: element 256 out of range"},
      {Fn("bytes", {L({S("a")})}), "error: bytes: got string element"},
  });
}

// The distance from INT64_MIN to INT64_MAX is 2^64 - 1, more than int64 can hold, so a plain
// signed subtraction would overflow. With step INT64_MAX the elements are -2^63, -1 and 2^63 - 2,
// hence length 3. Downwards with step INT64_MIN they are 2^63 - 1 and -1, hence 2. With step 1 the
// count itself does not fit, and range fails on creation instead of later in len.
TEST_F(BuiltinsTest, RangeComputesItsLengthWithoutOverflow) {
  Check({
      {Fn("list", {V("range", {I(5)})}), "[0, 1, 2, 3, 4]"},
      {Fn("list", {V("range", {I(10), I(3), I(-2)})}), "[10, 8, 6, 4]"},
      {Fn("range", {I(1), I(10), I(3)}), "range(1, 10, 3)"},
      {Fn("len", {V("range", {I(3), I(10), I(-2)})}), "0"},
      {Fn("len", {V("range", {I(5), I(5)})}), "0"},
      {Fn("len", {V("range", {I(INT64_MIN), I(INT64_MAX), I(INT64_MAX)})}), "3"},
      {Fn("len", {V("range", {I(INT64_MAX), I(INT64_MIN), I(INT64_MIN)})}), "2"},
      {Fn("range", {I(INT64_MIN), I(INT64_MAX)}), "error: range: too many elements"},
      {Fn("range", {I(1), I(2), I(0)}), "error: range: step argument must not be zero"},
      {Fn("range", {}), "error: range"},
      {Fn("range", {I(1), I(2), I(3), I(4)}), "error: range"},
      {Fn("range", {S("1")}), "error: range"},
  });
}

TEST_F(BuiltinsTest, Collections) {
  // The keys are deliberately not in alphabetical order, so that list and reversed show insertion
  // order and not a sorted one.
  Value d = D({{S("k"), I(1)}, {S("j"), I(2)}});
  // Strings are not iterable, so list("ab") fails. A set keeps the first position of a repeated
  // element: [3, 1, 3] becomes 3, 1. zip stops at its shortest argument, and an enumerate index
  // that passes INT64_MAX goes on as a big integer. dict applies its positional argument first and
  // the keywords after it, so k=9 replaces the value of k but leaves it in first place.
  Check({
      {Fn("list", {}), "[]"},
      {Fn("list", {d}), "[\"k\", \"j\"]"},
      {Fn("list", {S("ab")}), "error: list: "},
      {Fn("tuple", {L({I(1)})}), "(1,)"},
      {Fn("tuple", {}), "()"},
      {Fn("set", {L({I(3), I(1), I(3)})}), "set([3, 1])"},
      {Fn("set", {L({L({})})}), "error: set: "},
      {Fn("reversed", {L({I(1), I(2), I(3)})}), "[3, 2, 1]"},
      {Fn("reversed", {d}), "[\"j\", \"k\"]"},
      {Fn("enumerate", {L({S("a"), S("b")})}), "[(0, \"a\"), (1, \"b\")]"},
      {Fn("enumerate", {L({S("a")}), I(-1)}), "[(-1, \"a\")]"},
      {Fn("enumerate", {L({S("a"), S("b")}), I(INT64_MAX)}),
       "[(9223372036854775807, \"a\"), (9223372036854775808, \"b\")]"},
      {Fn("enumerate", {L({}), S("1")}), "error: enumerate: got string for start"},
      {Fn("zip", {}), "[]"},
      {Fn("zip", {L({I(1), I(2), I(3)}), T({S("a"), S("b")})}), "[(1, \"a\"), (2, \"b\")]"},
      {Fn("zip", {L({I(1)})}), "[(1,)]"},
      {Fn("zip", {L({I(1)}), I(2)}), "error: zip: "},
      {Fn("any", {L({I(0), S(""), I(2)})}), "True"},
      {Fn("any", {L({})}), "False"},
      {Fn("all", {L({I(1), L({})})}), "False"},
      {Fn("all", {L({})}), "True"},
      {Fn("all", {I(1)}), "error: all: "},
      {Fn("dict", {}), "{}"},
      {Fn("dict", {L({T({I(1), I(2)}), L({S("a"), S("b")})})}, {{"x", I(3)}}),
       "{1: 2, \"a\": \"b\", \"x\": 3}"},
      {Fn("dict", {d}, {{"k", I(9)}}), "{\"k\": 9, \"j\": 2}"},
      {Fn("dict", {L({T({I(1), I(2), I(3)})})}), "error: element #0 has length 3, want 2"},
      {Fn("dict", {L({I(1)})}), "error: element #0 is not iterable"},
      {Fn("dict", {L({T({L({}), I(1)})})}), "error: dict: "},
      {Fn("dict", {d, d}), "error: dict: got 2 positional arguments"},
  });
  // dict(x) is a copy.
  EXPECT_FALSE(V("dict", {d}).Identical(d));
}

TEST_F(BuiltinsTest, MinMaxAndSorted) {
  // Lengths 3, 5 and 4, chosen so that text order and length order disagree: the greatest by text
  // is "two", the greatest by length is "three".
  Value words = L({S("two"), S("three"), S("four")});
  // A builtin serves as the key function, so these cases need no compiled program.
  Value len = *Universe::Get("len");
  // Numbers of different kinds compare by value, which lets a big integer, ints and a float sort
  // together, while an int and a string have no order and fail. key and reverse must be given by
  // name, and reverse must be a real bool: 1 is refused.
  Check({
      {Fn("max", {L({I(3), I(1), I(4), I(1), I(5), I(9)})}), "9"},
      {Fn("min", {L({I(3), I(1), I(4)})}), "1"},
      {Fn("max", {S("two"), S("three"), S("four")}), "\"two\""},
      {Fn("max", {words}, {{"key", len}}), "\"three\""},
      {Fn("min", {words}, {{"key", len}}), "\"two\""},
      // The first of equal elements wins.
      {Fn("max", {L({T({I(1), S("a")}), T({I(1), S("b")})})}, {{"key", *Universe::Get("len")}}),
       "(1, \"a\")"},
      {Fn("max", {L({})}), "error: max: argument is an empty sequence"},
      {Fn("min", {}), "error: min: got no arguments"},
      {Fn("max", {I(1), S("a")}), "error: max: "},
      {Fn("max", {L({I(1)})}, {{"cmp", len}}), "error: unexpected keyword argument \"cmp\""},
      {Fn("sorted", {L({I(3), I(1), F(2.5), Big("-100000000000000000000")})}),
       "[-100000000000000000000, 1, 2.5, 3]"},
      {Fn("sorted", {L({I(3), I(1), I(2)})}, {{"reverse", Value::Bool(true)}}), "[3, 2, 1]"},
      {Fn("sorted", {words}, {{"key", len}}), "[\"two\", \"four\", \"three\"]"},
      {Fn("sorted", {words}, {{"key", len}, {"reverse", Value::Bool(true)}}),
       "[\"three\", \"four\", \"two\"]"},
      {Fn("sorted", {D({{S("b"), I(1)}, {S("a"), I(2)}})}), "[\"a\", \"b\"]"},
      {Fn("sorted", {L({I(1), S("a")})}), "error: sorted: "},
      {Fn("sorted", {L({I(1), I(2)}), len}), "error: sorted: got 2 positional arguments"},
      {Fn("sorted", {L({I(1)})}, {{"reverse", I(1)}}), "error: want bool"},
      {Fn("sorted", {L({I(1), I(2)})}, {{"key", I(1)}}), "error: "},
  });
}

// Errors of the comparison are prefixed with the calling function, as in "error: sorted: ", but an
// error raised inside the key function keeps its own text, so the user sees which call really
// failed.
TEST_F(BuiltinsTest, ErrorsOfKeyFunctionsPassThroughUnchanged) {
  Value int_fn = *Universe::Get("int");
  for (const char* fn : {"sorted", "max", "min"}) {
    // "1" converts and "x" does not, so the key function fails partway through the list.
    std::string got = Fn(fn, {L({S("1"), S("x")})}, {{"key", int_fn}});
    // Check would accept the message anywhere in the text, even behind a "sorted: " prefix.
    // Requiring it at position 0 shows that nothing was put in front.
    EXPECT_EQ(got.rfind("error: int: invalid literal", 0), 0u) << fn << ": " << got;
  }
}

TEST_F(BuiltinsTest, TemporaryCopiesReturnTheirHeapCharge) {
  // max and min copy their 1000-element argument (16 KB) on every call; a
  // thousand calls would exceed a 1 MiB budget if the copies stayed charged.
  Thread small("small", 1 << 20);
  // The list has to live on the small thread's heap, and is built by hand because L allocates from
  // the fixture's thread.
  List* l = small.heap().New<List>(small.heap());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(l->Append(small, Value::Int(i)).ok());
  Value args[] = {Value(l)};
  for (int i = 0; i < 1000; ++i) {
    for (const char* fn : {"max", "min"}) {
      Result<Value> r = Call(small, *Universe::Get(fn), args);
      ASSERT_TRUE(r.ok()) << fn << " call " << i << ": " << r.error().message();
    }
  }
  // The argument list is still alive and charged, so the figure cannot be expected to reach zero.
  // Half the budget leaves ample room for it, yet exposes copies that stay charged without quite
  // exhausting the limit.
  EXPECT_LT(small.heap().used(), size_t{1} << 19);
}

TEST_F(BuiltinsTest, SortedIsStableInBothDirections) {
  // 100 pairs (k, i) with three distinct keys k, enough for the merge passes.
  // With key=min, a pair sorts by k (min(k, i) == k except for (0, 0) and
  // (1, 1), where it is k too).
  List* l = t.heap().New<List>(t.heap());
  // 7 leaves remainder 1 when divided by 3, so k runs 0, 1, 2, 0, 1, 2 as i grows. Equal keys are
  // therefore spread over the whole list, and i records the original position of each pair.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(l->Append(t, T({I((i * 7) % 3), I(i)})).ok());
  // A descending sort must also keep equal elements in their original order. Sorting upwards and
  // then reversing the result would turn the ties around, and the second pass would catch that.
  for (bool reverse : {false, true}) {
    Value r = V("sorted", {Value(l)},
                {{"key", *Universe::Get("min")}, {"reverse", Value::Bool(reverse)}});
    ASSERT_TRUE(r.is(ObjKind::List));
    // Read directly from the List, since the checks need the numbers inside each pair and not a
    // repr. The kind was asserted just before, which the cast relies on.
    const ValueVec& out = r.cast<List>()->items();
    ASSERT_EQ(out.size(), 100u);
    for (size_t i = 1; i < out.size(); ++i) {
      const Tuple& a = *out[i - 1].cast<Tuple>();
      const Tuple& b = *out[i].cast<Tuple>();
      int64_t ka = a[0].int_value(), kb = b[0].int_value();
      // Checks neighbours only, which is enough: if every adjacent pair is in order, so is the
      // whole list.
      EXPECT_TRUE(reverse ? ka >= kb : ka <= kb) << "out of order at " << i;
      if (ka == kb) {
        // The comparison points the same way for both values of reverse, because i must rise
        // within a run of equal keys in either direction.
        EXPECT_LT(a[1].int_value(), b[1].int_value()) << "unstable at " << i;
      }
    }
  }
}

// A third argument to getattr is used when the attribute is missing, and passing None still counts
// as passing a default, so that call returns None instead of failing. hasattr answers False for
// the same lookup. dir lists names in sorted order, and gives an empty list for a type without
// attributes.
TEST_F(BuiltinsTest, AttributesAndDir) {
  Check({
      {Fn("getattr", {S("banana"), S("count")}), "<built-in method count of string value>"},
      {Fn("getattr", {S("a"), S("nope"), I(7)}), "7"},
      {Fn("getattr", {I(1), S("nope"), Value::None()}), "None"},
      {Fn("getattr", {S("a"), S("nope")}), "error: getattr: "},
      {Fn("hasattr", {L({}), S("append")}), "True"},
      {Fn("hasattr", {L({}), S("nope")}), "False"},
      {Fn("hasattr", {I(1), S("real")}), "False"},
      {Fn("dir", {I(1)}), "[]"},
      {Fn("dir", {D({})}),
       "[\"clear\", \"get\", \"items\", \"keys\", \"pop\", \"popitem\", \"setdefault\", "
       "\"update\", \"values\"]"},
  });
}

TEST_F(BuiltinsTest, PrintAndFailJoinWithSep) {
  std::vector<std::string> printed;
  // Redirects what programs print into the vector. The lambda holds a reference to a local, so the
  // hook must not run after this test body ends.
  t.print = [&](Thread&, std::string_view s) { printed.emplace_back(s); };
  Check({
      {Fn("print", {I(1), S("hi"), L({S("x")})}), "None"},
      {Fn("print", {S("a"), S("b")}, {{"sep", S(", ")}}), "None"},
      {Fn("print", {}), "None"},
      {Fn("print", {S("a")}, {{"sep", I(1)}}), "error: print: for parameter sep"},
      {Fn("print", {S("a")}, {{"end", S("")}}), "error: print: unexpected keyword argument"},
      {Fn("fail", {S("oops")}), "error: fail: oops"},
      {Fn("fail", {S("oops"), I(1), Value::Bool(false)}, {{"sep", S("/")}}),
       "error: fail: oops/1/False"},
  });
  // Three entries for five calls: the two refused for a bad sep or an unknown keyword printed
  // nothing, since arguments are checked before any output. The hook gets the text without a
  // newline, and print() passes an empty string. Strings print bare at the top level but quoted
  // inside a list.
  EXPECT_EQ(printed, (std::vector<std::string>{"1 hi [\"x\"]", "a, b", ""}));
}

// Without a separator, or with None, runs of whitespace split and empty pieces vanish; with " "
// each space counts and empty pieces stay. When the limit is reached, the remainder keeps its
// inner and outer spaces. The direction matters for overlaps: "aaa" by "aa" gives "" and "a" from
// the left, "a" and "" from the right. Some literals are written in two parts because a hex escape
// would otherwise swallow a following letter such as b.
TEST_F(BuiltinsTest, StringSplitting) {
  Check({
      {M(S("one two  three"), "split", {}), "[\"one\", \"two\", \"three\"]"},
      {M(S("one two  three"), "split", {S(" ")}), "[\"one\", \"two\", \"\", \"three\"]"},
      {M(S("  one two  three "), "split", {Value::None(), I(1)}), "[\"one\", \"two  three \"]"},
      {M(S(" a\xC2\xA0"
           "b\xE3\x80\x80"
           "c "),
         "split", {}),
       "[\"a\", \"b\", \"c\"]"},
      {M(S("   "), "split", {}), "[]"},
      {M(S(""), "split", {S("n")}), "[\"\"]"},
      {M(S("banana"), "split", {S("n"), I(1)}), "[\"ba\", \"ana\"]"},
      {M(S("banana"), "split", {S("an"), I(-1)}), "[\"b\", \"\", \"a\"]"},
      {M(S("banana"), "rsplit", {S("n"), I(1)}), "[\"bana\", \"a\"]"},
      {M(S("  one two  three "), "rsplit", {Value::None(), I(1)}), "[\"  one two\", \"three\"]"},
      {M(S("aaa"), "rsplit", {S("aa")}), "[\"a\", \"\"]"},
      {M(S("aaa"), "split", {S("aa")}), "[\"\", \"a\"]"},
      {M(S("abc"), "split", {S("")}), "error: split: empty separator"},
      {M(S("abc"), "rsplit", {I(1)}), "error: rsplit: got int"},
      {M(S("abc"), "split", {}, {{"sep", S("b")}}), "error: unexpected keyword"},
      {M(S("one\n\ntwo\n"), "splitlines", {}), "[\"one\", \"\", \"two\"]"},
      {M(S("one\n\ntwo"), "splitlines", {Value::Bool(true)}), "[\"one\\n\", \"\\n\", \"two\"]"},
      {M(S(""), "splitlines", {}), "[]"},
      {M(S("one/two/three"), "partition", {S("/")}), "(\"one\", \"/\", \"two/three\")"},
      {M(S("one/two/three"), "rpartition", {S("/")}), "(\"one/two\", \"/\", \"three\")"},
      {M(S("abc"), "partition", {S("x")}), "(\"abc\", \"\", \"\")"},
      {M(S("abc"), "rpartition", {S("x")}), "(\"\", \"\", \"abc\")"},
      {M(S("abc"), "partition", {S("")}), "error: partition: empty separator"},
  });
}

// Negative positions count from the end and are then clamped: in "bonbon", of length 6, -3 means
// 3, so "on" is found at 4, and -100 means 0. A start beyond the end finds nothing. find reports a
// miss as -1, while index turns it into an error. Matches do not overlap, so "aaaa" holds "aa"
// twice, and an empty tuple of prefixes matches nothing.
TEST_F(BuiltinsTest, StringSearching) {
  Check({
      {M(S("bonbon"), "find", {S("on")}), "1"},
      {M(S("bonbon"), "find", {S("on"), I(2)}), "4"},
      {M(S("bonbon"), "find", {S("on"), I(2), I(5)}), "-1"},
      {M(S("bonbon"), "find", {S("on"), I(-3)}), "4"},
      {M(S("bonbon"), "find", {S("on"), I(-100), I(100)}), "1"},
      {M(S("bonbon"), "find", {S("on"), I(5), I(2)}), "-1"},
      {M(S("bonbon"), "rfind", {S("on")}), "4"},
      {M(S("bonbon"), "rfind", {S("on"), Value::None(), I(5)}), "1"},
      {M(S("abc"), "rfind", {S("")}), "3"},
      {M(S("bonbon"), "index", {S("on"), I(2), I(5)}), "error: index: substring not found"},
      {M(S("bonbon"), "rindex", {S("x")}), "error: rindex: substring not found"},
      {M(S("bonbon"), "find", {S("on"), S("1")}), "error: find: got string for start index"},
      {M(S("hello, world!"), "count", {S("o")}), "2"},
      {M(S("hello, world!"), "count", {S("o"), I(7), I(12)}), "1"},
      {M(S("aaaa"), "count", {S("aa")}), "2"},
      {M(S("aЙb"), "count", {S("")}), "4"},  // code points + 1
      {M(S("filename.star"), "endswith", {S(".star")}), "True"},
      {M(S("foo.cc"), "endswith", {T({S(".cc"), S(".h")})}), "True"},
      {M(S("abcd"), "startswith", {S("bc"), I(1)}), "True"},
      {M(S("abcd"), "endswith", {S("bc"), I(0), I(-1)}), "True"},
      {M(S("abc"), "startswith", {T({})}), "False"},
      {M(S("abc"), "startswith", {I(1)}), "error: startswith: got int, want string or tuple"},
      {M(S("abc"), "endswith", {T({S("a"), I(1)})}), "error: tuple containing int"},
  });
}

// Replacing the empty string inserts between code points, not bytes, so Й is never cut in half; a
// limit of 2 on "abc" gives "-a-bc". The argument of strip is a set of characters, not a
// substring: "h o" removes h, space and o from both ends, leaving "ell". Case mapping is one
// character to one, which leaves ß as it is, and title uses the separate titlecase form ǅ where
// one exists. join accepts any iterable of strings, such as codepoints().
TEST_F(BuiltinsTest, StringTransforms) {
  Check({
      {M(S("banana"), "replace", {S("a"), S("o")}), "\"bonono\""},
      {M(S("banana"), "replace", {S("a"), S("o"), I(2)}), "\"bonona\""},
      {M(S("banana"), "replace", {S("a"), S("o"), I(-1)}), "\"bonono\""},
      {M(S("banana"), "replace", {S("a"), S("o"), I(0)}), "\"banana\""},
      {M(S("aЙ"), "replace", {S(""), S("-")}), "\"-a-Й-\""},
      {M(S("abc"), "replace", {S(""), S("-"), I(2)}), "\"-a-bc\""},
      {M(S("a"), "replace", {S("a"), I(1)}), "error: replace: "},
      {M(S("  hello  "), "strip", {}), "\"hello\""},
      {M(S("  hello  "), "lstrip", {}), "\"hello  \""},
      {M(S("  hello  "), "rstrip", {}), "\"  hello\""},
      {M(S("  hello  "), "strip", {S("h o")}), "\"ell\""},
      {M(S("\xC2\xA0x\t\n"), "strip", {}), "\"x\""},
      {M(S("ЙaЙ"), "strip", {S("Й")}), "\"a\""},
      {M(S("xЙ"), "rstrip", {S("Й")}), "\"x\""},
      {M(S("xy"), "strip", {Value::None()}), "\"xy\""},
      {M(S("xy"), "strip", {I(1)}), "error: strip: got int"},
      {M(S("banana"), "removeprefix", {S("ban")}), "\"ana\""},
      {M(S("banana"), "removeprefix", {S("foo")}), "\"banana\""},
      {M(S("banana"), "removesuffix", {S("na")}), "\"bana\""},
      {M(S("Hello, World!"), "lower", {}), "\"hello, world!\""},
      {M(S("Hello, World!"), "upper", {}), "\"HELLO, WORLD!\""},
      {M(S("straße ÉTÉ"), "upper", {}), "\"STRAßE ÉTÉ\""},
      {M(S("ÉTÉ Й"), "lower", {}), "\"été й\""},
      {M(S("a\xFF"
           "b"),
         "upper", {}),
       "\"A\\xffB\""},  // invalid bytes pass through
      {M(S("hElLo, WoRlD!"), "title", {}), "\"Hello, World!\""},
      {M(S("ǆenan"), "title", {}), "\"ǅenan\""},
      {M(S("élan vital"), "title", {}), "\"Élan Vital\""},
      {M(S("hElLo, wOrLd!"), "capitalize", {}), "\"Hello, world!\""},
      {M(S("¿Por qué?"), "capitalize", {}), "\"¿por qué?\""},
      {M(S("ǆx"), "capitalize", {}), "\"ǅx\""},
      {M(S(", "), "join", {L({S("one"), S("two"), S("three")})}), "\"one, two, three\""},
      {M(S("-"), "join", {L({})}), "\"\""},
      {M(S("-"), "join", {T({S("x")})}), "\"x\""},
      {M(S("a"), "join", {MV(S("ctmrn"), "codepoints")}), "\"catamaran\""},
      {M(S(","), "join", {L({S("a"), I(1)})}), "error: join: in list, element 1 is int"},
      {M(S(","), "join", {I(1)}), "error: join: "},
  });
}

// The empty string fails the predicates tried on it. islower and isupper ignore characters without
// case but need at least one that has it, so "hello, world" passes and "123" does not. istitle
// wants an uppercase or titlecase letter to start each word and lowercase after it: the digraph ǅ
// qualifies at the start of "ǅenan", while the fully uppercase Ǆ does not.
TEST_F(BuiltinsTest, StringPredicates) {
  Check({
      {M(S("base64"), "isalnum", {}), "True"},
      {M(S("Catch-22"), "isalnum", {}), "False"},
      {M(S("ABCé"), "isalpha", {}), "True"},
      {M(S(""), "isalpha", {}), "False"},
      {M(S("123"), "isdigit", {}), "True"},
      {M(S("12a"), "isdigit", {}), "False"},
      {M(S(" \r\t\n\xC2\xA0\xE3\x80\x80"), "isspace", {}), "True"},
      {M(S(""), "isspace", {}), "False"},
      {M(S("hello, world"), "islower", {}), "True"},
      {M(S("héllo"), "islower", {}), "True"},
      {M(S("Catch-22"), "islower", {}), "False"},
      {M(S("123"), "islower", {}), "False"},
      {M(S("HAL-9000"), "isupper", {}), "True"},
      {M(S("ÉTÉ"), "isupper", {}), "True"},
      {M(S("Catch-22"), "isupper", {}), "False"},
      {M(S("Hello, World!"), "istitle", {}), "True"},
      {M(S("Catch-22"), "istitle", {}), "True"},
      {M(S("HAL-9000"), "istitle", {}), "False"},
      {M(S("ǅenan"), "istitle", {}), "True"},
      {M(S("Ǆenan"), "istitle", {}), "False"},
      {M(S("hello"), "istitle", {}), "False"},
      {M(S("123"), "istitle", {}), "False"},
      {M(S("a"), "isalpha", {I(1)}), "error: isalpha: "},
  });
}

TEST_F(BuiltinsTest, StringIterables) {
  // Seven ASCII characters and two of three bytes each, so the byte view yields 13 items and the
  // code point views 9.
  Value s = S("Hello, 世界");
  // The methods return views with a type of their own, not lists, hence the list() around them.
  // Only the byte view knows its length; counting code points would require decoding. For an
  // invalid byte, codepoint_ords gives 65533 while codepoints hands back the byte itself, so
  // joining its pieces loses nothing. Elements of a string are strings, but those of bytes are
  // ints.
  Check({
      {Fn("list", {MV(s, "elem_ords")}),
       "[72, 101, 108, 108, 111, 44, 32, 228, 184, 150, 231, 149, 140]"},
      {Fn("list", {MV(s, "codepoint_ords")}), "[72, 101, 108, 108, 111, 44, 32, 19990, 30028]"},
      {Fn("list", {MV(s, "codepoints")}),
       "[\"H\", \"e\", \"l\", \"l\", \"o\", \",\", \" \", \"世\", \"界\"]"},
      {Fn("list", {MV(S("a\xE4"), "elems")}), "[\"a\", \"\\xe4\"]"},
      {M(S("ab"), "elems", {}), "\"ab\".elems()"},
      {M(S("ab"), "codepoint_ords", {}), "\"ab\".codepoint_ords()"},
      {Fn("type", {MV(S("ab"), "codepoints")}), "\"string.codepoints\""},
      {Fn("len", {MV(S("Йa"), "elems")}), "3"},
      {Fn("len", {MV(S("Йa"), "codepoints")}), "error: len: "},
      {Fn("list", {MV(S("\xD0"
                        "a"),
                      "codepoint_ords")}),
       "[65533, 97]"},
      {Fn("list", {MV(S("\xD0"
                        "a"),
                      "codepoints")}),
       "[\"\\xd0\", \"a\"]"},
      {Fn("list", {MV(B("\x01\xff"), "elems")}), "[1, 255]"},
      {M(B("\x01"), "elems", {}), "b\"\\x01\".elems()"},
      {M(S("ab"), "elems", {I(1)}), "error: elems: "},
  });
}

// Automatic {} and numbered {0} fields cannot be mixed in one format, in either order, but named
// fields go with {} freely. Doubled braces stand for one literal brace, so "{{{}}}" with 1 reads
// as an opening brace, a field and a closing brace: {1}. Format specs and attribute access are
// refused, not ignored.
TEST_F(BuiltinsTest, StringFormatMethod) {
  Check({
      {M(S("a{x}b{y}c{}"), "format", {I(1)}, {{"x", I(2)}, {"y", I(3)}}), "\"a2b3c1\""},
      {M(S("({1}, {0})"), "format", {S("zero"), S("one")}), "\"(one, zero)\""},
      {M(S("Is {0!r} {0!s}?"), "format", {S("x")}), "\"Is \\\"x\\\" x?\""},
      {M(S("{{}} {{{}}}"), "format", {I(1)}), "\"{} {1}\""},
      {M(S("{} {}"), "format", {L({I(1)}), Value::None()}), "\"[1] None\""},
      {M(S("{} {0}"), "format", {I(1)}), "error: format: cannot switch from automatic"},
      {M(S("{0} {}"), "format", {I(1)}), "error: format: cannot switch from manual"},
      {M(S("{} {}"), "format", {I(1)}), "error: format: not enough arguments"},
      {M(S("{2}"), "format", {I(1)}), "error: format: index 2 out of range"},
      {M(S("{x}"), "format", {}), "error: format: keyword x not found"},
      {M(S("{:5}"), "format", {I(1)}), "error: format spec"},
      {M(S("{!a}"), "format", {I(1)}), "error: format: unknown conversion"},
      {M(S("{x.y}"), "format", {}, {{"x", I(1)}}), "error: format: attribute"},
      {M(S("a}b"), "format", {}), "error: format: single '}'"},
      {M(S("a{b"), "format", {}), "error: format: unmatched '{'"},
  });
}

// A tuple on the right supplies one operand per conversion; any other value is a single operand,
// so a list prints whole, and a tuple must be wrapped in another tuple to do the same. Leftover
// operands are an error. Negative numbers in %x keep a sign, -255 giving -ff, and %d cuts floats
// toward zero. %g keeps all significant digits, as in 1.234567e+06, and moves to an exponent at
// 1e6 and below 1e-4. %d refuses a bool even though int() accepts one.
TEST_F(BuiltinsTest, Interpolation) {
  Check({
      {Pct("Hello %s, your score is %d", T({S("Bob"), I(75)})), "\"Hello Bob, your score is 75\""},
      {Pct("%d %o %x %c", T({I(65), I(65), I(65), I(65)})), "\"65 101 41 A\""},
      {Pct("%x %X %o", T({I(-255), I(255), I(-8)})), "\"-ff FF -10\""},
      {Pct("%d %i", T({F(3.99), F(-3.99)})), "\"3 -3\""},
      {Pct("%x", Big("100000000000000000000")), "\"56bc75e2d63100000\""},
      {Pct("rate = %g%% APR", F(3.5)), "\"rate = 3.5% APR\""},
      {Pct("%g %g %g %g", T({F(100000), F(1e6), F(1e-4), F(1e-5)})),
       "\"100000 1e+06 0.0001 1e-05\""},
      {Pct("%g %G", T({F(1234567.0), F(1e-10)})), "\"1.234567e+06 1E-10\""},
      {Pct("%e %E", T({F(1.5), I(-2)})), "\"1.500000e+00 -2.000000E+00\""},
      {Pct("%f %F", T({F(2.0 / 3), I(7)})), "\"0.666667 7.000000\""},
      {Pct("%s %r", T({S("x"), S("x")})), "\"x \\\"x\\\"\""},
      {Pct("%c%c", T({S("Й"), I(0x4E16)})), "\"Й世\""},
      {Pct("%(greeting)s, %(audience)s",
           D({{S("greeting"), S("Hello")}, {S("audience"), S("world")}})),
       "\"Hello, world\""},
      {Pct("coordinates=%s", T({T({F(1.5), F(-2.5)})})), "\"coordinates=(1.5, -2.5)\""},
      {Pct("%s", L({I(1), I(2)})), "\"[1, 2]\""},
      {Pct("100%%", T({})), "\"100%\""},
      {Pct("coordinates=%s", T({F(1.5), F(-2.5)})), "error: too many arguments for format string"},
      {Pct("%s %s", T({I(1)})), "error: not enough arguments for format string"},
      {Pct("%s %s", I(1)), "error: not enough arguments for format string"},
      {Pct("no conversions", I(1)), "error: too many arguments for format string"},
      {Pct("%d", S("1")), "error: %d format requires a number, not string"},
      {Pct("%d", Value::Bool(true)), "error: %d format requires a number, not bool"},
      {Pct("%g", S("1")), "error: %g format requires a number"},
      {Pct("%d", F(INFINITY)), "error: cannot convert float"},
      {Pct("%c", S("ab")), "error: %c format requires a string of one code point"},
      {Pct("%c", I(-1)), "error: %c format: code point -1 out of range"},
      {Pct("%z", I(1)), "error: unknown conversion %z"},
      {Pct("%5d", I(1)), "error: unknown conversion %5"},
      {Pct("abc%", T({})), "error: incomplete format"},
      {Pct("%(key", D({})), "error: incomplete format key"},
      {Pct("%(key)s", T({})), "error: format requires a mapping"},
      {Pct("%(key)s", D({})), "error: "},
  });
}

TEST_F(BuiltinsTest, ListMethods) {
  // The cases below share this list and build on each other, so inserting, removing or reordering
  // one changes what the later ones should expect.
  Value x = L({I(1), I(2), I(3), I(2)});
  // insert clamps its index, even one too big for int64: -1 lands before the last element, 100 at
  // the end, -100 at the front. pop does not clamp and names the valid range instead. Extending
  // the list with itself adds the seven elements it had at the start, giving 14, and must not
  // chase its own growth.
  Check({
      {M(x, "append", {I(4)}), "None"},
      {Fn("repr", {x}), "\"[1, 2, 3, 2, 4]\""},
      {M(x, "index", {I(2)}), "1"},
      {M(x, "index", {I(2), I(2)}), "3"},
      {M(x, "index", {I(2), I(-2)}), "3"},
      {M(x, "index", {I(2), I(0), I(1)}), "error: index: value not in list"},
      {M(x, "remove", {I(2)}), "None"},
      {Fn("repr", {x}), "\"[1, 3, 2, 4]\""},
      {M(x, "remove", {I(9)}), "error: remove: element not found"},
      {M(x, "insert", {I(-1), S("d")}), "None"},
      {M(x, "insert", {I(100), S("e")}), "None"},
      {M(x, "insert", {I(-100), S("a")}), "None"},
      {M(x, "insert", {Big("-100000000000000000000"), S("z")}), "None"},
      {Fn("repr", {x}), "\"[\\\"z\\\", \\\"a\\\", 1, 3, 2, \\\"d\\\", 4, \\\"e\\\"]\""},
      {M(x, "pop", {}), "\"e\""},
      {M(x, "pop", {I(-2)}), "\"d\""},
      {M(x, "pop", {I(0)}), "\"z\""},
      {M(x, "pop", {I(5)}), "error: pop: index 5 out of range [-5:4]"},
      {M(x, "pop", {I(-6)}), "error: pop: index -6 out of range"},
      {M(x, "extend", {T({I(7), I(8)})}), "None"},
      {M(x, "extend", {x}), "None"},
      {Fn("len", {x}), "14"},
      {M(x, "extend", {I(1)}), "error: extend: "},
      {M(x, "clear", {}), "None"},
      {Fn("repr", {x}), "\"[]\""},
      {M(x, "pop", {}), "error: pop: list is empty"},
      {M(x, "append", {}), "error: append: "},
  });
  Value frozen = L({I(1)});
  // Freezing applies to the value in place, so the same list is used below both for the refused
  // changes and for the reads that still work.
  Freeze(frozen);
  // The refusal depends on the method and not on its effect: extending a frozen list with an empty
  // one changes nothing and still fails.
  Check({
      {M(frozen, "append", {I(2)}), "error: append: cannot append to frozen list"},
      {M(frozen, "clear", {}), "error: clear: "},
      {M(frozen, "extend", {L({})}), "error: extend: "},
      {M(frozen, "insert", {I(0), I(0)}), "error: insert: "},
      {M(frozen, "pop", {}), "error: pop: "},
      {M(frozen, "remove", {I(1)}), "error: remove: "},
      {M(frozen, "index", {I(1)}), "0"},
      {Fn("repr", {frozen}), "\"[1]\""},
  });
}

TEST_F(BuiltinsTest, ListMutationDuringIterationFails) {
  Value x = L({I(1), I(2)});
  // While this iterator is open the list counts as being iterated and refuses changes. That state
  // lasts until Done is called, not until the loop happens to reach the end.
  Result<std::unique_ptr<Iterator>> it = Iterate(t, x);
  ASSERT_TRUE(it.ok());
  // Kept as a string so that it can be checked after the iterator has been closed.
  std::string during = M(x, "append", {I(3)});
  (*it)->Done();
  EXPECT_NE(during.find("error: append: "), std::string::npos) << during;
  // The same append now succeeds, which shows that Done lifted the block and that the refused
  // attempt left the list usable.
  EXPECT_EQ(M(x, "append", {I(3)}), "None");
}

TEST_F(BuiltinsTest, DictMethods) {
  // Shared by the cases that follow, which change it step by step: by the time popitem runs, "one"
  // has been popped, so "two" is the oldest entry and the one returned.
  Value x = D({{S("one"), I(1)}, {S("two"), I(2)}});
  // A missing key gives None from get but an error from pop unless a default is passed, and an
  // explicit None counts as one. An unhashable key is an error even for get. update takes a dict,
  // a sequence of pairs or None, then applies the keywords, and updating a dict with itself is
  // harmless.
  Check({
      {M(x, "get", {S("one")}), "1"},
      {M(x, "get", {S("three")}), "None"},
      {M(x, "get", {S("three"), I(0)}), "0"},
      {M(x, "get", {L({})}), "error: get: "},
      {M(x, "keys", {}), "[\"one\", \"two\"]"},
      {M(x, "values", {}), "[1, 2]"},
      {M(x, "items", {}), "[(\"one\", 1), (\"two\", 2)]"},
      {M(x, "setdefault", {S("one"), I(9)}), "1"},
      {M(x, "setdefault", {S("three"), I(0)}), "0"},
      {M(x, "setdefault", {S("four")}), "None"},
      {Fn("repr", {x}),
       "\"{\\\"one\\\": 1, \\\"two\\\": 2, \\\"three\\\": 0, \\\"four\\\": None}\""},
      {M(x, "pop", {S("one")}), "1"},
      {M(x, "pop", {S("one"), I(5)}), "5"},
      {M(x, "pop", {S("one"), Value::None()}), "None"},
      {M(x, "pop", {S("one")}), "error: pop: missing key \"one\""},
      {M(x, "popitem", {}), "(\"two\", 2)"},
      {M(x, "update", {L({T({S("a"), I(1)}), L({S("b"), I(2)})})}, {{"c", I(3)}}), "None"},
      {M(x, "update", {D({{S("d"), I(4)}})}), "None"},
      {M(x, "update", {x}), "None"},
      {M(x, "update", {Value::None()}, {{"e", I(5)}}), "None"},
      {Fn("repr", {x}),
       "\"{\\\"three\\\": 0, \\\"four\\\": None, \\\"a\\\": 1, \\\"b\\\": 2, \\\"c\\\": 3, "
       "\\\"d\\\": 4, \\\"e\\\": 5}\""},
      {M(x, "update", {L({I(1)})}), "error: update: dictionary update sequence element #0"},
      {M(x, "update", {I(1), I(2)}), "error: update: got 2 positional arguments"},
      {M(x, "clear", {}), "None"},
      {M(x, "popitem", {}), "error: popitem: empty dict"},
      {M(x, "get", {}, {{"key", I(1)}}), "error: get: "},
  });
  Value frozen = D({{S("k"), I(1)}});
  // Unlike an empty extend on a frozen list, setdefault on a frozen dict succeeds when the key is
  // present, because nothing has to be written. It fails only for a new key.
  Freeze(frozen);
  Check({
      {M(frozen, "get", {S("k")}), "1"},
      {M(frozen, "keys", {}), "[\"k\"]"},
      {M(frozen, "pop", {S("k")}), "error: pop: "},
      {M(frozen, "popitem", {}), "error: popitem: "},
      {M(frozen, "setdefault", {S("k")}), "1"},
      {M(frozen, "setdefault", {S("new")}), "error: setdefault: "},
      {M(frozen, "update", {}, {{"a", I(1)}}), "error: update: "},
      {M(frozen, "clear", {}), "error: clear: "},
  });
}

TEST_F(BuiltinsTest, SetUnion) {
  // The receiver's elements come first in the union, followed by the new ones in the order of the
  // argument. Any iterable will do, and a dict contributes its keys, but elements must be
  // hashable.
  Value s = V("set", {L({I(1), I(2)})});
  Check({
      {M(s, "union", {L({I(2), I(3)})}), "set([1, 2, 3])"},
      {M(s, "union", {D({{S("k"), I(0)}})}), "set([1, 2, \"k\"])"},
      {M(s, "union", {L({L({})})}), "error: union: "},
      {M(s, "union", {I(1)}), "error: union: "},
      {Fn("repr", {s}), "\"set([1, 2])\""},  // the receiver is unchanged
  });
}

TEST_F(BuiltinsTest, HugeResultsFailInsteadOfExhaustingMemory) {
  Thread small("small", 1 << 20);
  // A counterpart of M for the small thread, since M looks up and calls on the fixture's thread,
  // whose budget is not the one under test. Both layers of the lookup are unwrapped, so name must
  // exist. args is taken by value and stays alive during the call that reads it.
  auto call = [&](Value recv, const char* name, std::vector<Value> args) {
    Result<std::optional<Value>> m = internal::MethodAttr(small, recv, name);
    return Outcome((*m)->cast<Builtin>()->Call(small, Args{args, {}}));
  };
  // One string of 600000 bytes fits in the budget of 1048576, but two do not. Each case below
  // would produce about 1200000 bytes: doubling every a, joining two copies, or formatting two
  // copies.
  std::string big(600000, 'a');
  Value s = MakeString(small, big);
  // L and T allocate on the fixture's thread, so the containers take nothing from the small
  // budget. The calls must report "too large" as an ordinary error.
  Check({
      {call(s, "replace", {MakeString(small, "a"), MakeString(small, "bb")}), "error: too large"},
      {call(MakeString(small, "x"), "join", {L({s, s})}), "error: too large"},
      {Outcome(internal::Interpolate(small, "%s%s", T({s, s}))), "error: too large"},
  });
}

}  // namespace
}  // namespace fenra::starlark
