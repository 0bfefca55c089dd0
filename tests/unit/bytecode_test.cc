// The compiled form: golden listings of what source compiles to, the verifier
// over every program in the repository, and the verifier's rejections.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "starlark/compile/bytecode.h"
#include "starlark/starlark.h"

namespace fenra::starlark {
namespace {

using compile::Disassemble;
using compile::Encode;
using compile::FuncCode;
using compile::Verify;
using compile::VerifyProgram;

// Every dialect feature on, so that any test program compiles; names the
// program does not bind count as predeclared.
Dialect Permissive() {
  Dialect d;
  d.while_loops = d.recursion = d.global_reassign = d.toplevel_control = true;
  return d;
}

// Compiles src; names ending in "_feature" are predeclared, and with
// `any_name` so is every other name the program does not bind.
std::shared_ptr<const Program> Compile(std::string_view src, const std::string& name = "t.star",
                                       bool any_name = false) {
  // The lambda captures any_name by value. The length test is strict, so a name that is exactly
  // "_feature" (8 characters) is not predeclared, while "get_feature" (11) is. The test also runs
  // first, so the subtraction in substr cannot wrap around for a short name.
  auto predeclared = [any_name](std::string_view n) {
    return any_name || (n.size() > 8 && n.substr(n.size() - 8) == "_feature");
  };
  auto p = Program::Compile(name, src, predeclared, Permissive());
  // This check is not fatal: a program that does not compile is recorded as a failure here and
  // null is returned. Callers must test the pointer before they call compiled().
  EXPECT_TRUE(p.ok()) << name << ": " << (p.ok() ? "" : p.error().message());
  return p.ok() ? p.value() : nullptr;
}

// What one function compiles to. A change here is a change of the bytecode:
// review it as such.
struct GoldenCase {
  const char* name;
  const char* source;
  // Compared character for character with Disassemble's output, so spacing and the final newline
  // count. The text %LEN% stands where the index of the universal name len belongs.
  const char* listing;  // of the last function compiled (the innermost def)
};

// The number at the left of a listing is an offset in code words, and jump operands use the same
// offsets. CALL, CALLMETHOD and MAKEDICTK take two words, so the next offset skips one. The NONE
// and RETURN at the end appear even when the source has already returned. In the for loop,
// exhaustion jumps from 4 straight to 16, past the ITERPOP at 13, which only the break path runs.
// For d['n'] += 1, DUP2 copies the container and key so that one pair serves INDEX and the other
// SETINDEX; with the 1 pushed, four slots are in use.
const GoldenCase kGolden[] = {
    {"return a field",
     "def handler(payload, **kw):\n  return payload['value']\n",
     R"(handler (locals 2, stack 2, iterators 0)
   0  LOCAL       0  ; payload
   1  CONST       0  ; "value"
   2  INDEX
   3  RETURN
   4  NONE
   5  RETURN
)"},
    {"arithmetic and small ints",
     "def f(a, b):\n  return a * b + 3 - -1\n",
     R"(f (locals 2, stack 2, iterators 0)
   0  LOCAL       0  ; a
   1  LOCAL       1  ; b
   2  MUL
   3  SMALLINT    3
   4  ADD
   5  SMALLINT    1
   6  UMINUS
   7  SUB
   8  RETURN
   9  NONE
  10  RETURN
)"},
    {"method call with keywords and a builtin call with *args",
     "def f(s, xs):\n  s.split(',', maxsplit=1)\n  return len(*xs)\n",
     R"(f (locals 2, stack 3, iterators 0)
   0  LOCAL       0  ; s
   1  CONST       0  ; ","
   2  SMALLINT    1
   3  CALLMETHOD  split pos=1 kw=maxsplit
   5  POP
   6  UNIVERSAL   %LEN%
   7  LOCAL       1  ; xs
   8  CALL        pos=0 *
  10  RETURN
  11  NONE
  12  RETURN
)"},
    {"for loop with break and continue",
     "def f(xs):\n  t = 0\n  for x in xs:\n    if x:\n      continue\n    t += x\n    break\n  "
     "return t\n",
     R"(f (locals 3, stack 2, iterators 1)
   0  SMALLINT    0
   1  SETLOCAL    1  ; t
   2  LOCAL       0  ; xs
   3  ITERPUSH
   4  ITERJMP     16
   5  SETLOCAL    2  ; x
   6  LOCAL       2  ; x
   7  JMPF        9
   8  JMP         4
   9  LOCAL       1  ; t
  10  LOCAL       2  ; x
  11  INPLACE_ADD
  12  SETLOCAL    1  ; t
  13  ITERPOP
  14  JMP         16
  15  JMP         4
  16  LOCAL       1  ; t
  17  RETURN
  18  NONE
  19  RETURN
)"},
    {"and, or and a conditional expression",
     "def f(a, b):\n  return (a and b) if a or b else None\n",
     R"(f (locals 2, stack 1, iterators 0)
   0  LOCAL       0  ; a
   1  JMPT_OR_POP 3
   2  LOCAL       1  ; b
   3  JMPF        8
   4  LOCAL       0  ; a
   5  JMPF_OR_POP 7
   6  LOCAL       1  ; b
   7  JMP         9
   8  NONE
   9  RETURN
  10  NONE
  11  RETURN
)"},
    {"dict literal, list comprehension and indexed augmented assignment",
     "def f(xs, d):\n  d['n'] += 1\n  return {d: [x for x in xs if x]}\n",
     R"(f (locals 3, stack 4, iterators 1)
   0  LOCAL       1  ; d
   1  CONST       0  ; "n"
   2  DUP2
   3  INDEX
   4  SMALLINT    1
   5  INPLACE_ADD
   6  ROT3
   7  SETINDEX
   8  MAKEDICT
   9  LOCAL       1  ; d
  10  MAKELIST    0
  11  LOCAL       0  ; xs
  12  ITERPUSH
  13  ITERJMP     20
  14  SETLOCAL    2  ; x
  15  LOCAL       2  ; x
  16  JMPF        19
  17  LOCAL       2  ; x
  18  APPEND
  19  JMP         13
  20  SETDICTUNIQ
  21  RETURN
  22  NONE
  23  RETURN
)"},
    {"a literal with distinct string keys is built at once",
     "def f(a):\n  return {'x': a, 'y': {'z': 1}}\n",
     R"(f (locals 1, stack 2, iterators 0)
   0  LOCAL       0  ; a
   1  SMALLINT    1
   2  MAKEDICTK   1  ; "z"
   4  MAKEDICTK   2  ; "x","y"
   6  RETURN
   7  NONE
   8  RETURN
)"},
    {"len of one value has an instruction of its own",
     "def f(x):\n  return len(x) + len(*x)\n",
     R"(f (locals 1, stack 3, iterators 0)
   0  LOCAL       0  ; x
   1  LEN
   2  UNIVERSAL   %LEN%
   3  LOCAL       0  ; x
   4  CALL        pos=0 *
   6  ADD
   7  RETURN
   8  NONE
   9  RETURN
)"},
    {"a parameter named len is called as any value is",
     "def g(len, y):\n  return len(y)\n",
     R"(g (locals 2, stack 2, iterators 0)
   0  LOCAL       0  ; len
   1  LOCAL       1  ; y
   2  CALL        pos=1
   4  RETURN
   5  NONE
   6  RETURN
)"},
    {"tuple unpacking into a global and a predeclared call",
     "a, b = get_feature('x.y', 'e')\n",
     R"(<toplevel> (locals 0, stack 3, iterators 0)
   0  PREDECLARED 0  ; get_feature
   1  CONST       0  ; "x.y"
   2  CONST       1  ; "e"
   3  CALL        pos=2
   5  UNPACK      2
   6  SETGLOBAL   0  ; a
   7  SETGLOBAL   1  ; b
   8  NONE
   9  RETURN
)"},
};

// Each case is compiled, its listing compared, and then the whole program verified, so a golden
// listing cannot record code that the verifier refuses.
TEST(Bytecode, GoldenListings) {
  for (const GoldenCase& c : kGolden) {
    SCOPED_TRACE(c.name);
    auto p = Compile(c.source);
    ASSERT_NE(p, nullptr);
    const auto& funcs = p->compiled().funcs;
    // A copy, because the table's text is constant and the placeholder has to be replaced before
    // comparing.
    std::string want = c.listing;
    // Universal names are numbered by load order; the listing shows len's index.
    if (auto i = want.find("%LEN%"); i != std::string::npos)
      want.replace(i, 5, std::to_string(*Universe::IndexOf("len")));
    // The last entry is the def in the cases that have one, and the toplevel code in the unpacking
    // case, which has no def.
    EXPECT_EQ(Disassemble(*funcs.back()), want);
    EXPECT_TRUE(VerifyProgram(p->compiled()).ok());
  }
}

// Every program in the repository's tests, benchmarks and examples verifies.
TEST(Bytecode, VerifierAcceptsEveryProgramInTheRepository) {
  namespace fs = std::filesystem;
  // Counts the programs that compiled and reached the verifier, not the files found.
  int seen = 0;
  for (const char* dir : {"tests/star", "bench/star", "bench/runtime", "bench/requests",
                          "examples"}) {
    fs::path root = fs::path(FENRA_SOURCE_DIR) / dir;
    // A directory that is absent is skipped, since recursive_directory_iterator would throw on it.
    // The count at the end keeps the test from passing when little or nothing was found.
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().extension() != ".star") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      // These scripts use names this test knows nothing about, so every unbound name is taken as
      // predeclared. The path serves as the program name, which puts it in the message if
      // compiling fails.
      auto p = Compile(text.str(), entry.path().string(), /*any_name=*/true);
      // Compile has already recorded the failure, so going on to the next file hides nothing and
      // lets one run report every bad program.
      if (p == nullptr) continue;
      ++seen;
      Status s = VerifyProgram(p->compiled());
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a good status.
      EXPECT_TRUE(s.ok()) << entry.path() << ": " << s.error().message();
    }
  }
  EXPECT_GT(seen, 20);
}

