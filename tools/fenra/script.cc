// `fenra script`: runs a Starlark file, optionally with the test helpers.
#include <re2/re2.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "modules/modules.h"
#include "starlark/starlark.h"
#include "tools/fenra/commands.h"

namespace fenra::cli {

namespace sl = fenra::starlark;

// Returns false, leaving *out untouched, when the file cannot be opened. An empty file is a
// success: the stream insertion then sets a fail bit on ss, but ss.str() is still the empty
// string.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

namespace {

// State of the test helpers: how many assertions failed.
struct TestState {
  int failures = 0;
};

// Recovers the counter that Script attached to the builtin as its data pointer. Valid only for
// builtins created with &state; freeze is created without it and must not call this.
TestState* StateOf(const sl::Builtin& b) {
  return static_cast<TestState*>(const_cast<void*>(b.data()));
}

// Records a failed assertion without raising an error, so the script runs on and one run can
// report several failures. Script turns the count into the exit status at the end.
void Report(sl::Thread& t, const sl::Builtin& b, const std::string& reason) {
  StateOf(b)->failures++;
  std::fprintf(stderr, "%s: assertion failed: %s\n", sl::CallerPosition(t).c_str(),
               reason.c_str());
}

sl::Result<sl::Value> AssertEq(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
  sl::Value x, y;
  if (auto s = sl::UnpackPositional("assert.eq", args, 2, {{"x", &x}, {"y", &y}}); !s.ok())
    return s.error();
  // A comparison that itself fails is returned as an evaluation error, unlike an unequal pair,
  // which is only reported and counted.
  auto eq = sl::Equal(t, x, y);
  if (!eq.ok()) return eq.error();
  if (!eq.value()) Report(t, b, x.Repr() + " != " + y.Repr());
  return sl::Value();
}

sl::Result<sl::Value> AssertNe(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
  sl::Value x, y;
  if (auto s = sl::UnpackPositional("assert.ne", args, 2, {{"x", &x}, {"y", &y}}); !s.ok())
    return s.error();
  auto eq = sl::Equal(t, x, y);
  if (!eq.ok()) return eq.error();
  if (eq.value()) Report(t, b, x.Repr() + " == " + y.Repr());
  return sl::Value();
}

sl::Result<sl::Value> AssertTrue(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
  sl::Value cond, msg = sl::Value();
  // One argument is required; the question mark makes msg optional, and it stays None when
  // omitted, which selects the default text below.
  if (auto s = sl::UnpackPositional("assert.true", args, 1, {{"cond", &cond}, {"msg?", &msg}});
      !s.ok())
    return s.error();
  if (!cond.Truth()) Report(t, b, msg.is_none() ? "condition is false: " + cond.Repr() : msg.Str());
  return sl::Value();
}

sl::Result<sl::Value> AssertLt(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
  sl::Value x, y;
  if (auto s = sl::UnpackPositional("assert.lt", args, 2, {{"x", &x}, {"y", &y}}); !s.ok())
    return s.error();
  auto lt = sl::Compare(t, sl::CompareOp::Lt, x, y);
  if (!lt.ok()) return lt.error();
  if (!lt.value()) Report(t, b, x.Repr() + " is not less than " + y.Repr());
  return sl::Value();
}

sl::Result<sl::Value> AssertContains(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
  sl::Value c, x;
  if (auto s = sl::UnpackPositional("assert.contains", args, 2, {{"container", &c}, {"x", &x}});
      !s.ok())
    return s.error();
  // The operands are swapped here: the script passes the container first, while In takes the
  // element first.
  auto in = sl::In(t, x, c);
  if (!in.ok()) return in.error();
  bool found = in.value();
  if (!found) Report(t, b, c.Repr() + " does not contain " + x.Repr());
  return sl::Value();
}

// Calls fn with no arguments and expects an error whose message matches pattern. The error is
// consumed here, so the script continues after an expected failure.
sl::Result<sl::Value> AssertFails(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
  sl::Value fn;
  std::string_view pattern;
  if (auto s = sl::UnpackPositional("assert.fails", args, 2, {{"fn", &fn}, {"pattern", &pattern}});
      !s.ok())
    return s.error();
  auto r = sl::Call(t, fn, {});
  if (r.ok()) {
    Report(t, b, "evaluation succeeded unexpectedly (want error matching " +
                     std::string(pattern) + ")");
    return sl::Value();
  }
  // The pattern is a view with no promised terminator, so its length is passed along. RE2 reports
  // a bad pattern through ok() rather than by throwing; that becomes an evaluation error, not a
  // counted failure.
  RE2 re{re2::StringPiece(pattern.data(), pattern.size())};
  if (!re.ok()) return sl::Error("assert.fails: invalid pattern: " + re.error());
  const std::string& msg = r.error().message();
  // The match is unanchored: the pattern "zero" accepts a message such as "division by zero". A
  // script that needs the whole message must write its own anchors.
  if (!RE2::PartialMatch(msg, re)) {
    Report(t, b, "regular expression (" + std::string(pattern) + ") did not match error (" +
                     msg + ")");
  }
  return sl::Value();
}

sl::Result<sl::Value> AssertFail(sl::Thread& t, const sl::Builtin& b, sl::Args args) {
  sl::Value msg;
  if (auto s = sl::UnpackPositional("assert.fail", args, 1, {{"msg", &msg}}); !s.ok())
    return s.error();
  Report(t, b, msg.Str());
  return sl::Value();
}

// Returns the same value it froze, so a script can freeze in the middle of an expression.
sl::Result<sl::Value> FreezeBuiltin(sl::Thread&, const sl::Builtin&, sl::Args args) {
  sl::Value x;
  if (auto s = sl::UnpackPositional("freeze", args, 1, {{"x", &x}}); !s.ok()) return s.error();
  sl::Freeze(x);
  return x;
}

}  // namespace

// Exit status is 2 for a bad command line, 1 for an unreadable file, a compile or evaluation error
// or any failed assertion, and 0 otherwise.
int Script(const std::vector<std::string>& args) {
  sl::Dialect dialect;
  bool test = false;
  bool collect_always = false;
  std::string file;
  for (const std::string& a : args) {
    if (a == "--test") {
      test = true;
    } else if (a == "--recursion") {
      dialect.recursion = true;
    } else if (a == "--while") {
      dialect.while_loops = true;
    } else if (a == "--globalreassign") {
      dialect.global_reassign = true;
      dialect.toplevel_control = true;
    } else if (a == "--set") {
      dialect.set = true;
    } else if (a == "--collect-always") {
      collect_always = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "fenra script: unknown flag %s\n", a.c_str());
      return 2;
    } else {
      file = a;
    }
  }
  if (file.empty()) {
    std::fprintf(stderr, "usage: fenra script [--test] [--recursion] [--while] "
                         "[--globalreassign] [--set] [--collect-always] FILE\n");
    return 2;
  }
  std::string src;
  if (!ReadFile(file, &src)) {
    std::fprintf(stderr, "fenra script: cannot read %s\n", file.c_str());
    return 1;
  }

