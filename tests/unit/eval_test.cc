// The embedding interface: compile, initialise, call, errors and limits.
#include <gtest/gtest.h>

#include "starlark/starlark.h"

namespace fenra::starlark {
namespace {

// Compiles src under the file name "test.star", the name the backtrace and position checks below
// expect. A compile error is recorded as a test failure and gives a null pointer. Callers use the
// result without a check, so pass only sources meant to compile; the tests of refused sources call
// Program::Compile themselves.
std::shared_ptr<const Program> MustCompile(std::string_view src, Dialect d = {},
                                           std::function<bool(std::string_view)> pre = nullptr) {
  auto p = Program::Compile("test.star", src, pre, d);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? p.value() : nullptr;
}

TEST(Eval, InitRunsTopLevelAndReturnsGlobals) {
  // y = f(5) leaves b at its default, so y is 5 + 10 = 15, and it shows that a function defined
  // earlier in the file can be called while the top level is still running.
  auto p = MustCompile("x = 1 + 2\ndef f(a, b=10, *args, **kw):\n  return a + b\ny = f(5)\n");
  Thread t;
  auto init = p->Init(t, {});
  ASSERT_TRUE(init.error.empty()) << init.error.message();
  EXPECT_EQ(init.globals->Get("x")->int_value(), 3);
  EXPECT_EQ(init.globals->Get("y")->int_value(), 15);
  // A name the program never bound gives an empty optional, not an error.
  EXPECT_FALSE(init.globals->Get("nope").has_value());

  const auto& top = p->TopLevel();
  // The three entries follow source order: the assignment to x, the def, the assignment to y. The
  // def is described as such with its name and star parameters, while an assignment is only Other.
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[1].kind, TopLevelStmt::Kind::Def);
  EXPECT_EQ(top[1].name, "f");
  EXPECT_TRUE(top[1].has_varargs);
  EXPECT_TRUE(top[1].has_kwargs);
  EXPECT_EQ(top[0].kind, TopLevelStmt::Kind::Other);
}

TEST(Eval, GlobalsBoundBeforeAFailureSurvive) {
  // The division by zero on the second line stops Init there, so a is bound and c is never
  // reached. Init must therefore hand back its globals together with the error.
  auto p = MustCompile("a = 1\nb = 1 // 0\nc = 3\n");
  Thread t;
  auto init = p->Init(t, {});
  ASSERT_FALSE(init.error.empty());
  EXPECT_EQ(init.globals->Get("a")->int_value(), 1);
  EXPECT_FALSE(init.globals->Get("c").has_value());
}

TEST(Eval, CallWithPositionalAndKeywordArguments) {
  // The bare * makes c keyword-only. Of the arguments below, 1 fills a by position and b=2 fills b
  // by name, c keeps its default 3, and z matches no parameter, so it lands in kw.
  auto p = MustCompile("def f(a, b, *, c=3, **kw):\n  return (a, b, c, kw)\n");
  Thread t;
  auto init = p->Init(t, {});
  ASSERT_TRUE(init.error.empty());
  Value f = *init.globals->Get("f");
  Value pos[] = {Value::Int(1)};
  // Keyword names are passed as interned strings, not as plain text.
  Kwarg kws[] = {{String::Intern("b"), Value::Int(2)}, {String::Intern("z"), Value::Int(9)}};
  auto r = Call(t, f, pos, kws);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().Repr(), "(1, 2, 3, {\"z\": 9})");
}

