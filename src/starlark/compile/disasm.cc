// The disassembler: compiled code as text, for golden tests and for reading
// what a source line compiles to.
#include <cstdio>

#include "starlark/compile/bytecode.h"

namespace fenra::starlark::compile {

namespace {

// Returns the bare name, with no quotation marks. An index past the end gives "?" instead of a bad
// read, so code that Verify would reject here can still be printed.
std::string Quote(const std::vector<std::string>& names, uint32_t i) {
  return i < names.size() ? names[i] : "?";
}

// What an instruction's operand names, or "" when it names nothing.
std::string Note(const FuncCode& fc, const CompiledProgram& prog, Opcode op, uint32_t arg,
                 uint32_t extra) {
  switch (op) {
    case OP_CONST:
    case OP_LOAD:
      return arg < prog.constants.size() ? prog.constants[arg].Repr() : "?";
    case OP_LOCAL:
    case OP_SETLOCAL:
    case OP_CELL:
    case OP_SETCELL:
      return Quote(fc.local_names, arg);
    case OP_GLOBAL:
    case OP_SETGLOBAL:
      return Quote(prog.global_names, arg);
    case OP_PREDECLARED:
      return Quote(prog.predeclared_names, arg);
    case OP_ATTR:
    case OP_SETFIELD:
      return arg < prog.names.size() ? std::string(prog.names[arg]->view()) : "?";
    case OP_MAKEFUNC:
      return arg < prog.funcs.size() ? prog.funcs[arg]->name : "?";
    // The operand is the number of keys and the extra word the index of the first: arg 2 with
    // extra 5 prints constants 5 and 6, joined by a comma.
    case OP_MAKEDICTK: {
      std::string s;
      for (uint32_t i = extra; i < extra + arg; ++i) {
        s += i == extra ? "" : ",";
        s += i < prog.constants.size() ? prog.constants[i].Repr() : "?";
      }
      return s;
    }
    case OP_CALL:
    case OP_CALLMETHOD: {
      const CallOperand c = CallOperand::Unpack(arg);
      // A plain call's extra word is the keyword list index alone, while a method call's also
      // carries the method name, so the two must be unpacked differently.
      const CallExtra ex =
          op == OP_CALLMETHOD ? CallExtra::UnpackMethod(extra) : CallExtra{extra, 0};
      std::string s;
      if (op == OP_CALLMETHOD) {
        s = ex.name < prog.names.size() ? std::string(prog.names[ex.name]->view()) : "?";
        s += " ";
      }
      s += "pos=" + std::to_string(c.npos);
      // kwidx counts from one, with 0 meaning no keywords: 1 selects kwname_lists[0].
      if (ex.kwidx != 0 && ex.kwidx <= prog.kwname_lists.size()) {
        s += " kw=";
        const char* sep = "";
        for (const String* k : prog.kwname_lists[ex.kwidx - 1]) {
          s += sep;
          s += k->view();
          sep = ",";
        }
      }
      if (c.star) s += " *";
      if (c.starstar) s += " **";
      return s;
    }
    default:
      return "";
  }
}

// Whether the operand field means anything for op (CALL and CALLMETHOD show
// theirs through the note).
bool HasOperand(Opcode op) {
  switch (op) {
    case OP_CONST:
    case OP_SMALLINT:
    case OP_LOCAL:
    case OP_SETLOCAL:
    case OP_CELL:
    case OP_SETCELL:
    case OP_FREE:
    case OP_FREECELL:
    case OP_GLOBAL:
    case OP_SETGLOBAL:
    case OP_PREDECLARED:
    case OP_UNIVERSAL:
    case OP_MAKELIST:
    case OP_MAKETUPLE:
    case OP_MAKEDICTK:
    case OP_ATTR:
    case OP_SETFIELD:
    case OP_UNPACK:
    case OP_MAKEFUNC:
    case OP_LOAD:
      return true;
    default:
      // A jump's operand is the word index of its target, which can be matched against the pc
      // column.
      return IsJump(op);
  }
}

}  // namespace

std::string Disassemble(const FuncCode& fc) {
  const CompiledProgram& prog = *fc.program;
  std::string out = fc.name + " (locals " + std::to_string(fc.num_locals) + ", stack " +
                    std::to_string(fc.max_stack) + ", iterators " +
                    std::to_string(fc.max_iters) + ")\n";
  // pc counts words, not instructions, so the printed numbers skip one after a two-word
  // instruction. Stepping by InstrWords keeps an extra word from being decoded as an opcode.
  for (size_t pc = 0; pc < fc.code.size();) {
    const uint32_t word = fc.code[pc];
    const Opcode op = OpOf(word);
    const uint32_t arg = ArgOf(word);
    const int words = InstrWords(op);
    // If the code ends before the extra word, 0 stands in for it and nothing is read past the end.
    const uint32_t extra = words > 1 && pc + 1 < fc.code.size() ? fc.code[pc + 1] : 0;
    char head[64];
    // The name is padded to 12 columns to line up the operands. The padding left on a line with
    // neither operand nor note is trimmed below.
    std::snprintf(head, sizeof head, "%4zu  %-12s", pc, OpcodeName(op));
    std::string line = head;
    if (op == OP_SMALLINT) {
      // Sign-extends the 24-bit operand: 0xFFFFFF shifted left by 8 is 0xFFFFFF00, or -256 as an
      // int32_t, and shifting back gives -1.
      line += std::to_string(static_cast<int32_t>(arg << 8) >> 8);
    } else if (HasOperand(op)) {
      line += std::to_string(arg);
    }
    std::string note = Note(fc, prog, op, arg, extra);
    // The "; " separates a note from a printed operand. Calls print no raw operand, so their note
    // follows the name directly.
    if (!note.empty()) line += (HasOperand(op) ? "  ; " : "") + note;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
    pc += words;
  }
  return out;
}

std::string Disassemble(const CompiledProgram& prog) {
  std::string out;
  for (const auto& fc : prog.funcs) out += Disassemble(*fc);
  return out;
}

}  // namespace fenra::starlark::compile
