/*
 * Turns selector text into a list of alternatives and tests whether one node of a Document fits
 * any of them. The recursive-descent parsing methods share a cursor and the first error found;
 * they return false on failure, which Run turns into an error with an offset. An alternative is a
 * row of compounds with the combinators between them, and #id and .class are stored as plain
 * attribute tests. Matching starts with the rightmost compound on the node itself and climbs
 * parent links, so descendants are not searched. :not makes both halves recursive: it parses a
 * nested group, later matched on the same node.
 */
#include "modules/internal/selector.h"

#include <optional>
#include <utility>

namespace fenra::modules::internal {

namespace {

using AttrTest = Selector::AttrTest;
using Complex = Selector::Complex;
using Compound = Selector::Compound;
using Pseudo = Selector::Pseudo;

// :not(...) inside :not(...) is allowed this deep, which bounds the parser's
// recursion.
constexpr int kMaxNesting = 16;
// Largest number accepted in :nth-child. Number parsing checks it after each digit, so v * 10 + 9
// stays far below the int64_t limit, and so does the subtraction in MatchNth.
constexpr int64_t kMaxNth = 1'000'000'000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Bytes from 0x80 up count as name characters, so UTF-8 names pass through whole. The cast is
// needed because char may be signed, which would make those bytes negative.
bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsName(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-'; }
// Folds ASCII letters only and leaves the bytes of multi-byte UTF-8 characters as they are.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  base::Result<std::vector<Complex>> Run() {
    std::vector<Complex> group;
    if (!Group(&group, 0)) return Fail();
    // Group stops without consuming a ')', which only :not can use. At the top level it is left
    // over, as in "a)", and is an error.
    if (pos_ < s_.size()) {
      SetError(base::Format("unexpected '%c'", s_[pos_]));
      return Fail();
    }
    return group;
  }

 private:
  base::Error Fail() const {
    return base::Error(base::Format("invalid selector \"%.*s\": %s at offset %zu",
                                    static_cast<int>(s_.size()), s_.data(), error_.c_str(),
                                    error_pos_));
  }
  // Keeps only the first error, which comes from the innermost method and so is the most precise:
  // for a bad escape after '#', "invalid escape" survives the caller's "expected a name after
  // '#'". Returns false so that callers can fail in one statement.
  bool SetError(std::string msg) {
    if (error_.empty()) {
      error_ = std::move(msg);
      error_pos_ = pos_;
    }
    return false;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Gives '\0' at the end, so callers can compare characters without a bounds check. A NUL in the
  // text looks the same, so AtEnd decides where the end itself matters.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  bool SkipSpace() {
    size_t start = pos_;
    while (!AtEnd() && IsSpace(s_[pos_])) ++pos_;
    return pos_ > start;
  }

  // group := complex (',' complex)*, ending at the end or at ')'.
  bool Group(std::vector<Complex>* out, int depth) {
    // Run starts at depth 0 and each :not adds one, so sixteen nested :not are accepted and the
    // seventeenth fails here.
    if (depth > kMaxNesting) return SetError("selectors nested too deeply");
    for (;;) {
      Complex c;
      if (!ComplexSel(&c, depth)) return false;
      out->push_back(std::move(c));
      if (Peek() != ',') return true;
      ++pos_;
    }
  }

  bool ComplexSel(Complex* out, int depth) {
    SkipSpace();
    Compound first;
    if (!CompoundSel(&first, depth)) return false;
    out->compounds.push_back(std::move(first));
    for (;;) {
      // Whitespace is itself the descendant combinator, but only if another compound follows. "a >
      // b" and "a , b" also have space here, so the next character is examined before deciding.
      // With neither space nor '>', as in "[x]b", the text is rejected.
      bool space = SkipSpace();
      char c = Peek();
      if (AtEnd() || c == ',' || c == ')') return true;
      Selector::Combinator comb = Selector::Combinator::Descendant;
      if (c == '>') {
        comb = Selector::Combinator::Child;
        ++pos_;
        SkipSpace();
      } else if (c == '+' || c == '~') {
        return SetError(base::Format("unsupported combinator '%c'", c));
      } else if (!space) {
        return SetError(base::Format("unexpected '%c'", c));
      }
      Compound next;
      if (!CompoundSel(&next, depth)) return false;
      // Pushed only once the right-hand compound has parsed, so combinators[i] joins compounds[i]
      // and compounds[i + 1], and there is one combinator fewer than compounds. SegmentStart
      // relies on this.
      out->combinators.push_back(comb);
      out->compounds.push_back(std::move(next));
    }
  }