TEST(Eval, ArgumentErrorsNameTheFunction) {
  auto p = MustCompile("def f(a, b=2):\n  return a\n");
  Thread t;
  auto init = p->Init(t, {});
  Value f = *init.globals->Get("f");
  struct Case {
    std::vector<Value> pos;
    std::vector<Kwarg> kw;
    const char* want;
  } cases[] = {
      {{}, {}, "f: missing argument for a"},
      {{Value::Int(1), Value::Int(2), Value::Int(3)}, {}, "f: got 3 positional arguments, want at most 2"},
      {{Value::Int(1)}, {{String::Intern("a"), Value::Int(1)}}, "multiple values for parameter a"},
      {{Value::Int(1)}, {{String::Intern("q"), Value::Int(1)}}, "unexpected keyword argument"},
  };
  // The wanted texts are matched as substrings, so a row may give just part of the message. The
  // rows share one thread, so a call that fails while binding its arguments must leave the thread
  // fit for the next call.
  for (const Case& c : cases) {
    auto r = Call(t, f, c.pos, c.kw);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
}

TEST(Eval, EvaluationErrorsCarryABacktrace) {
  struct Case {
    const char* name;
    const char* src;
    const char* frames;  // the backtrace up to the error's own line
    const char* error;   // what precedes the message on that line
  } cases[] = {
      {"a builtin called from nested functions",
       "def inner(x):\n  return len(x)\n\ndef outer():\n  return inner(1)\n\nouter()\n",
       "  test.star:7:6: in <toplevel>\n"
       "  test.star:5:15: in outer\n"
       "  test.star:2:13: in inner\n",
       "Error in len: "},
      {"a failing method of a built-in value names itself as the innermost frame",
       "def f(s):\n  return s.index('z')\n\nf('abc')\n",
       "  test.star:4:2: in <toplevel>\n"
       "  test.star:2:17: in f\n",
       "Error in index: "},
  };
  // The column of a frame is that of the call's opening parenthesis. In "  return inner(1)" the
  // name takes columns 10 to 14, so the frame says 5:15; in "  return s.index('z')" the
  // parenthesis is at 17. The built-in that failed has no position line of its own and is named in
  // the error line instead.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MustCompile(c.src);
    Thread t;
    auto init = p->Init(t, {});
    ASSERT_FALSE(init.error.empty());
    const EvalErrorData* e = AsEvalError(init.error);
    ASSERT_NE(e, nullptr);
    // The message is taken from the error itself, so this fixes the layout of the backtrace and
    // leaves the wording of the message open.
    EXPECT_EQ(e->Backtrace(), std::string("Traceback (most recent call last):\n") + c.frames +
                                  c.error + e->message);
  }
  // An error that is not the script's is not an evaluation error.
  EXPECT_EQ(AsEvalError(Error("plain")), nullptr);
}

// Keys expanded by ** bind as keyword arguments whether or not the bounded
// table of interned strings still takes them: a full table changes nothing a
// program sees.
TEST(Eval, StarStarKeysBindWhenTheInternTableIsFull) {
  // TryIntern gives null once the table takes no more, which ends the loop. The body runs after
  // the string numbered i went in, so i equal to the bound would mean one string too many. The
  // test does not empty the table again.
  for (size_t i = 0; String::TryIntern("fill-" + std::to_string(i)) != nullptr; ++i) {
    ASSERT_LT(i, String::kMaxInterned) << "the table took more than its bound";
  }
  // The program is compiled after the table is full, so its own names meet the full table too. In
  // r, the keys a and b must still find their parameters, and only late-key-1 may fall through to
  // kw.
  auto p = MustCompile(
      "def f(a, b = 0, **kw):\n"
      "  return [a, b, sorted(kw.items())]\n"
      "r = f(**{'a': 1, 'late-key-1': 2, 'b': 3})\n"
      "def twice():\n"
      "  return f(1, **{'a': 2})\n"
      "def again():\n"
      "  return f(b = 1, **{'late-key-3': 5, 'b': 2})\n");
  Thread t;
  auto init = p->Init(t, {});
  ASSERT_TRUE(init.error.empty()) << init.error.message();
  EXPECT_EQ(init.globals->Get("r")->Repr(), R"([1, 3, [("late-key-1", 2)]])");
  // twice() gives a by position and again by **; again() gives b by keyword and again by **, after
  // a key that is no parameter. Both must be seen as duplicates even though the names were
  // expanded at run time.
  for (const char* fn : {"twice", "again"}) {
    SCOPED_TRACE(fn);
    auto r = Call(t, *init.globals->Get(fn), {}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("multiple values"), std::string::npos)
        << r.error().message();
  }
}

TEST(Eval, CompileErrorsHavePositions) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"x = y\n", "test.star:1:5: undefined: y"},
      {"def f():\n  return (\n", "test.star:"},
  };
  for (const Case& c : cases) {
    auto p = Program::Compile("test.star", c.src, nullptr, {});
    ASSERT_FALSE(p.ok()) << c.src;
    // rfind with position 0 tests for a prefix, so the message has to begin with the file name.
    // The undefined y is found by the compiler, without running the program; the unclosed
    // parenthesis is checked only for its file.
    EXPECT_EQ(p.error().message().rfind(c.want, 0), 0u) << p.error().message();
  }
}

TEST(Eval, HasLoadAndLoadFailsAtRunTime) {
  // A load statement compiles, and HasLoad reports it before anything runs. The failure comes from
  // Init, on a thread that was given no means to load.
  auto p = MustCompile("load('x.star', 'a')\n");
  EXPECT_TRUE(p->HasLoad());
  Thread t;
  EXPECT_FALSE(p->Init(t, {}).error.empty());
  EXPECT_FALSE(MustCompile("a = 1\n")->HasLoad());
}

TEST(Eval, PredeclaredNamesComeFromTheTable) {
  // A predeclared name is needed twice: the predicate lets the compiler accept it, and the table
  // passed to Init supplies its value. With a null predicate the same name is refused at compile
  // time, as the last check shows.
  auto pre = [](std::string_view n) { return n == "answer"; };
  auto p = MustCompile("x = answer * 2\n", {}, pre);
  Thread t;
  auto init = p->Init(t, {{"answer", Value::Int(21)}});
  ASSERT_TRUE(init.error.empty()) << init.error.message();
  EXPECT_EQ(init.globals->Get("x")->int_value(), 42);
  EXPECT_FALSE(Program::Compile("t", "x = answer\n", nullptr, {}).ok());
}

