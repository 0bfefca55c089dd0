// Compiled form of a program: instruction set, function code, program.
//
// Instructions are 32-bit words: an 8-bit opcode and a 24-bit operand. A few
// instructions carry one extra word (noted below). The machine is a stack
// machine with locals in frame slots and iterators on a separate stack.
//
// The opcode list below is the one place that states what each instruction
// does to the value stack: X(name, pops, pushes), where V marks a count that
// depends on the operand (see Pops and Pushes). The compiler derives its stack
// depth from it when it emits, and the verifier (verify.h) recomputes the
// depth of finished code from it. A jump's figures are those of the path that
// falls through; JumpDelta gives the taken path.
#pragma once

#include <array>
#include <iterator>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "starlark/starlark.h"
#include "starlark/syntax/ast.h"

namespace fenra::starlark::compile {

#define FENRA_OPCODES(X)                                                        \
  X(NOP, 0, 0)                                                                        \
  X(CONST, 0, 1)       /* push constants[k] */                                        \
  X(NONE, 0, 1)        /* push None */                                                \
  X(TRUE, 0, 1)        /* push True */                                                \
  X(FALSE, 0, 1)       /* push False */                                               \
  X(SMALLINT, 0, 1)    /* push the operand as a signed 24-bit int */                  \
  X(POP, 1, 0)                                                                        \
  X(DUP, 1, 2)                                                                        \
  X(DUP2, 2, 4)        /* a b -> a b a b */                                           \
  X(SWAP, 2, 2)        /* a b -> b a */                                               \
  X(ROT3, 3, 3)        /* a b c -> c a b */                                           \
  X(LOCAL, 0, 1)       /* push locals[i] (fails when unbound) */                      \
  X(SETLOCAL, 1, 0)    /* locals[i] = pop */                                          \
  X(CELL, 0, 1)        /* push the content of the cell in locals[i] */                \
  X(SETCELL, 1, 0)     /* cell in locals[i] = pop */                                  \
  X(FREE, 0, 1)        /* push the content of freevars[i] */                          \
  X(FREECELL, 0, 1)    /* push the cell freevars[i] itself (for closures) */          \
  X(GLOBAL, 0, 1)      /* push globals[i] */                                          \
  X(SETGLOBAL, 1, 0)   /* globals[i] = pop */                                         \
  X(PREDECLARED, 0, 1) /* push predeclared[i] */                                      \
  X(UNIVERSAL, 0, 1)   /* push the universal value i */                               \
  X(ADD, 2, 1)                                                                        \
  X(SUB, 2, 1)                                                                        \
  X(MUL, 2, 1)                                                                        \
  X(DIV, 2, 1)                                                                        \
  X(FLOORDIV, 2, 1)                                                                   \
  X(MOD, 2, 1)                                                                        \
  X(BITAND, 2, 1)                                                                     \
  X(BITOR, 2, 1)                                                                      \
  X(BITXOR, 2, 1)                                                                     \
  X(SHL, 2, 1)                                                                        \
  X(SHR, 2, 1)                                                                        \
  X(INPLACE_ADD, 2, 1) /* x += y: lists extend in place */                            \
  X(EQ, 2, 1)                                                                         \
  X(NE, 2, 1)                                                                         \
  X(LT, 2, 1)                                                                         \
  X(LE, 2, 1)                                                                         \
  X(GT, 2, 1)                                                                         \
  X(GE, 2, 1)                                                                         \
  X(IN, 2, 1)                                                                         \
  X(NOTIN, 2, 1)                                                                      \
  X(UPLUS, 1, 1)                                                                      \
  X(UMINUS, 1, 1)                                                                     \
  X(INVERT, 1, 1)                                                                     \
  X(NOT, 1, 1)                                                                        \
  X(JMP, 0, 0)         /* pc = operand */                                             \
  X(JMPF, 1, 0)        /* pop; jump when false */                                     \
  X(JMPT, 1, 0)        /* pop; jump when true */                                      \
  X(JMPF_OR_POP, 1, 0) /* and: jump keeping x when false, else pop */                 \
  X(JMPT_OR_POP, 1, 0) /* or: jump keeping x when true, else pop */                   \
  X(ITERPUSH, 1, 0)    /* pop an iterable, push its iterator */                       \
  X(ITERJMP, 0, 1)     /* push the next element, or pop the iterator and jump */      \
  X(ITERPOP, 0, 0)     /* pop the iterator (on break) */                              \
  X(MAKELIST, V, 1)    /* pop n values, push a list */                                \
  X(MAKETUPLE, V, 1)   /* pop n values, push a tuple */                               \
  X(MAKEDICT, 0, 1)    /* push an empty dict */                                       \
  X(SETDICTUNIQ, 3, 1) /* d k v -> d; fails on a duplicate key */                     \
  X(MAKEDICTK, V, 1)   /* pop n values, push a dict of them under n distinct string   \
                          keys; extra word: index of the first of n constants, the  \
                          keys in order */                                          \
  X(SETDICT, 3, 1)     /* d k v -> d (comprehensions) */                              \
  X(APPEND, 2, 1)      /* l v -> l */                                                 \
  X(INDEX, 2, 1)       /* x k -> x[k] */                                              \
  X(SETINDEX, 3, 0)    /* v x k -> ; x[k] = v */                                      \
  X(SLICE, 4, 1)       /* x lo hi step -> x[lo:hi:step] */                            \
  X(ATTR, 1, 1)        /* x -> x.names[i] */                                          \
  X(SETFIELD, 2, 0)    /* v x -> ; x.names[i] = v */                                  \
  X(UNPACK, 1, V)      /* x -> x[n-1] ... x[0] (x[0] on top) */                       \
  X(LEN, 1, 1)         /* x -> len(x): a call of the universal len with one value */  \
  X(CALL, V, 1)        /* f args... -> f(args...); operand: CallOperand;              \
                          extra word: CallExtra::kwidx */                           \
  X(CALLMETHOD, V, 1)  /* like CALL with the receiver in place of f;                \
                          extra word: CallExtra::PackMethod() */                    \
  X(MAKEFUNC, 2, 1)    /* defaults-tuple cells-tuple -> function of funcs[i] */       \
  X(LOAD, 0, 0)        /* fails: this interpreter has no module loader */             \
  X(RETURN, 1, 0)      /* return pop */

enum Opcode : uint8_t {
#define FENRA_OP_ENUM(name, pops, pushes) OP_##name,
  FENRA_OPCODES(FENRA_OP_ENUM)
#undef FENRA_OP_ENUM
      OP_COUNT
};

const char* OpcodeName(Opcode op);

inline uint32_t Encode(Opcode op, uint32_t arg = 0) { return op | (arg << 8); }
inline Opcode OpOf(uint32_t w) { return static_cast<Opcode>(w & 0xFF); }
inline uint32_t ArgOf(uint32_t w) { return w >> 8; }
inline constexpr uint32_t kMaxOperand = (1u << 24) - 1;

// The operand of CALL and CALLMETHOD: how the arguments above the callee (or
// receiver) are laid out on the stack, in this order: npos positional values,
// nkw keyword values, then the *args value and the **kwargs value when present.
struct CallOperand {
  uint32_t npos = 0;  // at most 255
  uint32_t nkw = 0;   // at most 255
  bool star = false;
  bool starstar = false;