  bool CompoundSel(Compound* out, int depth) {
    bool any = false;
    // '*' leaves the type empty, which MatchCompound takes as any element, just as when no type is
    // written.
    if (Peek() == '*') {
      ++pos_;
      any = true;
    } else if (StartsIdent()) {
      std::string name;
      if (!Ident(&name)) return false;
      out->type = Lower(std::move(name));
      any = true;
    }
    for (;;) {
      char c = Peek();
      if (c == '#') {
        ++pos_;
        std::string id;
        // Name is called without StartsIdent, so an id may begin with a digit, as in "#1a"; a
        // class name may not.
        if (!Name(&id)) return SetError("expected a name after '#'");
        out->attrs.push_back({"id", AttrTest::Op::Equals, std::move(id)});
      } else if (c == '.') {
        ++pos_;
        std::string cls;
        if (!StartsIdent() || !Ident(&cls)) return SetError("expected a class name after '.'");
        out->attrs.push_back({"class", AttrTest::Op::Includes, std::move(cls)});
      } else if (c == '[') {
        if (!Attr(out)) return false;
      } else if (c == ':') {
        if (!PseudoSel(out, depth)) return false;
      } else {
        break;
      }
      any = true;
    }
    if (!any) {
      if (AtEnd() || Peek() == ',' || Peek() == ')') return SetError("expected a selector");
      return SetError(base::Format("unexpected '%c'", Peek()));
    }
    return true;
  }

  bool Attr(Compound* out) {
    ++pos_;  // '['
    SkipSpace();
    AttrTest t;
    if (!StartsIdent() || !Ident(&t.name)) return SetError("expected an attribute name");
    // Only the name is folded; the value keeps its case and is compared exactly.
    t.name = Lower(std::move(t.name));
    SkipSpace();
    char c = Peek();
    if (c == ']') {
      ++pos_;
      out->attrs.push_back(std::move(t));
      return true;
    }
    static constexpr std::pair<char, AttrTest::Op> kOps[] = {
        {'~', AttrTest::Op::Includes}, {'|', AttrTest::Op::DashMatch}, {'^', AttrTest::Op::Prefix},
        {'$', AttrTest::Op::Suffix},   {'*', AttrTest::Op::Substring},
    };
    if (c == '=') {
      t.op = AttrTest::Op::Equals;
      ++pos_;
    } else {
      bool found = false;
      // The loop runs on after a match, but the operator characters all differ and c is not read
      // again, so at most one entry applies.
      for (const auto& [ch, op] : kOps) {
        if (c == ch && pos_ + 1 < s_.size() && s_[pos_ + 1] == '=') {
          t.op = op;
          pos_ += 2;
          found = true;
        }
      }
      if (!found) return SetError("expected an attribute operator or ']'");
    }
    SkipSpace();
    c = Peek();
    // A quoted value may be empty or hold any characters; an unquoted one must be an identifier,
    // so [a=1] is rejected while [a="1"] is accepted.
    if (c == '"' || c == '\'') {
      if (!String(&t.value)) return false;
    } else if (!StartsIdent() || !Ident(&t.value)) {
      return SetError("expected an attribute value");
    }
    SkipSpace();
    if (Peek() != ']') return SetError("expected ']'");
    ++pos_;
    out->attrs.push_back(std::move(t));
    return true;
  }

