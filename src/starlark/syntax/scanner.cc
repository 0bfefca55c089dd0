/*
 * Turns Starlark source text into tokens, one per call to Next, and holds the character tests and
 * token names that go with them. Next first settles layout, turning line ends and changes of
 * indentation into Newline, Indent and Outdent tokens, then skips blanks and hands over to
 * ScanToken, which picks the number, string, word or punctuation scanner by the first character.
 * These share the read position, the line bookkeeping behind PosAt, and a count of open brackets
 * that switches layout off. The first error recorded by Fail ends the stream: from then on Next
 * yields Eof.
 */
#include "starlark/syntax/scanner.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "starlark/syntax/parser.h"

namespace fenra::starlark::syntax {
namespace {

// Declared ahead because TakeIdentChar needs them, while the definitions sit below the long range
// tables at the end. Both unnamed namespace blocks are the same namespace within one source file,
// so the declarations and definitions match up.
bool IsUnicodeLetter(char32_t r);
bool IsUnicodeDigit(char32_t r);

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that already passed IsHexDigit. Setting bit 0x20 folds upper case to lower,
// so 'F' becomes 'f' and gives 5 + 10 = 15.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

struct Keyword {
  std::string_view text;
  Token token;
};

constexpr Keyword kKeywords[] = {
    {"and", Token::And},       {"break", Token::Break}, {"continue", Token::Continue},
    {"def", Token::Def},       {"elif", Token::Elif},   {"else", Token::Else},
    {"for", Token::For},       {"if", Token::If},       {"in", Token::In},
    {"lambda", Token::Lambda}, {"load", Token::Load},   {"not", Token::Not},
    {"or", Token::Or},         {"pass", Token::Pass},   {"return", Token::Return},
    {"while", Token::While},
};

// Words kept from Python that may not be used as names. `assert` is
// deliberately absent: it is an ordinary identifier in this dialect.
constexpr std::string_view kReserved[] = {
    "as",     "class", "del",      "except", "finally", "from", "global",
    "import", "is",    "nonlocal", "raise",  "try",     "with", "yield",
};

// Compares the whole word, case included, and returns a pointer into the static table, or null
// when the word is not a keyword.
const Keyword* FindKeyword(std::string_view s) {
  for (const Keyword& k : kKeywords) {
    if (k.text == s) return &k;
  }
  return nullptr;
}

bool IsReserved(std::string_view s) {
  return std::find(std::begin(kReserved), std::end(kReserved), s) != std::end(kReserved);
}

// Reads one identifier character at s[*i] (ASCII or a UTF-8 encoded letter
// or digit) and advances past it. `first` excludes digits.
bool TakeIdentChar(std::string_view s, size_t* i, bool first) {
  // Needs *i < s.size(), since the character is read without a check; callers test for the end
  // first.
  char c = s[*i];
  if (IsAsciiLetter(c) || c == '_' || (!first && IsDigit(c))) {
    ++*i;
    return true;
  }
  // Any ASCII character left at this point cannot belong to a name, so only bytes from 0x80 up go
  // on to be decoded.
  if (static_cast<unsigned char>(c) < 0x80) return false;
  // Decoding moves the copy j, and *i changes only on success. ScanWord relies on this: after a
  // refusal its position still points at the offending character, which it decodes again for the
  // message.
  size_t j = *i;
  bool valid;
  char32_t r = base::DecodeRune(s, j, &valid);
  if (!valid || !(IsUnicodeLetter(r) || (!first && IsUnicodeDigit(r)))) return false;
  *i = j;
  return true;
}

// Shows a character in a message: printable ASCII quoted, anything else as U+XXXX.
std::string ShowChar(char32_t r) {
  // A space is left out of the quoted range, so it is shown as U+0020 rather than as an easily
  // missed blank between quotes.
  if (r > 0x20 && r < 0x7F) return base::Format("'%c'", static_cast<char>(r));
  return base::Format("U+%04X", static_cast<unsigned>(r));
}

// Whether a decimal float literal whose conversion is out of range is too
// large (rather than too small to be distinguished from zero).
bool FloatTooLarge(std::string_view lit) {
  // The decimal magnitude of the first significant digit, plus the exponent.
  bool seen_point = false, seen_digit = false;
  // Example: 1e400 has one integer digit, so magnitude 0 plus exponent 400 is positive and the
  // literal is too large. 1e-400 gives -400, so it is too small.
  int64_t int_digits = 0, leading_frac_zeros = 0;
  size_t i = 0;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    char c = lit[i];
    if (c == '.') {
      seen_point = true;
    } else if (!seen_point) {
      // Leading zeros of the integer part do not count, but zeros after the first significant
      // digit do: 0012.5 has two integer digits and 100.0 has three.
      if (c != '0' || seen_digit) {
        seen_digit = true;
        ++int_digits;
      }
    } else if (!seen_digit) {
      if (c == '0') {
        ++leading_frac_zeros;
      } else {
        seen_digit = true;
      }
    }
  }
  // The power of ten of the first significant digit. 123.4 has three integer digits and gives 2;
  // 0.001 has two zeros after the point and gives -3.
  int64_t mag = int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1);
  int64_t exp = 0;
  if (i < lit.size()) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    // Accumulation stops once the value reaches 100000, so a literal with a huge run of exponent
    // digits cannot overflow the integer. The sum below needs only the sign, which the cut-off
    // does not change for literals of ordinary length.
    for (; i < lit.size() && exp < 100000; ++i) exp = exp * 10 + (lit[i] - '0');
    if (neg) exp = -exp;
  }
  // Zero is a good enough dividing line because this runs only on values a double cannot hold, and
  // their magnitudes lie hundreds of powers of ten away from zero on either side.
  return mag + exp > 0;
}

}  // namespace

// Gives the wording for a token in messages: fixed spellings appear in quotes, while classes such
// as identifiers and literals are described in words. The switch has no default case, so a
// compiler that checks enum switches can point out a newly added token that has no name here.
std::string_view TokenName(Token t) {
  switch (t) {
    case Token::Eof:
      return "end of file";
    case Token::Newline:
      return "newline";
    case Token::Indent:
      return "indentation";
    case Token::Outdent:
      return "outdent";
    case Token::Ident:
      return "identifier";
    case Token::Int:
      return "int literal";
    case Token::Float:
      return "float literal";
    case Token::String:
      return "string literal";
    case Token::Bytes:
      return "bytes literal";
    case Token::Plus:
      return "'+'";
    case Token::Minus:
      return "'-'";
    case Token::Star:
      return "'*'";
    case Token::Slash:
      return "'/'";
    case Token::SlashSlash:
      return "'//'";
    case Token::Percent:
      return "'%'";
    case Token::Amp:
      return "'&'";
    case Token::Pipe:
      return "'|'";
    case Token::Caret:
      return "'^'";
    case Token::LtLt:
      return "'<<'";
    case Token::GtGt:
      return "'>>'";
    case Token::Tilde:
      return "'~'";
    case Token::StarStar:
      return "'**'";
    case Token::EqEq:
      return "'=='";
    case Token::Ne:
      return "'!='";
    case Token::Lt:
      return "'<'";
    case Token::Gt:
      return "'>'";
    case Token::Le:
      return "'<='";
    case Token::Ge:
      return "'>='";
    case Token::Eq:
      return "'='";
    case Token::PlusEq:
      return "'+='";
    case Token::MinusEq:
      return "'-='";
    case Token::StarEq:
      return "'*='";
    case Token::SlashEq:
      return "'/='";
    case Token::SlashSlashEq:
      return "'//='";
    case Token::PercentEq:
      return "'%='";
    case Token::AmpEq:
      return "'&='";
    case Token::PipeEq:
      return "'|='";
    case Token::CaretEq:
      return "'^='";
    case Token::LtLtEq:
      return "'<<='";
    case Token::GtGtEq:
      return "'>>='";
    case Token::Dot:
      return "'.'";
    case Token::Comma:
      return "','";
    case Token::Semi:
      return "';'";
    case Token::Colon:
      return "':'";
    case Token::LParen:
      return "'('";
    case Token::RParen:
      return "')'";
    case Token::LBrack:
      return "'['";
    case Token::RBrack:
      return "']'";
    case Token::LBrace:
      return "'{'";
    case Token::RBrace:
      return "'}'";
    case Token::And:
      return "'and'";
    case Token::Break:
      return "'break'";
    case Token::Continue:
      return "'continue'";
    case Token::Def:
      return "'def'";
    case Token::Elif:
      return "'elif'";
    case Token::Else:
      return "'else'";
    case Token::For:
      return "'for'";
    case Token::If:
      return "'if'";
    case Token::In:
      return "'in'";
    case Token::Lambda:
      return "'lambda'";
    case Token::Load:
      return "'load'";
    case Token::Not:
      return "'not'";
    case Token::Or:
      return "'or'";
    case Token::Pass:
      return "'pass'";
    case Token::Return:
      return "'return'";
    case Token::While:
      return "'while'";
  }
  // Reached only for a value that matches none of the cases above.
  return "token";
}