// Hand-made code the verifier must reject, each with the words of its reason.
struct BadCase {
  const char* name;
  // Raw code words. An instruction with an extra word is followed by that word, written as a plain
  // 0 in the call cases.
  std::vector<uint32_t> code;
  int max_stack;
  int max_iters;
  // A part of the expected message, not the whole of it.
  const char* reason;
};

TEST(Bytecode, VerifierRejectsBrokenCode) {
  using namespace compile;  // NOLINT: opcodes
  // A sound program for the broken functions to point to; its constants are what the constant
  // operands are checked against.
  auto p = Compile("def f(x):\n  return x\n");
  ASSERT_NE(p, nullptr);
  const CompiledProgram& prog = p->compiled();
  // The first index past the constants, so the smallest operand that is out of range.
  const uint32_t nconst = static_cast<uint32_t>(prog.constants.size());
  // Each case has one fault and enough room elsewhere not to hit another. The call with two
  // positional arguments needs three values with its callee, but one NONE is there. The keyword
  // call has its two values, so only the missing names can fail it. Where paths meet, JMPF pops
  // the TRUE and jumps to 3 at depth 0, while falling through pushes a NONE and arrives at depth
  // 1.
  const BadCase cases[] = {
      {"pop from an empty stack", {Encode(OP_POP), Encode(OP_NONE), Encode(OP_RETURN)}, 1, 0,
       "stack underflow"},
      {"max_stack too small",
       {Encode(OP_NONE), Encode(OP_NONE), Encode(OP_POP), Encode(OP_RETURN)}, 1, 0,
       "stack overflow"},
      {"binary operator with one operand", {Encode(OP_NONE), Encode(OP_ADD), Encode(OP_RETURN)},
       2, 0, "stack underflow"},
      {"call consuming more than the stack holds",
       {Encode(OP_NONE), Encode(OP_CALL, CallOperand{2, 0, false, false}.Pack()), 0,
        Encode(OP_RETURN)},
       3, 0, "stack underflow"},
      {"keyword count without keyword names",
       {Encode(OP_NONE), Encode(OP_NONE), Encode(OP_CALL, CallOperand{0, 1, false, false}.Pack()),
        0, Encode(OP_RETURN)},
       3, 0, "keyword"},
      {"jump past the end", {Encode(OP_JMP, 99)}, 1, 0, "outside the code"},
      {"jump into an extra word",
       {Encode(OP_NONE), Encode(OP_CALL, 0), 0, Encode(OP_JMP, 2)}, 2, 0, "outside the code"},
      {"paths meeting with different depths",
       {Encode(OP_TRUE), Encode(OP_JMPF, 3), Encode(OP_NONE), Encode(OP_NONE), Encode(OP_RETURN)},
       2, 0, "depth"},
      {"falls off the end", {Encode(OP_NONE), Encode(OP_POP)}, 1, 0, "falls off the end"},
      {"constant out of range", {Encode(OP_CONST, nconst), Encode(OP_RETURN)}, 1, 0, "constant"},
      {"local out of range", {Encode(OP_LOCAL, 7), Encode(OP_RETURN)}, 1, 0, "local"},
      {"iterator popped that was never pushed",
       {Encode(OP_ITERPOP), Encode(OP_NONE), Encode(OP_RETURN)}, 1, 0, "iterator stack underflow"},
      {"more iterators than max_iters",
       {Encode(OP_NONE), Encode(OP_ITERPUSH), Encode(OP_NONE), Encode(OP_RETURN)}, 1, 0,
       "iterator stack overflow"},
      {"unknown opcode", {Encode(static_cast<Opcode>(OP_COUNT)), Encode(OP_RETURN)}, 1, 0,
       "unknown opcode"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    FuncCode fc;
    fc.name = "bad";
    fc.program = &prog;
    fc.num_locals = 1;
    // One local, so slot 0 is the only valid one and LOCAL 7 is out of range.
    fc.code = c.code;
    fc.max_stack = c.max_stack;
    fc.max_iters = c.max_iters;
    Status s = Verify(fc);
    // Fatal, because the lines below read error(), which needs a failed status.
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find(c.reason), std::string::npos) << s.error().message();
    // The message must also name the function at fault, which is the name set above.
    EXPECT_NE(s.error().message().find("bytecode of bad"), std::string::npos);
  }
  // A dict literal's keys must be that many string constants, no two alike.
  {
    // The repeated 'k' is deliberate: it gives two neighbouring constants that are equal, followed
    // by a different one.
    auto q = Compile("def g():\n  return [1.5, 'k', 'k', 'j']\n");
    ASSERT_NE(q, nullptr);
    const CompiledProgram& qp = q->compiled();
    const std::vector<Value>& k = qp.constants;
    // Returns the index of the first constant that satisfies pred. When there is none it records a
    // failure and returns 0u, unsigned like i so that both returns deduce the same type.
    auto find = [&](auto pred) {
      for (uint32_t i = 0; i < k.size(); ++i)
        if (pred(k[i])) return i;
      ADD_FAILURE() << "constant not found";
      return 0u;
    };
    const uint32_t f = find([](Value v) { return !v.is_string(); });
    const uint32_t kk = find([](Value v) { return v.is_string() && StrView(v) == "k"; });
    // The cases below rely on "k", "k", "j" lying side by side in the constants. The size is
    // tested first so that the indexing stays in range.
    ASSERT_TRUE(kk + 2 < k.size() && StrView(k[kk + 1]) == "k" && StrView(k[kk + 2]) == "j");
    const uint32_t nq = static_cast<uint32_t>(k.size());
    struct KeysCase {
      const char* name;
      // The number of keys, and the index of the first one in the constants; the keys are the n
      // constants from there on.
      uint32_t n, first;
      const char* reason;  // null: accepted
    };
    // With two keys starting at nq - 1, the second would be at nq, one past the end. Starting at
    // kk gives "k" and "k", which are equal; starting at kk + 1 gives "k" and "j", which are
    // accepted.
    const KeysCase keys[] = {
        {"keys past the constants", 2, nq - 1, "no keys"},
        {"no keys", 0, kk, "no keys"},
        {"a key that is not a string", 1, f, "not a string"},
        {"two equal keys", 2, kk, "equal"},
        {"distinct string keys", 2, kk + 1, nullptr},
    };
    for (const KeysCase& c : keys) {
      SCOPED_TRACE(c.name);
      FuncCode fc;
      fc.name = "bad";
      fc.program = &qp;
      // Pushes one value for each key, so the stack is right and only the keys can be refused.
      for (uint32_t i = 0; i < c.n; ++i) fc.code.push_back(Encode(OP_NONE));
      fc.code.push_back(Encode(OP_MAKEDICTK, c.n));
      // The extra word of MAKEDICTK: the index of its first key.
      fc.code.push_back(c.first);
      fc.code.push_back(Encode(OP_RETURN));
      // The n values are replaced by one dict, so n slots are enough, except that with no keys the
      // dict itself still needs one.
      fc.max_stack = std::max<int>(1, static_cast<int>(c.n));
      Status s = Verify(fc);
      if (c.reason == nullptr) {
        EXPECT_TRUE(s.ok()) << s.error().message();
      } else {
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.error().message().find(c.reason), std::string::npos) << s.error().message();
      }
    }
  }
  // The same shapes made sound are accepted, so the rejections above are
  // about the fault each case names.
  FuncCode ok;
  ok.name = "ok";
  ok.program = &prog;
  ok.num_locals = 1;
  ok.max_stack = 2;
  ok.max_iters = 1;
  // The loop head at 2 is reached at depth 0 both from ITERPUSH and from the jump at 4, since POP
  // drops the element that ITERJMP pushed. At 8 the depth is 1 on both paths: JMPF_OR_POP either
  // jumps with the TRUE kept, or pops it and NONE takes its place.
  ok.code = {Encode(OP_LOCAL, 0), Encode(OP_ITERPUSH), Encode(OP_ITERJMP, 5), Encode(OP_POP),
             Encode(OP_JMP, 2), Encode(OP_TRUE), Encode(OP_JMPF_OR_POP, 8), Encode(OP_NONE),
             Encode(OP_RETURN)};
  Status s = Verify(ok);
  EXPECT_TRUE(s.ok()) << s.error().message();
}