  bool PseudoSel(Compound* out, int depth) {
    ++pos_;  // ':'
    if (Peek() == ':') return SetError("pseudo-elements are not supported");
    size_t start = pos_;
    std::string name;
    if (!StartsIdent() || !Ident(&name)) return SetError("expected a pseudo-class name");
    name = Lower(std::move(name));
    Pseudo p;
    if (name == "first-child" || name == "last-child") {
      p.kind = name == "first-child" ? Pseudo::Kind::FirstChild : Pseudo::Kind::LastChild;
      if (Peek() == '(') return SetError(base::Format(":%s takes no argument", name.c_str()));
    } else if (name == "nth-child") {
      p.kind = Pseudo::Kind::NthChild;
      if (Peek() != '(') return SetError("expected '(' after :nth-child");
      ++pos_;
      // The argument grammar has no parentheses, so the first ')' ends it. The cursor moves past
      // it only after Nth succeeds, which makes errors point at the start of the argument.
      size_t close = s_.find(')', pos_);
      if (close == std::string_view::npos) return SetError("expected ')'");
      if (!Nth(s_.substr(pos_, close - pos_), &p.a, &p.b)) return false;
      pos_ = close + 1;
    } else if (name == "not") {
      p.kind = Pseudo::Kind::Not;
      if (Peek() != '(') return SetError("expected '(' after :not");
      ++pos_;
      // The nested group may itself be a comma list with combinators. It ends at ')' or at the end
      // of the text, so the closing parenthesis still has to be checked.
      if (!Group(&p.group, depth + 1)) return false;
      SkipSpace();
      if (Peek() != ')') return SetError("expected ')'");
      ++pos_;
    } else {
      // Moves back so that the reported offset is that of the name, not of what follows it.
      pos_ = start;
      return SetError(base::Format("unsupported pseudo-class :%s", name.c_str()));
    }
    out->pseudos.push_back(std::move(p));
    return true;
  }

  // The argument of :nth-child: odd, even, or an+b with optional parts.
  bool Nth(std::string_view arg, int64_t* a, int64_t* b) {
    // Spaces are dropped first, so "2n + 1" is read as "2n+1".
    std::string t;
    for (char c : arg) {
      if (!IsSpace(c)) t += c;
    }
    t = Lower(std::move(t));
    if (t == "odd") {
      *a = 2;
      *b = 1;
      return true;
    }
    if (t == "even") {
      *a = 2;
      *b = 0;
      return true;
    }
    size_t i = 0;
    // Fails without storing when there are no digits or the value passes kMaxNth. In the second
    // case i rests on a digit, so the checks below reject the argument instead of taking the
    // digits as absent.
    auto number = [&](int64_t* out) {
      size_t start = i;
      int64_t v = 0;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        v = v * 10 + (t[i] - '0');
        if (v > kMaxNth) return false;
        ++i;
      }
      *out = v;
      return i > start;
    };
    auto sign = [&]() -> int64_t {
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) return t[i++] == '-' ? -1 : 1;
      return 1;
    };
    int64_t s = sign(), v = 0;
    bool digits = number(&v);
    // Missing digits before n mean 1: "-n+3" gives a = -1 and b = 3, and "n" gives a = 1 and b =
    // 0. Without an n the number is a fixed position, so "5" gives a = 0 and b = 5.
    if (i < t.size() && t[i] == 'n') {
      ++i;
      *a = s * (digits ? v : 1);
      *b = 0;
      if (i < t.size()) {
        if (t[i] != '+' && t[i] != '-') return SetError("invalid :nth-child argument");
        int64_t s2 = sign(), w = 0;
        if (!number(&w)) return SetError("invalid :nth-child argument");
        *b = s2 * w;
      }
    } else {
      if (!digits) return SetError("invalid :nth-child argument");
      *a = 0;
      *b = s * v;
    }
    if (i != t.size()) return SetError("invalid :nth-child argument");
    return true;
  }

  // Looks ahead without consuming. One leading '-' needs a name start, another '-' or an escape
  // after it, so "-a" and "--x" qualify but "-1" and a lone "-" do not.
  bool StartsIdent() const {
    size_t i = pos_;
    if (i < s_.size() && s_[i] == '-') ++i;
    if (i >= s_.size()) return false;
    return IsNameStart(s_[i]) || s_[i] == '-' || s_[i] == '\\';
  }

  // An identifier, with CSS escapes decoded; the caller checked StartsIdent.
  bool Ident(std::string* out) { return Name(out); }

  // A run of name characters and escapes; false when empty or malformed.
  bool Name(std::string* out) {
    size_t start = pos_;
    while (!AtEnd()) {
      char c = s_[pos_];
      if (c == '\\') {
        if (!Escape(out)) return false;
      } else if (IsName(c)) {
        *out += c;
        ++pos_;
      } else {
        break;
      }
    }
    // Each pass consumes input or fails, so a moved cursor means that something was read.
    return pos_ > start;
  }

  // A backslash escape: up to six hex digits and one optional space, or any
  // other character taken literally.
  bool Escape(std::string* out) {
    ++pos_;  // '\'
    if (AtEnd() || s_[pos_] == '\n') return SetError("invalid escape");
    if (!IsHex(s_[pos_])) {
      *out += s_[pos_++];
      return true;
    }
    uint32_t cp = 0;
    for (int n = 0; n < 6 && !AtEnd() && IsHex(s_[pos_]); ++n, ++pos_) {
      char c = s_[pos_];
      // Setting bit 0x20 lowers a letter, so both cases give 10 to 15. For "\31 " the value goes
      // 3, then 3 * 16 + 1 = 49, the character '1'.
      cp = cp * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    // This space belongs to the escape: it separates the digits from a following character that is
    // also a hex digit, as in "\31 2" for "12".
    if (!AtEnd() && IsSpace(s_[pos_])) ++pos_;
    // Zero, surrogates and values beyond Unicode's range become U+FFFD, so the result can be
    // encoded as UTF-8.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    base::AppendRune(*out, cp);
    return true;
  }

  bool String(std::string* out) {
    char quote = s_[pos_++];
    while (!AtEnd()) {
      char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        // Must come before Escape, which treats a backslash before a newline as an error.
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') {
          pos_ += 2;  // an escaped newline continues the string
          continue;
        }
        if (!Escape(out)) return false;
        continue;
      }
      if (c == '\n') return SetError("unterminated string");
      *out += c;
      ++pos_;
    }
    return SetError("unterminated string");
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
  size_t error_pos_ = 0;
};