  static constexpr uint32_t kMaxCount = 0xFF;
  constexpr uint32_t Pack() const {
    return npos | nkw << 8 | uint32_t{star} << 16 | uint32_t{starstar} << 17;
  }
  static constexpr CallOperand Unpack(uint32_t a) {
    return CallOperand{a & 0xFF, (a >> 8) & 0xFF, ((a >> 16) & 1) != 0, ((a >> 17) & 1) != 0};
  }
  // Whether a packed operand passes positional values only (no keyword
  // values, no *args or **kwargs): then the operand is the count itself.
  static constexpr bool PositionalOnly(uint32_t a) { return (a & ~kMaxCount) == 0; }
  // The stack values above the callee that the call consumes.
  constexpr int Consumed() const {
    return static_cast<int>(npos + nkw) + (star ? 1 : 0) + (starstar ? 1 : 0);
  }
};

// The extra word of CALL is the call site's keyword-name list index (0 for
// none, else index + 1); that of CALLMETHOD adds the method name's index.
struct CallExtra {
  uint32_t kwidx = 0;
  uint32_t name = 0;  // CALLMETHOD only

  static constexpr uint32_t kMaxIndex = 0xFFFF;
  constexpr uint32_t PackMethod() const { return kwidx | name << 16; }
  static constexpr CallExtra UnpackMethod(uint32_t w) { return CallExtra{w & 0xFFFF, w >> 16}; }
};

inline constexpr int kVariable = -1;
#define FENRA_OP_POPS(name, pops, pushes) pops,
#define FENRA_OP_PUSHES(name, pushes_unused, pushes) pushes,
namespace optable {
inline constexpr int V = kVariable;
inline constexpr int kOpPops[] = {FENRA_OPCODES(FENRA_OP_POPS)};
inline constexpr int kOpPushes[] = {FENRA_OPCODES(FENRA_OP_PUSHES)};
}  // namespace optable
#undef FENRA_OP_POPS
#undef FENRA_OP_PUSHES
static_assert(CallOperand::PositionalOnly(CallOperand{3, 0}.Pack()) &&
              !CallOperand::PositionalOnly(CallOperand{3, 1}.Pack()) &&
              !CallOperand::PositionalOnly(CallOperand{0, 0, true}.Pack()) &&
              !CallOperand::PositionalOnly(CallOperand{0, 0, false, true}.Pack()) &&
              CallOperand::Unpack(CallOperand{3, 0}.Pack()).npos == 3);
static_assert(std::size(optable::kOpPops) == OP_COUNT && std::size(optable::kOpPushes) == OP_COUNT);

// The values an instruction takes off the stack.
constexpr int Pops(Opcode op, uint32_t arg) {
  switch (op) {
    case OP_MAKELIST:
    case OP_MAKETUPLE:
    case OP_MAKEDICTK:
      return static_cast<int>(arg);
    case OP_CALL:
    case OP_CALLMETHOD:
      return 1 + CallOperand::Unpack(arg).Consumed();  // the callee or receiver too
    default:
      return optable::kOpPops[op];
  }
}

// The values an instruction leaves on the stack (on the path that falls through).
constexpr int Pushes(Opcode op, uint32_t arg) {
  return op == OP_UNPACK ? static_cast<int>(arg) : optable::kOpPushes[op];
}

// The net effect on the stack depth of the path that falls through.
constexpr int StackDelta(Opcode op, uint32_t arg) { return Pushes(op, arg) - Pops(op, arg); }

// The net effect on the stack depth when a jump is taken: the and/or jumps
// keep their operand, and ITERJMP pushes nothing when the loop ends.
constexpr int JumpDelta(Opcode op) {
  switch (op) {
    case OP_JMPF_OR_POP:
    case OP_JMPT_OR_POP:
    case OP_ITERJMP:
      return 0;
    default:
      return StackDelta(op, 0);
  }
}

// Whether the operand of op is a code address.
constexpr bool IsJump(Opcode op) {
  return op == OP_JMP || op == OP_JMPF || op == OP_JMPT || op == OP_JMPF_OR_POP ||
         op == OP_JMPT_OR_POP || op == OP_ITERJMP;
}

// The code words an instruction occupies, its extra word included.
constexpr int InstrWords(Opcode op) {
  return op == OP_CALL || op == OP_CALLMETHOD || op == OP_MAKEDICTK ? 2 : 1;
}

// The code of one function (or of the module's top level).
struct FuncCode {
  std::string name;
  syntax::Pos pos;
  std::vector<uint32_t> code;
  std::vector<syntax::Pos> positions;  // one per code word
  std::vector<std::string> local_names;
  std::vector<const String*> param_names;  // interned, first num_params + varargs/kwargs
  std::vector<int> cell_slots;             // locals that hold cells, made on entry
  std::vector<int> param_default;          // per named parameter: index in defaults, or -1
  int num_locals = 0;
  int num_params = 0;  // named parameters, keyword-only included
  int num_kwonly = 0;
  bool has_varargs = false;
  bool has_kwargs = false;
  int num_freevars = 0;
  int max_stack = 0;
  int max_iters = 0;
  const CompiledProgram* program = nullptr;
};

}  // namespace fenra::starlark::compile