// Applies the same character test as the scanner, so a string passes only if it would scan as a
// single Ident token. For example "x1" passes, while "1x", "for", "class" and the empty string do
// not.
bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  if (!TakeIdentChar(s, &i, true)) return false;
  while (i < s.size()) {
    if (!TakeIdentChar(s, &i, false)) return false;
  }
  return FindKeyword(s) == nullptr && !IsReserved(s);
}

Scanner::Scanner(std::string_view filename, std::string_view src) : filename_(filename), src_(src) {
  // A byte-order mark is not part of the text.
  if (src_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = line_start_ = 3;
  // The bottom of the indentation stack is an empty view that stands for the file's top level. It
  // is never popped: the code that shrinks the stack stops at size 1, which keeps indents_.back()
  // valid.
  indents_.push_back(src_.substr(0, 0));
}

// Columns start at 1 and count bytes, not characters, so a two-byte letter moves the next column
// by two. The offset must lie on the current line, because line_ and line_start_ describe only
// that one.
Pos Scanner::PosAt(size_t offset) const {
  return Pos{line_, static_cast<uint32_t>(offset - line_start_ + 1)};
}

// Keeps the first error and ignores later ones, so the message names the earliest problem and not
// one that follows from it. Scanning functions return after calling this, and Next notices the
// failure on its next pass.
void Scanner::Fail(Pos pos, std::string message) {
  if (failed()) return;
  error_ = base::Error(FormatPos(filename_, pos) + ": " + message);
}

// Produces the next token. Each pass of the loop checks, in this order, for an earlier failure,
// owed outdents, the start of a line, the end of input, a line break, and finally an ordinary
// token. A pass that yields nothing goes round again, so blank lines and comments cost the caller
// no call.
void Scanner::Next(TokenValue* tok) {
  // The caller may pass the same object again, so every value field is reset here. The scanners
  // below depend on it: ScanString appends to text, and SetInt fills big only for large integers.
  tok->text.clear();
  tok->big.clear();
  tok->int_value = 0;
  tok->base = 10;
  tok->float_value = 0;
  for (;;) {
    // Once an error is recorded, each further call returns Eof, so a parser loop that runs until
    // Eof still ends. The caller has to ask failed() to tell this from a real end of file.
    if (failed()) {
      tok->kind = Token::Eof;
      tok->pos = PosAt(std::min(pos_, src_.size()));
      return;
    }
    // One dedent can close several blocks, but a call returns one token. ScanIndentation returns
    // the first Outdent and leaves the rest to be paid out here, all at the same position, before
    // anything on the new line is read.
    if (pending_outdents_ > 0) {
      --pending_outdents_;
      tok->kind = Token::Outdent;
      tok->pos = outdent_pos_;
      return;
    }
    if (at_line_start_) {
      // Cleared before measuring, so the indentation of a line is looked at once. Inside brackets
      // it is not measured at all, and SkipSpace then drops the leading blanks.
      at_line_start_ = false;
      if (brackets_ == 0 && ScanIndentation(tok)) return;
      continue;
    }
    SkipSpace();
    if (failed()) continue;
    if (AtEnd()) {
      tok->pos = PosAt(pos_);
      // Inside brackets the parser reports the missing closer at the end.
      if (brackets_ == 0) {
        // A last line with no line break at its end still gets its Newline token, so the parser
        // sees each statement closed in the same way. Clearing the flag lets the next call move on
        // to the outdents.
        if (line_has_tokens_) {
          line_has_tokens_ = false;
          tok->kind = Token::Newline;
          return;
        }
        // Blocks still open at the end of input are closed one per call, until only the top level
        // is left, and then Eof follows. A file that ends two blocks deep yields Newline, Outdent,
        // Outdent, Eof.
        if (indents_.size() > 1) {
          indents_.pop_back();
          tok->kind = Token::Outdent;
          return;
        }
      }
      tok->kind = Token::Eof;
      return;
    }
    if (src_[pos_] == '\n') {
      // Taken before StartLine, because PosAt works from the current line's bookkeeping and the
      // Newline token belongs to the line that is ending.
      Pos p = PosAt(pos_);
      ++pos_;
      StartLine();
      at_line_start_ = true;
      // A line break counts only outside brackets and after at least one token. Blank and
      // comment-only lines therefore produce no Newline, and a bracketed expression may run over
      // many lines.
      if (brackets_ == 0 && line_has_tokens_) {
        line_has_tokens_ = false;
        tok->kind = Token::Newline;
        tok->pos = p;
        return;
      }
      continue;
    }
    // Records that the line has content, so that its end will produce a Newline token.
    line_has_tokens_ = true;
    ScanToken(tok);
    if (failed()) continue;
    return;
  }
}

// Measures the indentation of a new line and compares it with the open
// blocks. Returns true when it produced an Indent or Outdent token.
bool Scanner::ScanIndentation(TokenValue* tok) {
  // pos_ is at the first character of the line and is left after the blanks, whatever the outcome.
  // Only spaces and tabs count as indentation.
  size_t start = pos_;
  while (!AtEnd() && (src_[pos_] == ' ' || src_[pos_] == '\t')) ++pos_;
  // Trailing blanks at the end of the input do not close blocks here; Next does that when it
  // handles the end.
  if (AtEnd()) return false;
  char c = src_[pos_];
  // Blank and comment-only lines do not take part in the layout.
  if (c == '\n' || c == '#' || (c == '\r' && (Peek(1) == '\n' || pos_ + 1 == src_.size()))) {
    return false;
  }
  std::string_view ind = src_.substr(start, pos_ - start);
  // Taken after the blanks, so layout tokens and errors point at the first character of the line's
  // content.
  Pos p = PosAt(pos_);
  std::string_view top = indents_.back();
  if (ind == top) return false;
  // Indentation is compared as text, so a block indented with tabs never
  // silently matches one indented with spaces.
  if (ind.size() > top.size() && ind.substr(0, top.size()) == top) {
    // The new level must begin with exactly the text of the current one and add to it. One line
    // opens one level, however many blanks it adds.
    indents_.push_back(ind);
    tok->kind = Token::Indent;
    tok->pos = p;
    return true;
  }
  // k becomes the number of levels to keep: levels with longer indentation than this line are
  // dropped, but never the bottom one.
  size_t k = indents_.size();
  while (k > 1 && indents_[k - 1].size() > ind.size()) --k;
  if (k < indents_.size() && indents_[k - 1] == ind) {
    // This call returns one Outdent itself, hence the minus one. With levels of 0, 2 and 4 spaces
    // and a line at 0, k is 1 and the stack size is 3, so one more outdent is owed. The count must
    // be taken before the stack is cut down.
    pending_outdents_ = static_cast<int>(indents_.size() - k) - 1;
    indents_.resize(k);
    outdent_pos_ = p;
    tok->kind = Token::Outdent;
    tok->pos = p;
    return true;
  }
  // If no level was dropped, the line is at least as long as the current indentation but differs
  // in text, such as four spaces under a single tab. If levels were dropped, the line stopped
  // between two of them, such as two spaces under levels of 0 and 4.
  Fail(p, k == indents_.size() ? "inconsistent use of tabs and spaces in indentation"
                               : "unindent does not match any outer indentation level");
  return false;
}

// Skips white space, comments and backslash line continuations.
void Scanner::SkipSpace() {
  // Stops in front of a line feed without consuming it, since Next must see it to end the line. A
  // carriage return counts as white space, which is how CR LF line endings work here.
  while (!AtEnd()) {
    char c = src_[pos_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '#') {
      // Jumps to the line feed that ends the comment, or to the end of input when the comment is
      // on the last line.
      const void* nl = std::memchr(src_.data() + pos_, '\n', src_.size() - pos_);
      pos_ = nl ? static_cast<const char*>(nl) - src_.data() : src_.size();
    } else if (c == '\\') {
      // The length of the continuation: backslash and LF make 2, backslash and CR LF make 3. Zero
      // means that something else follows, and even a space after the backslash is an error.
      size_t n = Peek(1) == '\n' ? 2 : (Peek(1) == '\r' && Peek(2) == '\n') ? 3 : 0;
      if (n == 0) {
        Fail(PosAt(pos_), "unexpected '\\': a line continuation must end the line");
        return;
      }
      pos_ += n;
      // The line count advances but at_line_start_ stays unset, so the blanks that open the
      // continued line are plain white space and not indentation.
      StartLine();
    } else {
      return;
    }
  }
}

// Finishes a fixed-spelling token of len bytes. The position was already stored by ScanToken, so
// moving pos_ here does not disturb it.
void Scanner::Punct(TokenValue* tok, Token kind, size_t len) {
  tok->kind = kind;
  pos_ += len;
}

// Chooses the scanner from the first character; the caller has made sure there is one and that it
// is not white space or a line break. Operators take the longest match, so "//=" is one token and
// not "//" followed by "=".
void Scanner::ScanToken(TokenValue* tok) {
  tok->pos = PosAt(pos_);
  char c = src_[pos_];
  // A point starts a number only when a digit follows, so ".5" is a float while the point in "x.y"
  // is a Dot token.
  if (IsDigit(c) || (c == '.' && IsDigit(Peek(1)))) return ScanNumber(tok);
  if (c == '"' || c == '\'') return ScanString(tok, false, false);
  // Any byte from 0x80 up goes to ScanWord, which decodes it and reports it if it cannot begin a
  // name.
  if (IsAsciiLetter(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80) return ScanWord(tok);
  char c1 = Peek(1), c2 = Peek(2);
  switch (c) {
    case '(':
      // While the count is above zero, Next produces no Newline, Indent or Outdent. The three
      // kinds of bracket share one count, and whether they pair up is not checked here.
      ++brackets_;
      return Punct(tok, Token::LParen, 1);
    case '[':
      ++brackets_;
      return Punct(tok, Token::LBrack, 1);
    case '{':
      ++brackets_;
      return Punct(tok, Token::LBrace, 1);
    case ')':
      // The count stops at zero, so a stray closer cannot make it negative. Next compares it with
      // zero, and a negative count would switch off line ends and indentation for the code that
      // follows.
      brackets_ = std::max(0, brackets_ - 1);
      return Punct(tok, Token::RParen, 1);
    case ']':
      brackets_ = std::max(0, brackets_ - 1);
      return Punct(tok, Token::RBrack, 1);
    case '}':
      brackets_ = std::max(0, brackets_ - 1);
      return Punct(tok, Token::RBrace, 1);
    case '+':
      return c1 == '=' ? Punct(tok, Token::PlusEq, 2) : Punct(tok, Token::Plus, 1);
    case '-':
      return c1 == '=' ? Punct(tok, Token::MinusEq, 2) : Punct(tok, Token::Minus, 1);
    case '*':
      if (c1 == '*') return Punct(tok, Token::StarStar, 2);
      return c1 == '=' ? Punct(tok, Token::StarEq, 2) : Punct(tok, Token::Star, 1);
    case '/':
      if (c1 == '/') {
        return c2 == '=' ? Punct(tok, Token::SlashSlashEq, 3) : Punct(tok, Token::SlashSlash, 2);
      }
      return c1 == '=' ? Punct(tok, Token::SlashEq, 2) : Punct(tok, Token::Slash, 1);
    case '%':
      return c1 == '=' ? Punct(tok, Token::PercentEq, 2) : Punct(tok, Token::Percent, 1);
    case '&':
      return c1 == '=' ? Punct(tok, Token::AmpEq, 2) : Punct(tok, Token::Amp, 1);
    case '|':
      return c1 == '=' ? Punct(tok, Token::PipeEq, 2) : Punct(tok, Token::Pipe, 1);
    case '^':
      return c1 == '=' ? Punct(tok, Token::CaretEq, 2) : Punct(tok, Token::Caret, 1);
    case '<':
      if (c1 == '<') return c2 == '=' ? Punct(tok, Token::LtLtEq, 3) : Punct(tok, Token::LtLt, 2);
      return c1 == '=' ? Punct(tok, Token::Le, 2) : Punct(tok, Token::Lt, 1);
    case '>':
      if (c1 == '>') return c2 == '=' ? Punct(tok, Token::GtGtEq, 3) : Punct(tok, Token::GtGt, 2);
      return c1 == '=' ? Punct(tok, Token::Ge, 2) : Punct(tok, Token::Gt, 1);
    case '=':
      return c1 == '=' ? Punct(tok, Token::EqEq, 2) : Punct(tok, Token::Eq, 1);
    case '!':
      // A lone '!' is no operator in this syntax and falls through to the error below; negation is
      // written with the word not.
      if (c1 == '=') return Punct(tok, Token::Ne, 2);
      break;
    case '~':
      return Punct(tok, Token::Tilde, 1);
    case '.':
      return Punct(tok, Token::Dot, 1);
    case ',':
      return Punct(tok, Token::Comma, 1);
    case ';':
      return Punct(tok, Token::Semi, 1);
    case ':':
      return Punct(tok, Token::Colon, 1);
    default:
      break;
  }
  Fail(tok->pos, "unexpected character " + ShowChar(static_cast<unsigned char>(c)));
}

// Scans an identifier, a keyword, or a prefixed string literal (r, b, rb, br).
void Scanner::ScanWord(TokenValue* tok) {
  size_t start = pos_;
  // ScanToken sends only letters, underscores and bytes from 0x80 up, so a refusal here means a
  // non-ASCII character that cannot start a name, or bytes that are not valid UTF-8.
  if (!TakeIdentChar(src_, &pos_, true)) {
    bool valid;
    size_t j = pos_;
    char32_t r = base::DecodeRune(src_, j, &valid);
    Fail(tok->pos, valid ? "unexpected character " + ShowChar(r) : "invalid UTF-8 encoding");
    return;
  }
  // Stops at the first character that cannot continue a name. Invalid UTF-8 also ends the word,
  // and is reported when the next token starts there.
  while (!AtEnd() && TakeIdentChar(src_, &pos_, false)) {
  }
  std::string_view word = src_.substr(start, pos_ - start);
  // A prefix counts only in lower case and with the quote directly after it. With a space between,
  // or with any other word such as R, the word is scanned as a name and the string becomes a
  // separate token.
  if (!AtEnd() && (src_[pos_] == '"' || src_[pos_] == '\'')) {
    if (word == "r") return ScanString(tok, true, false);
    if (word == "b") return ScanString(tok, false, true);
    if (word == "rb" || word == "br") return ScanString(tok, true, true);
  }
  if (const Keyword* k = FindKeyword(word)) {
    tok->kind = k->token;
    return;
  }
  if (IsReserved(word)) {
    Fail(tok->pos, base::Format("'%.*s' is a reserved word and cannot be used as a name",
                                static_cast<int>(word.size()), word.data()));
    return;
  }
  // Only names carry their spelling in text; for a keyword the kind says it all and text stays
  // empty.
  tok->kind = Token::Ident;
  tok->text.assign(word);
}

void Scanner::ScanNumber(TokenValue* tok) {
  size_t start = pos_;
  // Tells whether a letter, digit or underscore follows the literal with no gap. It looks ahead
  // with a copy, so pos_ does not move. Without this check "12ab" would scan as the number 12
  // followed by the name ab.
  auto glued = [&] {
    size_t j = pos_;
    return !AtEnd() && TakeIdentChar(src_, &j, false);
  };
  auto fail_literal = [&](const char* kind) {
    // Show the letters and digits stuck to the literal too.
    while (!AtEnd() && TakeIdentChar(src_, &pos_, false)) {
    }
    std::string_view lit = src_.substr(start, pos_ - start);
    Fail(tok->pos,
         base::Format("invalid %s literal %.*s", kind, static_cast<int>(lit.size()), lit.data()));
  };
  // Folds the letter to lower case, so 0X, 0O and 0B are accepted like 0x, 0o and 0b.
  char k = static_cast<char>(Peek(1) | 0x20);
  if (src_[pos_] == '0' && (k == 'x' || k == 'o' || k == 'b')) {
    int base = k == 'x' ? 16 : k == 'o' ? 8 : 2;
    pos_ += 2;
    size_t digits = pos_;
    while (!AtEnd() && IsHexDigit(src_[pos_]) && HexValue(src_[pos_]) < base) ++pos_;
    // Rejects a prefix without digits, such as "0x", and a digit the base does not have. For
    // "0b12" the loop above stops at 2, which then counts as glued, and the message shows all of
    // 0b12.
    if (pos_ == digits || glued())
      return fail_literal(base == 16 ? "hex" : base == 8 ? "octal" : "binary");
    // The prefix is cut off, so 0x1F passes the digits 1F with base 16.
    return SetInt(tok, src_.substr(digits, pos_ - digits), base);
  }
  bool is_float = false;
  while (!AtEnd() && IsDigit(src_[pos_])) ++pos_;
  if (!AtEnd() && src_[pos_] == '.') {
    // A point right after the digits always belongs to the number, so "1." is a float and "1.foo"
    // is an invalid float literal, not an attribute of 1.
    is_float = true;
    ++pos_;
    while (!AtEnd() && IsDigit(src_[pos_])) ++pos_;
  }
  if ((Peek(0) | 0x20) == 'e') {
    // The exponent is tried on a copy and accepted only if a digit follows the letter and the
    // optional sign. Otherwise pos_ stays on the e, and the glued check below rejects "1e" as a
    // malformed literal.
    size_t j = pos_ + 1;
    if (j < src_.size() && (src_[j] == '+' || src_[j] == '-')) ++j;
    if (j < src_.size() && IsDigit(src_[j])) {
      is_float = true;
      pos_ = j;
      while (!AtEnd() && IsDigit(src_[pos_])) ++pos_;
    }
  }
  if (glued()) return fail_literal(is_float ? "float" : "decimal");
  std::string_view lit = src_.substr(start, pos_ - start);
  if (is_float) {
    double v = 0;
    // The conversion ignores the locale, so the decimal separator is always a point. An
    // out-of-range result does not say in which direction it failed, which is why FloatTooLarge
    // inspects the text.
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
      if (FloatTooLarge(lit)) {
        Fail(tok->pos, base::Format("float literal out of range: %.*s",
                                    static_cast<int>(lit.size()), lit.data()));
        return;
      }
      // A literal too small for a double, such as 1e-400, becomes zero instead of an error.
      v = 0;
    } else if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
      return fail_literal("float");
    }
    tok->kind = Token::Float;
    tok->float_value = v;
    return;
  }
  // Applies to decimal integers only: "007" and "00" are rejected and a single "0" is fine. Floats
  // have already returned, so "01.5" is accepted.
  if (lit.size() > 1 && lit[0] == '0') {
    Fail(tok->pos, base::Format("invalid int literal %.*s: leading zeros are not allowed "
                                "(use the 0o prefix for octal)",
                                static_cast<int>(lit.size()), lit.data()));
    return;
  }
  SetInt(tok, lit, 10);
}