// Declared ahead because MatchCompound calls it for :not. The recursion follows the nesting of the
// parsed selector, which the parser limits.
bool MatchGroup(const std::vector<Complex>& group, const Document& doc, NodeId n);

bool HasWord(std::string_view list, std::string_view word) {
  // An empty word would otherwise equal the empty piece left after trailing whitespace. A word
  // with whitespace in it, possible through a quoted value, can equal no single item of the list.
  if (word.empty()) return false;
  for (char c : word) {
    if (IsSpace(c)) return false;
  }
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && IsSpace(list[i])) ++i;
    size_t start = i;
    while (i < list.size() && !IsSpace(list[i])) ++i;
    if (list.substr(start, i - start) == word) return true;
  }
  return false;
}

bool MatchAttr(const AttrTest& t, const Document& doc, NodeId n) {
  std::optional<std::string_view> v = doc.attr(n, t.name);
  // A missing attribute fails every operator, so [a=""] needs the attribute to be present and
  // empty.
  if (!v) return false;
  const std::string& want = t.value;
  switch (t.op) {
    case AttrTest::Op::Exists:
      return true;
    case AttrTest::Op::Equals:
      return *v == want;
    case AttrTest::Op::Includes:
      return HasWord(*v, want);
    case AttrTest::Op::DashMatch:
      // For "en" this accepts "en" and "en-US" but not "english". The size test keeps the index in
      // range.
      return *v == want ||
             (v->size() > want.size() && v->starts_with(want) && (*v)[want.size()] == '-');
    case AttrTest::Op::Prefix:
      // Every string starts with, ends with and contains the empty string, so an empty value is
      // refused here and in the next two cases.
      return !want.empty() && v->starts_with(want);
    case AttrTest::Op::Suffix:
      return !want.empty() && v->ends_with(want);
    case AttrTest::Op::Substring:
      return !want.empty() && v->find(want) != std::string_view::npos;
  }
  return false;
}