  // Declared before the heap because the assert builtins hold a pointer to it; locals are
  // destroyed in reverse order, so it outlives them.
  TestState state;
  sl::Heap heap;
  sl::Predeclared predeclared;
  if (test) {
    auto* mod = heap.New<sl::Module>("assert");
    struct {
      const char* name;
      sl::BuiltinFn fn;
    } fns[] = {{"eq", AssertEq},       {"ne", AssertNe},       {"true", AssertTrue},
               {"lt", AssertLt},       {"contains", AssertContains},
               {"fails", AssertFails}, {"fail", AssertFail}};
    for (const auto& f : fns) mod->SetMember(f.name, sl::NewBuiltin(heap, f.name, f.fn, &state));
    // Frozen only after the last member is set, so scripts get a module they cannot alter.
    mod->Freeze();
    predeclared.emplace_back("assert", sl::Value(mod));
    predeclared.emplace_back("freeze", sl::Value(sl::NewBuiltin(heap, "freeze", FreezeBuiltin)));
  }
  // Tells the compiler which names Init will supply. It reads the same list that Init receives, so
  // the two cannot disagree; without --test the list is empty and neither assert nor freeze is
  // found in it.
  auto is_predeclared = [&](std::string_view name) {
    for (const auto& [n, v] : predeclared)
      if (n == name) return true;
    return false;
  };
  fenra::modules::InstallUniverse();
  auto prog = sl::Program::Compile(file, src, is_predeclared, dialect);
  if (!prog.ok()) {
    std::fprintf(stderr, "%s\n", prog.error().message().c_str());
    return 1;
  }
  sl::Thread thread(file);
  // --collect-always collects at every loop iteration: slow, and the surest
  // way to find a value the collector cannot see.
  thread.EnableCollection(collect_always ? 0 : sl::Thread::kCollectFirst, collect_always);
  thread.print = [](sl::Thread&, std::string_view text) {
    // Written by length, since the view need not end in a null byte and may contain one.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
  };
  auto init = prog.value()->Init(thread, predeclared);
  // Pushes out buffered script output before an error goes to standard error, so the two appear in
  // order when they share a terminal.
  std::fflush(stdout);
  if (!init.error.empty()) {
    // Null when the error carries no evaluation data; the plain message is then printed in place
    // of a backtrace.
    const sl::EvalErrorData* e = sl::AsEvalError(init.error);
    std::fprintf(stderr, "%s\n", e ? e->Backtrace().c_str() : init.error.message().c_str());
    return 1;
  }
  // Reached only when the script ran to its end, so this is where assertion failures alone decide
  // the status.
  return state.failures > 0 ? 1 : 0;
}

}  // namespace fenra::cli