// Stores an integer from digits that are known to be valid in the base. Values up to INT64_MAX go
// to int_value; larger ones keep their digits, without prefix, in big, and need tok->base to be
// read. A minus sign is a token of its own, so 9223372036854775808 goes to big even when one
// precedes it.
void Scanner::SetInt(TokenValue* tok, std::string_view digits, int base) {
  tok->kind = Token::Int;
  tok->base = base;
  constexpr uint64_t kLimit = INT64_MAX;
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = HexValue(c);
    // Asks whether v * base + d would pass the limit, rearranged so that the test itself cannot
    // overflow. In base 10 with v = 922337203685477580, a last digit of 7 still fits, while 8
    // lowers the right-hand side to 922337203685477579 and the value goes to big.
    if (v > (kLimit - d) / base) {
      tok->big.assign(digits);
      tok->int_value = 0;
      return;
    }
    v = v * base + d;
  }
  tok->int_value = static_cast<int64_t>(v);
}

// Scans a string or bytes literal; pos_ is at the opening quote.
void Scanner::ScanString(TokenValue* tok, bool raw, bool bytes) {
  char quote = src_[pos_];
  // Three equal quotes in a row open a triple-quoted literal. In the empty string "" the third
  // character is not a quote, so only one is skipped and the second closes the literal at once.
  bool triple = Peek(1) == quote && Peek(2) == quote;
  pos_ += triple ? 3 : 1;
  std::string& out = tok->text;
  for (;;) {
    if (AtEnd()) {
      // Reported at the opening quote, because the end of input says little about which literal
      // was left open.
      Fail(tok->pos,
           triple ? "unterminated triple-quoted string literal" : "unterminated string literal");
      return;
    }
    char c = src_[pos_];
    if (c == quote) {
      if (!triple) {
        ++pos_;
        break;
      }
      // Inside a triple-quoted literal only three quotes in a row close it. One or two are
      // content, added one at a time.
      if (Peek(1) == quote && Peek(2) == quote) {
        pos_ += 3;
        break;
      }
      out.push_back(c);
      ++pos_;
      continue;
    }
    // A carriage return without a line feed after it is not a line end and is copied as an
    // ordinary character.
    if (c == '\n' || (c == '\r' && Peek(1) == '\n')) {
      if (!triple) {
        Fail(tok->pos, "unterminated string literal");
        return;
      }
      // Every line ending in the source stands for one line feed.
      pos_ += c == '\r' ? 2 : 1;
      StartLine();
      out.push_back('\n');
      continue;
    }
    if (c != '\\') {
      // Bytes are copied as they stand, without decoding, so a multi-byte character passes through
      // one byte at a time.
      out.push_back(c);
      ++pos_;
      continue;
    }
    if (raw) {
      // The backslash stays, but it still keeps the next character from
      // closing the literal (a quote) or ending it (a newline).
      ++pos_;
      out.push_back('\\');
      // The top of the loop reports the unterminated literal.
      if (AtEnd()) continue;
      char n = src_[pos_];
      // An escaped line break is allowed in a raw literal with single quotes too, and adds a
      // backslash and a line feed to the text.
      if (n == '\n' || (n == '\r' && Peek(1) == '\n')) {
        pos_ += n == '\r' ? 2 : 1;
        StartLine();
        out.push_back('\n');
      } else {
        out.push_back(n);
        ++pos_;
      }
      continue;
    }
    // A false result means that the error is already recorded, so there is nothing to add here.
    if (!ScanEscape(&out)) return;
  }
  // The kind is set only once the closing quote has been found. Raw literals get no kind of their
  // own, as their text is already final.
  tok->kind = bytes ? Token::Bytes : Token::String;
}