// The opcode table's figures, as the compiler and verifier apply them.
TEST(Bytecode, StackEffectsOfVariableOpcodes) {
  using namespace compile;  // NOLINT: opcodes
  struct Case {
    Opcode op;
    uint32_t arg;
    int pops, pushes;
  };
  // A call's pops include what is called: two positional, one keyword, one starred argument and
  // the callee make 5. CALLMETHOD pops the receiver and one starred argument, 2 in all, as the
  // method's name is not on the stack.
  const Case cases[] = {
      {OP_MAKELIST, 3, 3, 1},
      {OP_MAKETUPLE, 0, 0, 1},
      {OP_MAKEDICTK, 3, 3, 1},
      {OP_UNPACK, 4, 1, 4},
      {OP_CALL, CallOperand{2, 1, true, false}.Pack(), 5, 1},
      {OP_CALLMETHOD, CallOperand{0, 0, false, true}.Pack(), 2, 1},
      {OP_SETINDEX, 0, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(OpcodeName(c.op));
    EXPECT_EQ(Pops(c.op, c.arg), c.pops);
    EXPECT_EQ(Pushes(c.op, c.arg), c.pushes);
  }
  // JumpDelta is the change in depth when the jump is taken, StackDelta when it is not.
  // JMPF_OR_POP keeps its value on the jump and drops it otherwise; ITERJMP pushes the next
  // element only when it does not jump.
  EXPECT_EQ(JumpDelta(OP_JMPF_OR_POP), 0);
  EXPECT_EQ(StackDelta(OP_JMPF_OR_POP, 0), -1);
  EXPECT_EQ(JumpDelta(OP_ITERJMP), 0);
  EXPECT_EQ(StackDelta(OP_ITERJMP, 0), 1);
  // Sets each part of the packed word alone, two bytes and then two single bits, and last all 18
  // bits together, so a part that is lost or overlaps another shows up.
  for (uint32_t a : {0u, 255u, 255u << 8, 1u << 16, 1u << 17, 0x3FFFFu}) {
    EXPECT_EQ(CallOperand::Unpack(a).Pack(), a);
  }
  // The two numbers differ, so swapped fields would be caught, and 345 does not fit in a byte.
  EXPECT_EQ(CallExtra::UnpackMethod(CallExtra{12, 345}.PackMethod()).name, 345u);
  EXPECT_EQ(CallExtra::UnpackMethod(CallExtra{12, 345}.PackMethod()).kwidx, 12u);
}

}  // namespace
}  // namespace fenra::starlark

