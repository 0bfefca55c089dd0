// The bytecode verifier: an abstract run of a function's code that tracks
// only the depth of the value stack and of the iterator stack.
//
// Every instruction's effect comes from the opcode table (bytecode.h), the
// same table the compiler applies when it emits, so the two cannot drift
// apart silently: a compiler change that miscounts shows up here as a
// rejected function. The machine trusts verified code: it neither checks the
// stack bounds nor the operands on its hot path.
#include <deque>

#include "starlark/compile/bytecode.h"

namespace fenra::starlark::compile {

namespace {

struct Depth {
  int stack = -1;  // -1: not reached yet
  int iters = 0;
};

class Verifier {
 public:
  explicit Verifier(const FuncCode& fc) : fc_(fc), prog_(*fc.program) {}

  Status Run() {
    const size_t n = fc_.code.size();
    if (n == 0) return Fail(0, "empty code");
    // Instruction boundaries, so that no jump lands in an extra word.
    start_.assign(n, false);
    for (size_t pc = 0; pc < n; pc += InstrWords(OpOf(fc_.code[pc]))) {
      if (OpOf(fc_.code[pc]) >= OP_COUNT) return Fail(pc, "unknown opcode");
      start_[pc] = true;
    }
    at_.assign(n, Depth{});
    if (Status s = Reach(0, 0, 0, 0); !s.ok()) return s;
    while (!work_.empty()) {
      size_t pc = work_.front();
      work_.pop_front();
      if (Status s = Step(pc); !s.ok()) return s;
    }
    return Status();
  }

 private:
  Status Step(size_t pc) {
    const uint32_t word = fc_.code[pc];
    const Opcode op = OpOf(word);
    const uint32_t arg = ArgOf(word);
    const Depth d = at_[pc];
    const size_t next = pc + InstrWords(op);
    if (next > fc_.code.size()) return Fail(pc, "instruction cut off by the end of the code");
    if (Status s = CheckOperand(pc, op, arg); !s.ok()) return s;

    const int pops = Pops(op, arg);
    if (pops > d.stack) return Fail(pc, "stack underflow");
    const int after = d.stack - pops + Pushes(op, arg);
    if (after > fc_.max_stack) return Fail(pc, "stack overflow of max_stack");

    int iters = d.iters;
    if (op == OP_ITERPUSH && ++iters > fc_.max_iters) return Fail(pc, "iterator stack overflow");
    if ((op == OP_ITERPOP || op == OP_ITERJMP) && iters == 0) {
      return Fail(pc, "iterator stack underflow");
    }
    if (op == OP_ITERPOP) --iters;

    if (op == OP_RETURN) return Status();
    if (IsJump(op)) {
      const int taken = d.stack + JumpDelta(op);
      const int taken_iters = op == OP_ITERJMP ? iters - 1 : iters;
      if (Status s = Reach(pc, arg, taken, taken_iters); !s.ok()) return s;
      if (op == OP_JMP) return Status();
    }
    if (next == fc_.code.size()) return Fail(pc, "control falls off the end of the code");
    return Reach(pc, next, after, iters);
  }

  // Records that `to` is reached from `from` with the given depths.
  Status Reach(size_t from, size_t to, int stack, int iters) {
    if (to >= fc_.code.size() || !start_[to]) return Fail(from, "jump outside the code");
    Depth& d = at_[to];
    if (d.stack < 0) {
      d = Depth{stack, iters};
      work_.push_back(to);
      return Status();
    }
    if (d.stack != stack || d.iters != iters) {
      return Fail(from, "reaches " + std::to_string(to) + " with stack depth " +
                            std::to_string(stack) + " (iterators " + std::to_string(iters) +
                            "), where another path has " + std::to_string(d.stack) + " (" +
                            std::to_string(d.iters) + ")");
    }
    return Status();
  }

  Status CheckOperand(size_t pc, Opcode op, uint32_t arg) {
    auto below = [&](size_t limit, const char* what) -> Status {
      if (arg < limit) return Status();
      return Fail(pc, std::string("operand names no ") + what);
    };
    switch (op) {
      case OP_CONST:
      case OP_LOAD:
        return below(prog_.constants.size(), "constant");
      case OP_LOCAL:
      case OP_SETLOCAL:
      case OP_CELL:
      case OP_SETCELL:
        return below(static_cast<size_t>(fc_.num_locals), "local");
      case OP_FREE:
      case OP_FREECELL:
        return below(static_cast<size_t>(fc_.num_freevars), "free variable");
      case OP_GLOBAL:
      case OP_SETGLOBAL:
        return below(prog_.global_names.size(), "global");
      case OP_PREDECLARED:
        return below(prog_.predeclared_names.size(), "predeclared name");
      case OP_ATTR:
      case OP_SETFIELD:
        return below(prog_.names.size(), "attribute name");
      case OP_MAKEFUNC:
        return below(prog_.funcs.size(), "function");
      case OP_MAKEDICTK: {
        // The keys: arg constants from the extra word on, distinct strings.
        const uint32_t first = fc_.code[pc + 1];
        if (arg == 0 || first > prog_.constants.size() || arg > prog_.constants.size() - first) {
          return Fail(pc, "operand names no keys");
        }
        for (uint32_t i = first; i < first + arg; ++i) {
          if (!prog_.constants[i].is_string()) return Fail(pc, "a dict key is not a string");
          for (uint32_t j = first; j < i; ++j) {
            if (StrView(prog_.constants[j]) == StrView(prog_.constants[i])) {
              return Fail(pc, "two dict keys are equal");
            }
          }
        }
        return Status();
      }
      case OP_CALL:
      case OP_CALLMETHOD: {
        const CallOperand c = CallOperand::Unpack(arg);
        if (c.Pack() != arg) return Fail(pc, "malformed call operand");
        const uint32_t extra = fc_.code[pc + 1];
        const CallExtra ex =
            op == OP_CALLMETHOD ? CallExtra::UnpackMethod(extra) : CallExtra{extra, 0};
        if (op == OP_CALLMETHOD && ex.name >= prog_.names.size()) {
          return Fail(pc, "operand names no method");
        }
        if (ex.kwidx > prog_.kwname_lists.size()) return Fail(pc, "operand names no keywords");
        const size_t nkw = ex.kwidx == 0 ? 0 : prog_.kwname_lists[ex.kwidx - 1].size();
        if (nkw != c.nkw) return Fail(pc, "keyword names do not match the keyword count");
        return Status();
      }
      default:
        return Status();
    }
  }

  Status Fail(size_t pc, const std::string& what) {
    return Error("bytecode of " + fc_.name + " is invalid at " + std::to_string(pc) + ": " + what);
  }

  const FuncCode& fc_;
  const CompiledProgram& prog_;
  std::vector<bool> start_;
  std::vector<Depth> at_;
  std::deque<size_t> work_;
};

}  // namespace

Status Verify(const FuncCode& fc) { return Verifier(fc).Run(); }

Status VerifyProgram(const CompiledProgram& prog) {
  for (const auto& fc : prog.funcs) {
    if (Status s = Verify(*fc); !s.ok()) return s;
  }
  return Status();
}

}  // namespace fenra::starlark::compile