// Decodes one escape sequence; pos_ is at the backslash.
bool Scanner::ScanEscape(std::string* out) {
  // Errors point at the backslash itself, so its position is saved before pos_ moves on. On
  // success pos_ ends after the whole sequence.
  Pos p = PosAt(pos_);
  ++pos_;
  if (AtEnd()) return true;  // the caller reports the unterminated literal
  char c = src_[pos_];
  // Zero means that no one-character escape matched. It is free for this use because \0 is handled
  // as an octal escape further down.
  char simple = 0;
  switch (c) {
    case '\n':
      // A backslash at the end of a line joins it to the next: both characters vanish from the
      // value, even in a literal with single quotes.
      ++pos_;
      StartLine();
      return true;
    case '\r':
      // A carriage return alone is no line end, so it leaves the switch and is reported as an
      // invalid escape.
      if (Peek(1) != '\n') break;
      pos_ += 2;
      StartLine();
      return true;
    case 'a':
      simple = '\a';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'v':
      simple = '\v';
      break;
    case '\\':
    case '\'':
    case '"':
      simple = c;
      break;
    case 'x':
    case 'u':
    case 'U': {
      // The digit count is fixed, so \x41 is complete after two digits and any character after
      // them is ordinary text. Eight digits just fit the 32-bit value.
      int n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      uint32_t v = 0;
      for (int i = 1; i <= n; ++i) {
        char h = Peek(i);
        if (!IsHexDigit(h)) {
          Fail(p, base::Format("invalid escape sequence \\%c: want %d hex digits", c, n));
          return false;
        }
        v = v * 16 + HexValue(h);
      }
      if (c != 'x' && (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))) {
        Fail(p, base::Format("invalid escape sequence \\%c%.*s: not a Unicode code point", c, n,
                             src_.data() + pos_ + 1));
        return false;
      }
      // Skips the letter and its digits; the backslash was passed at the start.
      pos_ += n + 1;
      if (c == 'x') {
        out->push_back(static_cast<char>(v));
      } else {
        base::AppendRune(*out, v);
      }
      return true;
    }
    default:
      if (c >= '0' && c <= '7') {
        // Takes one to three octal digits and stops at the first other character. \101 is 65, the
        // letter A, and \18 is the byte 1 followed by an ordinary 8.
        int v = 0, i = 0;
        while (i < 3 && Peek(i) >= '0' && Peek(i) <= '7') v = v * 8 + (Peek(i++) - '0');
        // Three octal digits reach 511, so \400, which is 256, would not fit into a byte and is
        // refused.
        if (v > 255) {
          Fail(p, base::Format("invalid escape sequence \\%.*s: octal value above 255", i,
                               src_.data() + pos_));
          return false;
        }
        out->push_back(static_cast<char>(v));
        pos_ += i;
        return true;
      }
      break;
  }
  if (simple != 0) {
    out->push_back(simple);
    ++pos_;
    return true;
  }
  // Show the character after the backslash as written, unless it is a
  // control character or invalid UTF-8.
  size_t j = pos_;
  bool valid;
  // Decodes the whole character, not just its first byte, so that a multi-byte one appears
  // complete in the message. An unknown escape such as \q is an error here; the backslash is not
  // kept as text.
  char32_t r = base::DecodeRune(src_, j, &valid);
  std::string shown = valid && r > 0x20 && r != 0x7F
                          ? "\\" + std::string(src_.substr(pos_, j - pos_))
                          : "\\ followed by " + ShowChar(r);
  Fail(p, "invalid escape sequence " + shown);
  return false;
}