namespace fenra::starlark {

namespace internal {
struct MethodDef;
}

// The receiver kinds whose built-in methods are resolved at compile time, one
// column each of CompiledProgram::methods.
inline constexpr ObjKind kMethodKinds[] = {ObjKind::String, ObjKind::Bytes, ObjKind::List,
                                           ObjKind::Dict, ObjKind::Set};
inline constexpr size_t kMethodColumns = std::size(kMethodKinds);

// The column of CompiledProgram::methods for a receiver kind, or -1.
constexpr int MethodColumn(ObjKind k) {
  for (size_t i = 0; i < kMethodColumns; ++i)
    if (kMethodKinds[i] == k) return static_cast<int>(i);
  return -1;
}
static_assert(MethodColumn(ObjKind::String) == 0 && MethodColumn(ObjKind::Set) == 4 &&
              MethodColumn(ObjKind::Tuple) == -1);

// The immutable result of compiling one file.
struct CompiledProgram {
  std::string filename;
  bool has_load = false;
  Dialect dialect;
  std::vector<TopLevelStmt> toplevel_stmts;
  std::vector<std::string> global_names;
  std::vector<std::string> predeclared_names;
  std::vector<Value> constants;                          // frozen, in `heap`
  std::vector<const String*> names;                      // attribute names (interned)
  // For each name, the built-in method of that name per receiver kind
  // (string, bytes, list, dict, set), found once at compile time.
  std::vector<std::array<const internal::MethodDef*, kMethodColumns>> methods;
  std::vector<std::vector<const String*>> kwname_lists;  // per call site
  std::vector<std::unique_ptr<compile::FuncCode>> funcs; // funcs[0] is the top level
  std::unique_ptr<Heap> heap;                            // owns the constants
};

namespace compile {
// Compiles a resolved file into a program. In checked builds (FENRA_DCHECK)
// every function is verified before the program is returned.
Result<std::unique_ptr<CompiledProgram>> CompileFile(const syntax::File& file, const Dialect& d);

// Recomputes the value-stack and iterator-stack depth at every reachable
// instruction of fc from the opcode table and rejects code that would
// underflow either stack, exceed max_stack or max_iters, reach one address
// with two different depths, jump outside the code or into an instruction's
// extra word, fall off the end, or name a constant, slot, global, name or
// function that does not exist. The error names the function and the address.
Status Verify(const FuncCode& fc);
// Verifies every function of the program.
Status VerifyProgram(const CompiledProgram& prog);

// The constant string keys fc reads from its parameter `param` when that is
// all it does with it (see starlark::ConstantKeysRead), sorted; null otherwise.
std::optional<std::vector<std::string>> ConstantKeysRead(const FuncCode& fc,
                                                         std::string_view param);

// A readable listing of fc: one line per instruction with its address, opcode,
// operand and what the operand names (a local, a constant's repr, a target).
std::string Disassemble(const FuncCode& fc);
// The listings of all functions of the program, the top level first.
std::string Disassemble(const CompiledProgram& prog);
}  // namespace compile

}  // namespace fenra::starlark
