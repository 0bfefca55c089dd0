// NewStruct: records built from C++ behave like those of the struct builtin,
// and builtins among their fields serve as methods.
#include <gtest/gtest.h>

#include "modules/modules.h"
#include "starlark/starlark.h"

namespace fenra::modules {
namespace {

namespace sl = fenra::starlark;

// A method for the record: returns the text bound to it, plus its argument.
sl::Result<sl::Value> Greet(sl::Thread& t, const sl::Builtin& self, sl::Args args) {
  std::string_view who;
  // The name given here prefixes the error text, so a call with a wrong argument reads "greet: for
  // parameter who: ...", which BuiltinFieldsAreMethods matches.
  if (sl::Status s = sl::UnpackArgs("greet", args, {{"who", &who}}); !s.ok()) return s.error();
  // data() holds the pointer given when the builtin was made. It is read as a NUL-terminated
  // string, so a caller has to bind one that outlives the record.
  return sl::MakeString(
      t, std::string(static_cast<const char*>(self.data())) + ", " + std::string(who));
}

// Runs body (statements, one per line) as a function with `rec` predeclared
// and returns the error text, empty on success.
std::string RunScript(sl::Thread& t, std::string_view body, sl::Value rec) {
  InstallUniverse();
  std::string src = "def check():\n";
  for (size_t start = 0; start < body.size();) {
    size_t end = body.find('\n', start);
    // On a last line without a newline, end is npos and the huge count is cut by substr to what
    // remains. The next step then sets start to the body's size, which ends the loop.
    src += "  " + std::string(body.substr(start, end - start)) + "\n";
    start = end == std::string_view::npos ? body.size() : end + 1;
  }
  src += "check()\n";
  auto prog = sl::Program::Compile("test.star", src, [](std::string_view n) { return n == "rec"; });
  // Compile errors come back the same way as runtime errors, so comparing the result with ""
  // catches both.
  if (!prog.ok()) return prog.error().message();
  auto init = prog.value()->Init(t, {{"rec", rec}});
  return init.error.empty() ? "" : init.error.message();
}

TEST(NewStruct, FieldsSortedAndLastRepeatWins) {
  sl::Thread t;
  sl::Value s = NewStruct(
      t.heap(),
      {{"b", sl::Value::Int(1)}, {"a", sl::MakeString(t, "x")}, {"b", sl::Value::Int(2)}});
  EXPECT_EQ(s.TypeName(), "struct");
  EXPECT_EQ(s.Repr(), "struct(a = \"x\", b = 2)");
  auto b = sl::GetAttr(t, s, "b");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->int_value(), 2);
  auto missing = sl::GetAttr(t, s, "c");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("struct has no .c field"), std::string::npos);
}

TEST(NewStruct, EqualsTheScriptBuiltinsRecords) {
  sl::Thread t;
  sl::Value s = NewStruct(t.heap(), {{"n", sl::Value::Int(1)}, {"s", sl::MakeString(t, "v")}});
  // The lookup in the second script line needs an equal hash as well as equality, and the fields
  // are written in another order than the sorted one.
  EXPECT_EQ(RunScript(t,
                      "if rec != struct(s = \"v\", n = 1): fail('not equal')\n"
                      "if {struct(n = 1, s = \"v\"): 1}.get(rec) != 1: fail('hash differs')\n"
                      "if type(rec) != 'struct' or dir(rec) != ['n', 's']: fail('shape')\n",
                      s),
            "");
}

TEST(NewStruct, BuiltinFieldsAreMethods) {
  sl::Thread t;
  // Static storage keeps the text alive for as long as the builtin may read its pointer.
  static const char kGreeting[] = "hello";
  sl::Value greet = t.heap().New<sl::Builtin>("greet", Greet, kGreeting);
  sl::Value s = NewStruct(t.heap(), {{"greet", greet}, {"len", sl::Value::Int(3)}});
  EXPECT_EQ(RunScript(t,
                      "if rec.greet('you') != 'hello, you': fail(rec.greet('you'))\n"
                      "if rec.len != 3: fail('len')\n",
                      s),
            "");
  EXPECT_NE(
      RunScript(t, "rec.greet(1)\n", s).find("greet: for parameter who: got int, want string"),
      std::string::npos);
}

TEST(NewStruct, NamesAreCopied) {
  sl::Thread t;
  std::string name = "field";
  sl::Value s = NewStruct(t.heap(), {{name, sl::Value::Bool(true)}});
  // Both texts have five letters, so a record that merely viewed this buffer would now show
  // "other" as its field name.
  name = "other";
  EXPECT_EQ(s.Repr(), "struct(field = True)");
  EXPECT_EQ(RunScript(t, "if not rec.field: fail('field')\n", s), "");
}

TEST(NewStruct, FreezingReachesTheFields) {
  sl::Thread t;
  auto* list = t.heap().New<sl::List>(t.heap());
  sl::Value s = NewStruct(t.heap(), {{"items", list}});
  // Freezing the record has to pass through to the list, which the script then fails to change.
  sl::Freeze(s);
  EXPECT_TRUE(list->frozen());
  EXPECT_NE(RunScript(t, "rec.items.append(1)\n", s).find("frozen"), std::string::npos);
}

}  // namespace
}  // namespace fenra::modules