// True when pos = a * k + b for some k >= 0. With a = -1 and b = 3, position 2 gives diff -1 and k
// = 1, a match; position 4 gives k = -1, none. The a == 0 case must come first, since it would
// divide by zero.
bool MatchNth(int64_t a, int64_t b, int64_t pos) {
  if (a == 0) return pos == b;
  int64_t diff = pos - b;
  return diff % a == 0 && diff / a >= 0;
}

bool MatchCompound(const Compound& c, const Document& doc, NodeId n) {
  // Comes before everything else, so text, comment and document nodes match no compound, not even
  // "*" or ":not(p)". It also ensures that n has a parent and a 1-based index for the
  // pseudo-classes below.
  if (!doc.is_element(n)) return false;
  if (!c.type.empty() && doc.name(n) != c.type) return false;
  for (const AttrTest& t : c.attrs) {
    if (!MatchAttr(t, doc, n)) return false;
  }
  for (const Pseudo& p : c.pseudos) {
    const int64_t index = doc.element_index(n);
    switch (p.kind) {
      case Pseudo::Kind::FirstChild:
        if (index != 1) return false;
        break;
      case Pseudo::Kind::LastChild:
        if (index != doc.element_count(doc.parent(n))) return false;
        break;
      case Pseudo::Kind::NthChild:
        if (!MatchNth(p.a, p.b, index)) return false;
        break;
      case Pseudo::Kind::Not:
        if (MatchGroup(p.group, doc, n)) return false;
        break;
    }
  }
  return true;
}

// Matches compounds lo..hi, joined by child combinators, with compound hi at
// n; returns the node compound lo matched, or kNoNode.
NodeId MatchSegment(const Complex& c, size_t lo, size_t hi, const Document& doc, NodeId n) {
  for (size_t k = hi;; --k) {
    if (n == kNoNode || !MatchCompound(c.compounds[k], doc, n)) return kNoNode;
    // Returning here also keeps k, which is unsigned, from being decremented below zero.
    if (k == lo) return n;
    n = doc.parent(n);
  }
}

// Finds the first compound of the run of child combinators ending at hi. In "a > b c > d", hi = 3
// gives 2 and hi = 1 gives 0.
size_t SegmentStart(const Complex& c, size_t hi) {
  while (hi > 0 && c.combinators[hi - 1] == Selector::Combinator::Child) --hi;
  return hi;
}

// Segments joined by descendant combinators are matched right to left, each
// at the nearest ancestor where it fits. The nearest choice is always safe:
// any farther one leaves fewer ancestors for the segments to its left. So no
// backtracking is needed and the cost is bounded by depth times size.
bool MatchComplex(const Complex& c, const Document& doc, NodeId n) {
  // Safe because ComplexSel stores at least one compound before it succeeds.
  size_t hi = c.compounds.size() - 1;
  size_t lo = SegmentStart(c, hi);
  NodeId top = MatchSegment(c, lo, hi, doc, n);
  if (top == kNoNode) return false;
  while (lo > 0) {
    hi = lo - 1;
    lo = SegmentStart(c, hi);
    NodeId found = kNoNode;
    // Starts above the node matched by the leftmost compound of the previous segment, since the
    // next segment must lie wholly among its ancestors. The walk stops at the document node, which
    // is not an element.
    for (NodeId a = doc.parent(top); a != kNoNode && doc.is_element(a); a = doc.parent(a)) {
      found = MatchSegment(c, lo, hi, doc, a);
      if (found != kNoNode) break;
    }
    if (found == kNoNode) return false;
    top = found;
  }
  return true;
}

bool MatchGroup(const std::vector<Complex>& group, const Document& doc, NodeId n) {
  for (const Complex& c : group) {
    if (MatchComplex(c, doc, n)) return true;
  }
  return false;
}

}  // namespace

base::Result<Selector> Selector::Parse(std::string_view text) {
  base::Result<std::vector<Complex>> group = Parser(text).Run();
  if (!group.ok()) return group.error();
  Selector sel;
  sel.group_ = std::move(group.value());
  return sel;
}

// Only n itself is tested against the rightmost compound; its ancestors serve the combinators. One
// matching alternative is enough.
bool Selector::Matches(const Document& doc, NodeId n) const { return MatchGroup(group_, doc, n); }

}  // namespace fenra::modules::internal