TEST(Eval, FrozenGlobalsRefuseMutation) {
  auto p = MustCompile("l = [1]\ndef add():\n  l.append(2)\n");
  Thread t;
  auto init = p->Init(t, {});
  ASSERT_TRUE(init.error.empty());
  // Freezing the globals reaches the list that l refers to. add() is called only afterwards, so
  // its append runs into the frozen list and fails at run time.
  init.globals->Freeze();
  auto r = Call(t, *init.globals->Get("add"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("frozen"), std::string::npos) << r.error().message();
}

TEST(Eval, RecursionIsRefusedUnlessEnabled) {
  const char* src = "def fib(n):\n  return n if n < 2 else fib(n-1) + fib(n-2)\nx = fib(15)\n";
  // The source compiles even with recursion off; the refusal comes when fib(15) calls fib while it
  // is still active. The dialect is given to the compiler, so turning recursion on needs a second
  // compilation.
  auto off_prog = MustCompile(src);
  Thread t1;
  auto off = off_prog->Init(t1, {});
  ASSERT_FALSE(off.error.empty());
  EXPECT_NE(off.error.message().find("called recursively"), std::string::npos);

  Dialect d;
  d.recursion = true;
  auto on_prog = MustCompile(src, d);
  Thread t2;
  auto on = on_prog->Init(t2, {});
  ASSERT_TRUE(on.error.empty()) << on.error.message();
  EXPECT_EQ(on.globals->Get("x")->int_value(), 610);
}

TEST(Eval, LimitsEndInErrors) {
  // Both switches are needed so that the programs get as far as the limits under test.
  Dialect d;
  d.recursion = true;
  d.while_loops = true;
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"def f(n):\n  return f(n + 1)\nf(0)\n", "call stack depth exceeded"},
      {"def f():\n  while True:\n    pass\nf()\n", "steps"},
  };
  for (const Case& c : cases) {
    auto prog = MustCompile(c.src, d);
    Thread t;
    // The endless recursion must hit the depth limit before it has used a million steps. The while
    // loop adds no call frames, so only the step limit can end it.
    t.max_steps = 1000000;
    auto init = prog->Init(t, {});
    ASSERT_FALSE(init.error.empty()) << c.src;
    EXPECT_NE(init.error.message().find(c.want), std::string::npos) << init.error.message();
  }
}

TEST(Eval, ThreadLocalsAndPrintHook) {
  Thread t("feature.ns");
  EXPECT_EQ(t.name(), "feature.ns");
  t.SetLocal("k", 5);
  // Setting a key again replaces its value. Local returns a pointer to a std::any, null for a key
  // never set, and the cast must name the stored type exactly, or any_cast throws.
  t.SetLocal("k", 7);
  ASSERT_NE(t.Local("k"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*t.Local("k")), 7);
  EXPECT_EQ(t.Local("absent"), nullptr);

  std::string printed;
  // The hook gets the arguments of one print call already joined by spaces and without a line end,
  // so the added bars separate the calls. It is installed before Init because the program prints
  // from its top level.
  t.print = [&](Thread&, std::string_view s) { printed += std::string(s) + "|"; };
  auto prog = MustCompile("print('a', 1)\nprint([2])\n");
  auto init = prog->Init(t, {});
  ASSERT_TRUE(init.error.empty()) << init.error.message();
  EXPECT_EQ(printed, "a 1|[2]|");
}

TEST(Eval, ClosuresShareCells) {
  // Each c() changes the same list n, which outlives the call to counter(), hence 1, 2, 3. The
  // lambdas capture the variable i and not its value at the time: after the loop i is 2, so each
  // of them returns 10 + 2.
  auto p = MustCompile(
      "def counter():\n"
      "  n = [0]\n"
      "  def inc():\n"
      "    n[0] += 1\n"
      "    return n[0]\n"
      "  return inc\n"
      "def run():\n"
      "  c = counter()\n"
      "  return [c(), c(), c()]\n"
      "x = run()\n"
      "adders = [lambda y: y + i for i in range(3)]\n"
      "z = [f(10) for f in adders]\n");
  Thread t;
  auto init = p->Init(t, {});
  ASSERT_TRUE(init.error.empty()) << init.error.message();
  EXPECT_EQ(init.globals->Get("x")->Repr(), "[1, 2, 3]");
  EXPECT_EQ(init.globals->Get("z")->Repr(), "[12, 12, 12]");
}

}  // namespace
}  // namespace fenra::starlark
