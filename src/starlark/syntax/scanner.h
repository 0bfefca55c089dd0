// Scanner: splits Starlark source text into tokens with positions.
//
// Besides ordinary tokens it produces the layout tokens the grammar needs:
// Newline at the end of each logical line that holds tokens, and Indent /
// Outdent when the indentation of a line grows or shrinks. Newlines inside
// brackets and after a backslash continuation are ignored, as are blank and
// comment-only lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "starlark/syntax/ast.h"

namespace fenra::starlark::syntax {

// Kinds of tokens.
// clang-format off
enum class Token : uint8_t {
  Eof, Newline, Indent, Outdent,
  Ident, Int, Float, String, Bytes,
  // operators and punctuation
  Plus, Minus, Star, Slash, SlashSlash, Percent, Amp, Pipe, Caret, LtLt, GtGt, Tilde, StarStar,
  EqEq, Ne, Lt, Gt, Le, Ge,
  Eq, PlusEq, MinusEq, StarEq, SlashEq, SlashSlashEq, PercentEq, AmpEq, PipeEq, CaretEq, LtLtEq,
  GtGtEq,
  Dot, Comma, Semi, Colon, LParen, RParen, LBrack, RBrack, LBrace, RBrace,
  // keywords
  And, Break, Continue, Def, Elif, Else, For, If, In, Lambda, Load, Not, Or, Pass, Return, While,
};
// clang-format on

// Describes a token kind for messages: "')'", "'for'", "identifier", "newline".
std::string_view TokenName(Token t);

// One scanned token and its value.
struct TokenValue {
  Token kind = Token::Eof;
  Pos pos;
  std::string text;        // Ident: the name; String, Bytes: the decoded value
  int64_t int_value = 0;   // Int that fits in int64
  std::string big;         // Int too large for int64: its digits, without prefix
  int base = 10;           // Int: the base of the literal
  double float_value = 0;  // Float
};

// True when `s` is a valid identifier that is neither a keyword nor reserved.
bool IsIdentifier(std::string_view s);

// Turns source text into tokens on demand. The first error is kept and every
// token after it is Eof, so a parser stops without special cases.
class Scanner {
 public:
  Scanner(std::string_view filename, std::string_view src);

  // Scans the next token into *tok.
  void Next(TokenValue* tok);

  // Records a syntax error at `pos` unless one is already recorded.
  void Fail(Pos pos, std::string message);
  bool failed() const { return !error_.empty(); }
  // The first error, as "FILE:LINE:COL: message"; empty when none.
  const base::Error& error() const { return error_; }

 private:
  bool AtEnd() const { return pos_ >= src_.size(); }
  char Peek(size_t k) const { return pos_ + k < src_.size() ? src_[pos_ + k] : '\0'; }
  Pos PosAt(size_t offset) const;
  void StartLine() { ++line_, line_start_ = pos_; }
  bool ScanIndentation(TokenValue* tok);
  void SkipSpace();
  void ScanToken(TokenValue* tok);
  void ScanWord(TokenValue* tok);
  void ScanNumber(TokenValue* tok);
  void SetInt(TokenValue* tok, std::string_view digits, int base);
  void ScanString(TokenValue* tok, bool raw, bool bytes);
  bool ScanEscape(std::string* out);
  void Punct(TokenValue* tok, Token kind, size_t len);

  std::string_view filename_;
  std::string_view src_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  size_t line_start_ = 0;
  int brackets_ = 0;                       // open brackets; newlines inside them are ignored
  bool at_line_start_ = true;              // indentation of the current line is not yet measured
  bool line_has_tokens_ = false;           // a Newline is due at the end of this line
  std::vector<std::string_view> indents_;  // whitespace prefixes of the open blocks
  int pending_outdents_ = 0;
  Pos outdent_pos_;
  base::Error error_;
};

}  // namespace fenra::starlark::syntax
