// The evaluator's per-thread state and entry points.
#pragma once

#include <vector>

#include "starlark/starlark.h"

namespace fenra::starlark {

// A frame of the Starlark call stack, kept for backtraces and recursion checks.
struct ActiveFrame {
  const void* code = nullptr;  // the function's compiled code, or null for a builtin
  const Builtin* builtin = nullptr;
  uint32_t pc = 0;             // current instruction, for the position
};

struct Thread::State {
  std::vector<ActiveFrame> frames;
  uint64_t steps = 0;
};

}  // namespace fenra::starlark
