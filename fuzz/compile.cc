// Parses, resolves and compiles arbitrary text. The first byte picks the
// dialect options, so every option's grammar is reached.
#include "fuzz/fuzz.h"
#include "runtime/runtime.h"
#include "starlark/starlark.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sl = fenra::starlark;
  fenra::runtime::Init();
  if (size == 0) return 0;
  sl::Dialect d;
  d.set = data[0] & 1;
  d.while_loops = data[0] & 2;
  d.recursion = data[0] & 4;
  d.global_reassign = data[0] & 8;
  d.toplevel_control = data[0] & 16;
  std::string_view src = fenra::fuzz::Text(data + 1, size - 1);
  // Names starting with "p" stand for the host's predeclared names.
  auto predeclared = [](std::string_view name) { return !name.empty() && name[0] == 'p'; };
  auto program = sl::Program::Compile("fuzz.star", src, predeclared, d);
  if (program.ok()) {
    (void)(*program)->TopLevel();
  } else {
    fenra::fuzz::Check(!program.error().message().empty());
  }
  return 0;
}