namespace fenra::starlark {
namespace {

// Which keys a function reads from its parameter p, when subscripting p with
// constant strings is all it does with it; any other use, an assignment or a
// nested function's use gives none.
TEST(Bytecode, ConstantKeysReadFromAParameter) {
  struct Case {
    const char* body;
    // An empty list and null are different answers: "return 1" reads no key at all, while "return
    // p" gives null.
    std::optional<std::vector<std::string>> want;  // null: p may be observed whole
  };
  using Keys = std::vector<std::string>;
  // The wanted keys are sorted and listed once, so reading b, a, b gives a, b. In the
  // comprehension, x['n'] does not count, because x is not the parameter. A truth test such as "if
  // p" is already a use that gives null, as are a subscript with a number and one with a variable
  // that holds a string.
  const Case cases[] = {
      {"return p['b'] + p['a'] + p['b']", Keys{"a", "b"}},
      {"return [x['n'] for x in p['items']] + [p['country']]", Keys{"country", "items"}},
      {"print(p['a'])\nreturn None", Keys{"a"}},
      {"return 1", Keys{}},
      {"return p", std::nullopt},
      {"return len(p)", std::nullopt},
      {"return p.get('a')", std::nullopt},
      {"return 'a' in p", std::nullopt},
      {"return p[1]", std::nullopt},
      {"return p['a'] if p else 0", std::nullopt},
      {"p['a'] = 1\nreturn p['a']", std::nullopt},
      {"p = p or {}\nreturn p['a']", std::nullopt},
      {"def g():\n    return p['a']\nreturn g()", std::nullopt},
      {"k = 'a'\nreturn p[k]", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string src = "def f(p, q = 1):\n";
    std::istringstream lines(c.body);
    // Indents every line of the body by four spaces, so a body of several lines, even one with its
    // own nested def, stays inside f.
    for (std::string line; std::getline(lines, line);) src += "    " + line + "\n";
    auto prog = Compile(src, "t.star", /*any_name=*/true);
    ASSERT_NE(prog, nullptr) << src;
    const compile::FuncCode* f = nullptr;
    // Looks f up by name, because in the case with a nested def the last function compiled is not
    // f.
    for (const auto& fc : prog->compiled().funcs) {
      if (fc->name == "f") f = fc.get();
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(compile::ConstantKeysRead(*f, "p"), c.want) << src;
    // A name that is not a parameter gives null rather than an empty list, so it cannot be
    // mistaken for a parameter that is never read.
    EXPECT_EQ(compile::ConstantKeysRead(*f, "r"), std::nullopt) << "no such parameter";
  }
}

}  // namespace
}  // namespace fenra::starlark