namespace {

// Both ends are included, so a single character has lo equal to hi.
struct Range {
  char32_t lo, hi;
};

// Unicode letters (categories Lu, Ll, Lt, Lm, Lo) and decimal digits (Nd)
// above U+007F, as sorted ranges. Generated from the Unicode 14.0 database.
// clang-format off
constexpr Range kLetters[] = {
    {0xAA, 0xAA}, {0xB5, 0xB5}, {0xBA, 0xBA}, {0xC0, 0xD6}, {0xD8, 0xF6}, {0xF8, 0x2C1},
    {0x2C6, 0x2D1}, {0x2E0, 0x2E4}, {0x2EC, 0x2EC}, {0x2EE, 0x2EE}, {0x370, 0x374}, {0x376, 0x377},
    {0x37A, 0x37D}, {0x37F, 0x37F}, {0x386, 0x386}, {0x388, 0x38A}, {0x38C, 0x38C}, {0x38E, 0x3A1},
    {0x3A3, 0x3F5}, {0x3F7, 0x481}, {0x48A, 0x52F}, {0x531, 0x556}, {0x559, 0x559}, {0x560, 0x588},
    {0x5D0, 0x5EA}, {0x5EF, 0x5F2}, {0x620, 0x64A}, {0x66E, 0x66F}, {0x671, 0x6D3}, {0x6D5, 0x6D5},
    {0x6E5, 0x6E6}, {0x6EE, 0x6EF}, {0x6FA, 0x6FC}, {0x6FF, 0x6FF}, {0x710, 0x710}, {0x712, 0x72F},
    {0x74D, 0x7A5}, {0x7B1, 0x7B1}, {0x7CA, 0x7EA}, {0x7F4, 0x7F5}, {0x7FA, 0x7FA}, {0x800, 0x815},
    {0x81A, 0x81A}, {0x824, 0x824}, {0x828, 0x828}, {0x840, 0x858}, {0x860, 0x86A}, {0x870, 0x887},
    {0x889, 0x88E}, {0x8A0, 0x8C9}, {0x904, 0x939}, {0x93D, 0x93D}, {0x950, 0x950}, {0x958, 0x961},
    {0x971, 0x980}, {0x985, 0x98C}, {0x98F, 0x990}, {0x993, 0x9A8}, {0x9AA, 0x9B0}, {0x9B2, 0x9B2},
    {0x9B6, 0x9B9}, {0x9BD, 0x9BD}, {0x9CE, 0x9CE}, {0x9DC, 0x9DD}, {0x9DF, 0x9E1}, {0x9F0, 0x9F1},
    {0x9FC, 0x9FC}, {0xA05, 0xA0A}, {0xA0F, 0xA10}, {0xA13, 0xA28}, {0xA2A, 0xA30}, {0xA32, 0xA33},
    {0xA35, 0xA36}, {0xA38, 0xA39}, {0xA59, 0xA5C}, {0xA5E, 0xA5E}, {0xA72, 0xA74}, {0xA85, 0xA8D},
    {0xA8F, 0xA91}, {0xA93, 0xAA8}, {0xAAA, 0xAB0}, {0xAB2, 0xAB3}, {0xAB5, 0xAB9}, {0xABD, 0xABD},
    {0xAD0, 0xAD0}, {0xAE0, 0xAE1}, {0xAF9, 0xAF9}, {0xB05, 0xB0C}, {0xB0F, 0xB10}, {0xB13, 0xB28},
    {0xB2A, 0xB30}, {0xB32, 0xB33}, {0xB35, 0xB39}, {0xB3D, 0xB3D}, {0xB5C, 0xB5D}, {0xB5F, 0xB61},
    {0xB71, 0xB71}, {0xB83, 0xB83}, {0xB85, 0xB8A}, {0xB8E, 0xB90}, {0xB92, 0xB95}, {0xB99, 0xB9A},
    {0xB9C, 0xB9C}, {0xB9E, 0xB9F}, {0xBA3, 0xBA4}, {0xBA8, 0xBAA}, {0xBAE, 0xBB9}, {0xBD0, 0xBD0},
    {0xC05, 0xC0C}, {0xC0E, 0xC10}, {0xC12, 0xC28}, {0xC2A, 0xC39}, {0xC3D, 0xC3D}, {0xC58, 0xC5A},
    {0xC5D, 0xC5D}, {0xC60, 0xC61}, {0xC80, 0xC80}, {0xC85, 0xC8C}, {0xC8E, 0xC90}, {0xC92, 0xCA8},
    {0xCAA, 0xCB3}, {0xCB5, 0xCB9}, {0xCBD, 0xCBD}, {0xCDD, 0xCDE}, {0xCE0, 0xCE1}, {0xCF1, 0xCF2},
    {0xD04, 0xD0C}, {0xD0E, 0xD10}, {0xD12, 0xD3A}, {0xD3D, 0xD3D}, {0xD4E, 0xD4E}, {0xD54, 0xD56},
    {0xD5F, 0xD61}, {0xD7A, 0xD7F}, {0xD85, 0xD96}, {0xD9A, 0xDB1}, {0xDB3, 0xDBB}, {0xDBD, 0xDBD},
    {0xDC0, 0xDC6}, {0xE01, 0xE30}, {0xE32, 0xE33}, {0xE40, 0xE46}, {0xE81, 0xE82}, {0xE84, 0xE84},
    {0xE86, 0xE8A}, {0xE8C, 0xEA3}, {0xEA5, 0xEA5}, {0xEA7, 0xEB0}, {0xEB2, 0xEB3}, {0xEBD, 0xEBD},
    {0xEC0, 0xEC4}, {0xEC6, 0xEC6}, {0xEDC, 0xEDF}, {0xF00, 0xF00}, {0xF40, 0xF47}, {0xF49, 0xF6C},
    {0xF88, 0xF8C}, {0x1000, 0x102A}, {0x103F, 0x103F}, {0x1050, 0x1055}, {0x105A, 0x105D},
    {0x1061, 0x1061}, {0x1065, 0x1066}, {0x106E, 0x1070}, {0x1075, 0x1081}, {0x108E, 0x108E},
    {0x10A0, 0x10C5}, {0x10C7, 0x10C7}, {0x10CD, 0x10CD}, {0x10D0, 0x10FA}, {0x10FC, 0x1248},
    {0x124A, 0x124D}, {0x1250, 0x1256}, {0x1258, 0x1258}, {0x125A, 0x125D}, {0x1260, 0x1288},
    {0x128A, 0x128D}, {0x1290, 0x12B0}, {0x12B2, 0x12B5}, {0x12B8, 0x12BE}, {0x12C0, 0x12C0},
    {0x12C2, 0x12C5}, {0x12C8, 0x12D6}, {0x12D8, 0x1310}, {0x1312, 0x1315}, {0x1318, 0x135A},
    {0x1380, 0x138F}, {0x13A0, 0x13F5}, {0x13F8, 0x13FD}, {0x1401, 0x166C}, {0x166F, 0x167F},
    {0x1681, 0x169A}, {0x16A0, 0x16EA}, {0x16F1, 0x16F8}, {0x1700, 0x1711}, {0x171F, 0x1731},
    {0x1740, 0x1751}, {0x1760, 0x176C}, {0x176E, 0x1770}, {0x1780, 0x17B3}, {0x17D7, 0x17D7},
    {0x17DC, 0x17DC}, {0x1820, 0x1878}, {0x1880, 0x1884}, {0x1887, 0x18A8}, {0x18AA, 0x18AA},
    {0x18B0, 0x18F5}, {0x1900, 0x191E}, {0x1950, 0x196D}, {0x1970, 0x1974}, {0x1980, 0x19AB},
    {0x19B0, 0x19C9}, {0x1A00, 0x1A16}, {0x1A20, 0x1A54}, {0x1AA7, 0x1AA7}, {0x1B05, 0x1B33},
    {0x1B45, 0x1B4C}, {0x1B83, 0x1BA0}, {0x1BAE, 0x1BAF}, {0x1BBA, 0x1BE5}, {0x1C00, 0x1C23},
    {0x1C4D, 0x1C4F}, {0x1C5A, 0x1C7D}, {0x1C80, 0x1C88}, {0x1C90, 0x1CBA}, {0x1CBD, 0x1CBF},
    {0x1CE9, 0x1CEC}, {0x1CEE, 0x1CF3}, {0x1CF5, 0x1CF6}, {0x1CFA, 0x1CFA}, {0x1D00, 0x1DBF},
    {0x1E00, 0x1F15}, {0x1F18, 0x1F1D}, {0x1F20, 0x1F45}, {0x1F48, 0x1F4D}, {0x1F50, 0x1F57},
    {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4},
    {0x1FB6, 0x1FBC}, {0x1FBE, 0x1FBE}, {0x1FC2, 0x1FC4}, {0x1FC6, 0x1FCC}, {0x1FD0, 0x1FD3},
    {0x1FD6, 0x1FDB}, {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFC}, {0x2071, 0x2071},
    {0x207F, 0x207F}, {0x2090, 0x209C}, {0x2102, 0x2102}, {0x2107, 0x2107}, {0x210A, 0x2113},
    {0x2115, 0x2115}, {0x2119, 0x211D}, {0x2124, 0x2124}, {0x2126, 0x2126}, {0x2128, 0x2128},
    {0x212A, 0x212D}, {0x212F, 0x2139}, {0x213C, 0x213F}, {0x2145, 0x2149}, {0x214E, 0x214E},
    {0x2183, 0x2184}, {0x2C00, 0x2CE4}, {0x2CEB, 0x2CEE}, {0x2CF2, 0x2CF3}, {0x2D00, 0x2D25},
    {0x2D27, 0x2D27}, {0x2D2D, 0x2D2D}, {0x2D30, 0x2D67}, {0x2D6F, 0x2D6F}, {0x2D80, 0x2D96},
    {0x2DA0, 0x2DA6}, {0x2DA8, 0x2DAE}, {0x2DB0, 0x2DB6}, {0x2DB8, 0x2DBE}, {0x2DC0, 0x2DC6},
    {0x2DC8, 0x2DCE}, {0x2DD0, 0x2DD6}, {0x2DD8, 0x2DDE}, {0x2E2F, 0x2E2F}, {0x3005, 0x3006},
    {0x3031, 0x3035}, {0x303B, 0x303C}, {0x3041, 0x3096}, {0x309D, 0x309F}, {0x30A1, 0x30FA},
    {0x30FC, 0x30FF}, {0x3105, 0x312F}, {0x3131, 0x318E}, {0x31A0, 0x31BF}, {0x31F0, 0x31FF},
    {0x3400, 0x4DBF}, {0x4E00, 0xA48C}, {0xA4D0, 0xA4FD}, {0xA500, 0xA60C}, {0xA610, 0xA61F},
    {0xA62A, 0xA62B}, {0xA640, 0xA66E}, {0xA67F, 0xA69D}, {0xA6A0, 0xA6E5}, {0xA717, 0xA71F},
    {0xA722, 0xA788}, {0xA78B, 0xA7CA}, {0xA7D0, 0xA7D1}, {0xA7D3, 0xA7D3}, {0xA7D5, 0xA7D9},
    {0xA7F2, 0xA801}, {0xA803, 0xA805}, {0xA807, 0xA80A}, {0xA80C, 0xA822}, {0xA840, 0xA873},
    {0xA882, 0xA8B3}, {0xA8F2, 0xA8F7}, {0xA8FB, 0xA8FB}, {0xA8FD, 0xA8FE}, {0xA90A, 0xA925},
    {0xA930, 0xA946}, {0xA960, 0xA97C}, {0xA984, 0xA9B2}, {0xA9CF, 0xA9CF}, {0xA9E0, 0xA9E4},
    {0xA9E6, 0xA9EF}, {0xA9FA, 0xA9FE}, {0xAA00, 0xAA28}, {0xAA40, 0xAA42}, {0xAA44, 0xAA4B},
    {0xAA60, 0xAA76}, {0xAA7A, 0xAA7A}, {0xAA7E, 0xAAAF}, {0xAAB1, 0xAAB1}, {0xAAB5, 0xAAB6},
    {0xAAB9, 0xAABD}, {0xAAC0, 0xAAC0}, {0xAAC2, 0xAAC2}, {0xAADB, 0xAADD}, {0xAAE0, 0xAAEA},
    {0xAAF2, 0xAAF4}, {0xAB01, 0xAB06}, {0xAB09, 0xAB0E}, {0xAB11, 0xAB16}, {0xAB20, 0xAB26},
    {0xAB28, 0xAB2E}, {0xAB30, 0xAB5A}, {0xAB5C, 0xAB69}, {0xAB70, 0xABE2}, {0xAC00, 0xD7A3},
    {0xD7B0, 0xD7C6}, {0xD7CB, 0xD7FB}, {0xF900, 0xFA6D}, {0xFA70, 0xFAD9}, {0xFB00, 0xFB06},
    {0xFB13, 0xFB17}, {0xFB1D, 0xFB1D}, {0xFB1F, 0xFB28}, {0xFB2A, 0xFB36}, {0xFB38, 0xFB3C},
    {0xFB3E, 0xFB3E}, {0xFB40, 0xFB41}, {0xFB43, 0xFB44}, {0xFB46, 0xFBB1}, {0xFBD3, 0xFD3D},
    {0xFD50, 0xFD8F}, {0xFD92, 0xFDC7}, {0xFDF0, 0xFDFB}, {0xFE70, 0xFE74}, {0xFE76, 0xFEFC},
    {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}, {0xFF66, 0xFFBE}, {0xFFC2, 0xFFC7}, {0xFFCA, 0xFFCF},
    {0xFFD2, 0xFFD7}, {0xFFDA, 0xFFDC}, {0x10000, 0x1000B}, {0x1000D, 0x10026}, {0x10028, 0x1003A},
    {0x1003C, 0x1003D}, {0x1003F, 0x1004D}, {0x10050, 0x1005D}, {0x10080, 0x100FA},
    {0x10280, 0x1029C}, {0x102A0, 0x102D0}, {0x10300, 0x1031F}, {0x1032D, 0x10340},
    {0x10342, 0x10349}, {0x10350, 0x10375}, {0x10380, 0x1039D}, {0x103A0, 0x103C3},
    {0x103C8, 0x103CF}, {0x10400, 0x1049D}, {0x104B0, 0x104D3}, {0x104D8, 0x104FB},
    {0x10500, 0x10527}, {0x10530, 0x10563}, {0x10570, 0x1057A}, {0x1057C, 0x1058A},
    {0x1058C, 0x10592}, {0x10594, 0x10595}, {0x10597, 0x105A1}, {0x105A3, 0x105B1},
    {0x105B3, 0x105B9}, {0x105BB, 0x105BC}, {0x10600, 0x10736}, {0x10740, 0x10755},
    {0x10760, 0x10767}, {0x10780, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA},
    {0x10800, 0x10805}, {0x10808, 0x10808}, {0x1080A, 0x10835}, {0x10837, 0x10838},
    {0x1083C, 0x1083C}, {0x1083F, 0x10855}, {0x10860, 0x10876}, {0x10880, 0x1089E},
    {0x108E0, 0x108F2}, {0x108F4, 0x108F5}, {0x10900, 0x10915}, {0x10920, 0x10939},
    {0x10980, 0x109B7}, {0x109BE, 0x109BF}, {0x10A00, 0x10A00}, {0x10A10, 0x10A13},
    {0x10A15, 0x10A17}, {0x10A19, 0x10A35}, {0x10A60, 0x10A7C}, {0x10A80, 0x10A9C},
    {0x10AC0, 0x10AC7}, {0x10AC9, 0x10AE4}, {0x10B00, 0x10B35}, {0x10B40, 0x10B55},
    {0x10B60, 0x10B72}, {0x10B80, 0x10B91}, {0x10C00, 0x10C48}, {0x10C80, 0x10CB2},
    {0x10CC0, 0x10CF2}, {0x10D00, 0x10D23}, {0x10E80, 0x10EA9}, {0x10EB0, 0x10EB1},
    {0x10F00, 0x10F1C}, {0x10F27, 0x10F27}, {0x10F30, 0x10F45}, {0x10F70, 0x10F81},
    {0x10FB0, 0x10FC4}, {0x10FE0, 0x10FF6}, {0x11003, 0x11037}, {0x11071, 0x11072},
    {0x11075, 0x11075}, {0x11083, 0x110AF}, {0x110D0, 0x110E8}, {0x11103, 0x11126},
    {0x11144, 0x11144}, {0x11147, 0x11147}, {0x11150, 0x11172}, {0x11176, 0x11176},
    {0x11183, 0x111B2}, {0x111C1, 0x111C4}, {0x111DA, 0x111DA}, {0x111DC, 0x111DC},
    {0x11200, 0x11211}, {0x11213, 0x1122B}, {0x11280, 0x11286}, {0x11288, 0x11288},
    {0x1128A, 0x1128D}, {0x1128F, 0x1129D}, {0x1129F, 0x112A8}, {0x112B0, 0x112DE},
    {0x11305, 0x1130C}, {0x1130F, 0x11310}, {0x11313, 0x11328}, {0x1132A, 0x11330},
    {0x11332, 0x11333}, {0x11335, 0x11339}, {0x1133D, 0x1133D}, {0x11350, 0x11350},
    {0x1135D, 0x11361}, {0x11400, 0x11434}, {0x11447, 0x1144A}, {0x1145F, 0x11461},
    {0x11480, 0x114AF}, {0x114C4, 0x114C5}, {0x114C7, 0x114C7}, {0x11580, 0x115AE},
    {0x115D8, 0x115DB}, {0x11600, 0x1162F}, {0x11644, 0x11644}, {0x11680, 0x116AA},
    {0x116B8, 0x116B8}, {0x11700, 0x1171A}, {0x11740, 0x11746}, {0x11800, 0x1182B},
    {0x118A0, 0x118DF}, {0x118FF, 0x11906}, {0x11909, 0x11909}, {0x1190C, 0x11913},
    {0x11915, 0x11916}, {0x11918, 0x1192F}, {0x1193F, 0x1193F}, {0x11941, 0x11941},
    {0x119A0, 0x119A7}, {0x119AA, 0x119D0}, {0x119E1, 0x119E1}, {0x119E3, 0x119E3},
    {0x11A00, 0x11A00}, {0x11A0B, 0x11A32}, {0x11A3A, 0x11A3A}, {0x11A50, 0x11A50},
    {0x11A5C, 0x11A89}, {0x11A9D, 0x11A9D}, {0x11AB0, 0x11AF8}, {0x11C00, 0x11C08},
    {0x11C0A, 0x11C2E}, {0x11C40, 0x11C40}, {0x11C72, 0x11C8F}, {0x11D00, 0x11D06},
    {0x11D08, 0x11D09}, {0x11D0B, 0x11D30}, {0x11D46, 0x11D46}, {0x11D60, 0x11D65},
    {0x11D67, 0x11D68}, {0x11D6A, 0x11D89}, {0x11D98, 0x11D98}, {0x11EE0, 0x11EF2},
    {0x11FB0, 0x11FB0}, {0x12000, 0x12399}, {0x12480, 0x12543}, {0x12F90, 0x12FF0},
    {0x13000, 0x1342E}, {0x14400, 0x14646}, {0x16800, 0x16A38}, {0x16A40, 0x16A5E},
    {0x16A70, 0x16ABE}, {0x16AD0, 0x16AED}, {0x16B00, 0x16B2F}, {0x16B40, 0x16B43},
    {0x16B63, 0x16B77}, {0x16B7D, 0x16B8F}, {0x16E40, 0x16E7F}, {0x16F00, 0x16F4A},
    {0x16F50, 0x16F50}, {0x16F93, 0x16F9F}, {0x16FE0, 0x16FE1}, {0x16FE3, 0x16FE3},
    {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3},
    {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B150, 0x1B152},
    {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A}, {0x1BC70, 0x1BC7C},
    {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99}, {0x1D400, 0x1D454}, {0x1D456, 0x1D49C},
    {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2}, {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC},
    {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB}, {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505},
    {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514}, {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539},
    {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544}, {0x1D546, 0x1D546}, {0x1D54A, 0x1D550},
    {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D6C0}, {0x1D6C2, 0x1D6DA}, {0x1D6DC, 0x1D6FA},
    {0x1D6FC, 0x1D714}, {0x1D716, 0x1D734}, {0x1D736, 0x1D74E}, {0x1D750, 0x1D76E},
    {0x1D770, 0x1D788}, {0x1D78A, 0x1D7A8}, {0x1D7AA, 0x1D7C2}, {0x1D7C4, 0x1D7CB},
    {0x1DF00, 0x1DF1E}, {0x1E100, 0x1E12C}, {0x1E137, 0x1E13D}, {0x1E14E, 0x1E14E},
    {0x1E290, 0x1E2AD}, {0x1E2C0, 0x1E2EB}, {0x1E7E0, 0x1E7E6}, {0x1E7E8, 0x1E7EB},
    {0x1E7ED, 0x1E7EE}, {0x1E7F0, 0x1E7FE}, {0x1E800, 0x1E8C4}, {0x1E900, 0x1E943},
    {0x1E94B, 0x1E94B}, {0x1EE00, 0x1EE03}, {0x1EE05, 0x1EE1F}, {0x1EE21, 0x1EE22},
    {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27}, {0x1EE29, 0x1EE32}, {0x1EE34, 0x1EE37},
    {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42}, {0x1EE47, 0x1EE47},
    {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52},
    {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57}, {0x1EE59, 0x1EE59}, {0x1EE5B, 0x1EE5B},
    {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F}, {0x1EE61, 0x1EE62}, {0x1EE64, 0x1EE64},
    {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77}, {0x1EE79, 0x1EE7C},
    {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B}, {0x1EEA1, 0x1EEA3},
    {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B738},
    {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D},
    {0x30000, 0x3134A},
};

// These may continue a name but not start one. They never form numbers, because ScanNumber accepts
// ASCII digits only: U+0660 at the start of a token is an unexpected character.
constexpr Range kDigits[] = {
    {0x660, 0x669}, {0x6F0, 0x6F9}, {0x7C0, 0x7C9}, {0x966, 0x96F}, {0x9E6, 0x9EF}, {0xA66, 0xA6F},
    {0xAE6, 0xAEF}, {0xB66, 0xB6F}, {0xBE6, 0xBEF}, {0xC66, 0xC6F}, {0xCE6, 0xCEF}, {0xD66, 0xD6F},
    {0xDE6, 0xDEF}, {0xE50, 0xE59}, {0xED0, 0xED9}, {0xF20, 0xF29}, {0x1040, 0x1049},
    {0x1090, 0x1099}, {0x17E0, 0x17E9}, {0x1810, 0x1819}, {0x1946, 0x194F}, {0x19D0, 0x19D9},
    {0x1A80, 0x1A89}, {0x1A90, 0x1A99}, {0x1B50, 0x1B59}, {0x1BB0, 0x1BB9}, {0x1C40, 0x1C49},
    {0x1C50, 0x1C59}, {0xA620, 0xA629}, {0xA8D0, 0xA8D9}, {0xA900, 0xA909}, {0xA9D0, 0xA9D9},
    {0xA9F0, 0xA9F9}, {0xAA50, 0xAA59}, {0xABF0, 0xABF9}, {0xFF10, 0xFF19}, {0x104A0, 0x104A9},
    {0x10D30, 0x10D39}, {0x11066, 0x1106F}, {0x110F0, 0x110F9}, {0x11136, 0x1113F},
    {0x111D0, 0x111D9}, {0x112F0, 0x112F9}, {0x11450, 0x11459}, {0x114D0, 0x114D9},
    {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x11739}, {0x118E0, 0x118E9},
    {0x11950, 0x11959}, {0x11C50, 0x11C59}, {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9},
    {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF},
    {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9}, {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9},
};
// clang-format on

template <size_t N>
bool InRanges(const Range (&ranges)[N], char32_t r) {
  // Finds the first range that starts after r, so the range just before it is the only one that
  // can hold r. This needs the tables sorted and free of overlaps; an entry added out of order
  // would make lookups fail without any error.
  const Range* it = std::upper_bound(std::begin(ranges), std::end(ranges), r,
                                     [](char32_t v, const Range& x) { return v < x.lo; });
  // If the search stops at the first range, r lies below the whole table. For 0xD7 among the
  // letters, the search stops at the range starting at 0xD8, and the one before it ends at 0xD6,
  // so the answer is no.
  return it != std::begin(ranges) && r <= (it - 1)->hi;
}

bool IsUnicodeLetter(char32_t r) { return InRanges(kLetters, r); }
bool IsUnicodeDigit(char32_t r) { return InRanges(kDigits, r); }

}  // namespace
}  // namespace fenra::starlark::syntax
