// What a function does with one of its parameters, read from its code: the
// constant keys it subscripts it with, when that is all it does.
#include <algorithm>

#include "starlark/compile/bytecode.h"
#include "starlark/eval/vm.h"

namespace fenra::starlark {

namespace compile {

std::optional<std::vector<std::string>> ConstantKeysRead(const FuncCode& fc,
                                                         std::string_view param) {
  int slot = -1;
  for (int i = 0; i < fc.num_params && i < static_cast<int>(fc.param_names.size()); ++i) {
    if (fc.param_names[i]->view() == param) slot = i;
  }
  if (slot < 0 || fc.program == nullptr) return std::nullopt;
  // A nested function that uses the parameter holds it in a cell.
  if (std::find(fc.cell_slots.begin(), fc.cell_slots.end(), slot) != fc.cell_slots.end()) {
    return std::nullopt;
  }
  const std::vector<uint32_t>& code = fc.code;
  const size_t n = code.size();
  // Where jumps land: the subscript must be one piece of straight code.
  std::vector<bool> target(n + 1, false);
  for (size_t pc = 0; pc < n; pc += InstrWords(OpOf(code[pc]))) {
    if (IsJump(OpOf(code[pc])) && ArgOf(code[pc]) <= n) target[ArgOf(code[pc])] = true;
  }
  std::vector<std::string> keys;
  const auto local = static_cast<uint32_t>(slot);
  for (size_t pc = 0; pc < n;) {
    const Opcode op = OpOf(code[pc]);
    const uint32_t arg = ArgOf(code[pc]);
    if (arg == local && (op == OP_SETLOCAL || op == OP_CELL || op == OP_SETCELL)) {
      return std::nullopt;
    }
    if (op == OP_LOCAL && arg == local) {
      // LOCAL param; CONST "key"; INDEX, and nothing jumping in between.
      if (pc + 2 >= n || OpOf(code[pc + 1]) != OP_CONST || OpOf(code[pc + 2]) != OP_INDEX ||
          target[pc + 1] || target[pc + 2]) {
        return std::nullopt;
      }
      const uint32_t k = ArgOf(code[pc + 1]);
      if (k >= fc.program->constants.size() || !fc.program->constants[k].is_string()) {
        return std::nullopt;
      }
      keys.emplace_back(StrView(fc.program->constants[k]));
      pc += 3;
      continue;
    }
    pc += InstrWords(op);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace compile

std::optional<std::vector<std::string>> ConstantKeysRead(Value fn, std::string_view param) {
  const auto* f = fn.as<Function>();
  if (f == nullptr || f->code == nullptr) return std::nullopt;
  return compile::ConstantKeysRead(*f->code, param);
}

}  // namespace fenra::starlark
