// Compiled form of a program: instruction set, function code, program.
//
// Instructions are 32-bit words: an 8-bit opcode and a 24-bit operand. A few
// instructions carry one extra word (noted below). The machine is a stack
// machine with locals in frame slots and iterators on a separate stack.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "starlark/starlark.h"
#include "starlark/syntax/ast.h"

namespace fenra::starlark::compile {

#define FENRA_OPCODES(X)                                                        \
  X(NOP)                                                                        \
  X(CONST)       /* push constants[k] */                                        \
  X(NONE)        /* push None */                                                \
  X(TRUE)        /* push True */                                                \
  X(FALSE)       /* push False */                                               \
  X(SMALLINT)    /* push the operand as a signed 24-bit int */                  \
  X(POP)                                                                        \
  X(DUP)                                                                        \
  X(DUP2)        /* a b -> a b a b */                                           \
  X(SWAP)        /* a b -> b a */                                               \
  X(ROT3)        /* a b c -> c a b */                                           \
  X(LOCAL)       /* push locals[i] (fails when unbound) */                      \
  X(SETLOCAL)    /* locals[i] = pop */                                          \
  X(CELL)        /* push the content of the cell in locals[i] */                \
  X(SETCELL)     /* cell in locals[i] = pop */                                  \
  X(FREE)        /* push the content of freevars[i] */                          \
  X(FREECELL)    /* push the cell freevars[i] itself (for closures) */          \
  X(GLOBAL)      /* push globals[i] */                                          \
  X(SETGLOBAL)   /* globals[i] = pop */                                         \
  X(PREDECLARED) /* push predeclared[i] */                                      \
  X(UNIVERSAL)   /* push the universal value i */                               \
  X(ADD)                                                                        \
  X(SUB)                                                                        \
  X(MUL)                                                                        \
  X(DIV)                                                                        \
  X(FLOORDIV)                                                                   \
  X(MOD)                                                                        \
  X(BITAND)                                                                     \
  X(BITOR)                                                                      \
  X(BITXOR)                                                                     \
  X(SHL)                                                                        \
  X(SHR)                                                                        \
  X(INPLACE_ADD) /* x += y: lists extend in place */                            \
  X(EQ)                                                                         \
  X(NE)                                                                         \
  X(LT)                                                                         \
  X(LE)                                                                         \
  X(GT)                                                                         \
  X(GE)                                                                         \
  X(IN)                                                                         \
  X(NOTIN)                                                                      \
  X(UPLUS)                                                                      \
  X(UMINUS)                                                                     \
  X(INVERT)                                                                     \
  X(NOT)                                                                        \
  X(JMP)         /* pc = operand */                                             \
  X(JMPF)        /* pop; jump when false */                                     \
  X(JMPT)        /* pop; jump when true */                                      \
  X(JMPF_OR_POP) /* and: jump keeping x when false, else pop */                 \
  X(JMPT_OR_POP) /* or: jump keeping x when true, else pop */                   \
  X(ITERPUSH)    /* pop an iterable, push its iterator */                       \
  X(ITERJMP)     /* push the next element, or pop the iterator and jump */      \
  X(ITERPOP)     /* pop the iterator (on break) */                              \
  X(MAKELIST)    /* pop n values, push a list */                                \
  X(MAKETUPLE)   /* pop n values, push a tuple */                               \
  X(MAKEDICT)    /* push an empty dict */                                       \
  X(SETDICTUNIQ) /* d k v -> d; fails on a duplicate key */                     \
  X(SETDICT)     /* d k v -> d (comprehensions) */                              \
  X(APPEND)      /* l v -> l */                                                 \
  X(INDEX)       /* x k -> x[k] */                                              \
  X(SETINDEX)    /* v x k -> ; x[k] = v */                                      \
  X(SLICE)       /* x lo hi step -> x[lo:hi:step] */                            \
  X(ATTR)        /* x -> x.names[i] */                                          \
  X(SETFIELD)    /* v x -> ; x.names[i] = v */                                  \
  X(UNPACK)      /* x -> x[n-1] ... x[0] (x[0] on top) */                       \
  X(CALL)        /* operand: npos | nkw<<8 | star<<16 | starstar<<17;           \
                    extra word: index of the keyword-name list */               \
  X(CALLMETHOD)  /* like CALL with the receiver below the arguments;            \
                    extra word: kwnames index | method name index << 16 */      \
  X(MAKEFUNC)    /* defaults-tuple cells-tuple -> function of funcs[i] */       \
  X(LOAD)        /* fails: this interpreter has no module loader */             \
  X(RETURN)      /* return pop */

enum Opcode : uint8_t {
#define FENRA_OP_ENUM(name) OP_##name,
  FENRA_OPCODES(FENRA_OP_ENUM)
#undef FENRA_OP_ENUM
      OP_COUNT
};

const char* OpcodeName(Opcode op);

inline uint32_t Encode(Opcode op, uint32_t arg = 0) { return op | (arg << 8); }
inline Opcode OpOf(uint32_t w) { return static_cast<Opcode>(w & 0xFF); }
inline uint32_t ArgOf(uint32_t w) { return w >> 8; }
inline constexpr uint32_t kMaxOperand = (1u << 24) - 1;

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
  std::vector<std::array<const internal::MethodDef*, 5>> methods;
  std::vector<std::vector<const String*>> kwname_lists;  // per call site
  std::vector<std::unique_ptr<compile::FuncCode>> funcs; // funcs[0] is the top level
  std::unique_ptr<Heap> heap;                            // owns the constants
};

namespace compile {
// Compiles a resolved file into a program.
Result<std::unique_ptr<CompiledProgram>> CompileFile(const syntax::File& file, const Dialect& d);
}  // namespace compile

}  // namespace fenra::starlark
