// The methods of string values.
//
// Strings are byte strings holding UTF-8 by convention; indices are byte
// offsets. Methods that look at characters decode code points and treat each
// invalid byte as U+FFFD, but copy invalid bytes through unchanged.
//
// Character classes and case mappings: ASCII is handled inline. Other code
// points use the C library's Unicode tables of the C.UTF-8 locale (simple
// one-to-one case mappings, title case included); white space is the Unicode
// White_Space property. Digits are the ASCII digits only, as the C library
// classifies other scripts' digits as letters. Without the C.UTF-8 locale,
// non-ASCII code points are neither letters nor cased.
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>

#include "starlark/eval/builtins.h"
#include "starlark/eval/ops.h"

namespace fenra::starlark::internal {

namespace {

using base::DecodeRune;

// Unicode character classes ------------------------------------------------

locale_t Utf8Locale() {
  // The function-local static makes newlocale run once, on the first call, and the handle is kept
  // for the life of the process. The handle is null when the locale cannot be created, so callers
  // test it before handing it to a wide-character function.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Looks up the title-case mapping once, in the same locale that ToTitle later passes to
// towctrans_l, because a mapping descriptor belongs to the locale it was made for. A result of 0
// tells ToTitle to fall back to ToUpper.
wctrans_t TitleMap() {
  static const wctrans_t map = Utf8Locale() ? wctrans_l("totitle", Utf8Locale()) : 0;
  return map;
}

// The range from '\t' to '\r' is 0x09 to 0x0D, so it also takes in line feed, vertical tab and
// form feed.
bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61). The neighbours
// stay outside the range, as '@' becomes 0x60 and '[' becomes 0x7B, and bytes from 0x80 up stay
// above 'z'.
bool IsAsciiAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// White space beyond ASCII is listed by hand instead of asked of the C library, so the answer does
// not depend on the locale being present. The zero-width space U+200B lies just past the range in
// the default branch and does not count.
bool IsSpace(char32_t r) {
  if (r < 0x80) return IsAsciiSpace(static_cast<unsigned char>(r));
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsDigit(char32_t r) { return r >= '0' && r <= '9'; }

bool IsLetter(char32_t r) {
  if (r < 0x80) return IsAsciiAlpha(static_cast<unsigned char>(r));
  locale_t loc = Utf8Locale();
  return loc && iswalpha_l(static_cast<wint_t>(r), loc);
}

// Case of a letter: upper, lower, title (both bits in the C library's
// tables), or uncased.
enum class Case { None, Upper, Lower, Title };

// Takes the two case bits together. Title is a separate answer, equal to neither Upper nor Lower,
// so one title-case letter makes both islower and isupper false through HasOnlyCase.
Case CaseOf(char32_t r) {
  if (r < 0x80) {
    if (r >= 'A' && r <= 'Z') return Case::Upper;
    if (r >= 'a' && r <= 'z') return Case::Lower;
    return Case::None;
  }
  locale_t loc = Utf8Locale();
  if (!loc) return Case::None;
  bool up = iswupper_l(static_cast<wint_t>(r), loc);
  bool low = iswlower_l(static_cast<wint_t>(r), loc);
  if (up && low) return Case::Title;
  if (up) return Case::Upper;
  if (low) return Case::Lower;
  return Case::None;
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t loc = Utf8Locale();
  return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t loc = Utf8Locale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}

// For ASCII the title form is the upper-case form. Elsewhere they can differ: U+01C6 has the
// upper-case form U+01C4 but the title form U+01C5.
char32_t ToTitle(char32_t r) {
  if (r < 0x80) return ToUpper(r);
  wctrans_t map = TitleMap();
  if (!map) return ToUpper(r);
  return static_cast<char32_t>(towctrans_l(static_cast<wint_t>(r), map, Utf8Locale()));
}

// Decodes the code point that ends at s[end]; sets *start to where it begins.
// An invalid trailing byte is one U+FFFD of one byte.
char32_t LastRune(std::string_view s, size_t end, size_t* start) {
  // Requires end > 0, since the byte before end is read at once. Trim and Split test for a
  // non-empty remainder before they call this.
  unsigned char c = s[end - 1];
  if (c < 0x80) {
    *start = end - 1;
    return c;
  }
  // A UTF-8 sequence has at most four bytes, so the lead byte cannot lie before end - 4. The clamp
  // to 0 also stops the backward loop before the unsigned index could wrap.
  size_t lim = end >= 4 ? end - 4 : 0;
  for (size_t i = end - 1;; --i) {
    // Continuation bytes have the form 10xxxxxx, so the first byte that does not match is the only
    // candidate for the lead byte.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      size_t k = i;
      bool valid;
      char32_t r = DecodeRune(s, k, &valid);
      // The decoded sequence must finish exactly at end. For the bytes C3 A9 A9 with end 3,
      // decoding from 0 stops at 2, so the last A9 is a stray byte and is reported alone as
      // U+FFFD.
      if (valid && k == end) {
        *start = i;
        return r;
      }
      break;
    }
    if (i == lim) break;
  }
  *start = end - 1;
  return 0xFFFD;
}

// Whether every code point of a non-empty s satisfies pred.
template <typename AsciiPred, typename RunePred>
bool AllRunes(std::string_view s, AsciiPred ascii, RunePred rune) {
  // Without this test the loop would accept an empty string, and the is... methods built on this
  // must answer False for it.
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (!ascii(c)) return false;
      ++i;
      continue;
    }
    bool valid;
    char32_t r = DecodeRune(s, i, &valid);
    // An invalid byte fails the test outright, whatever the predicate would say about U+FFFD.
    if (!valid || !rune(r)) return false;
  }
  return true;
}

// Helpers -------------------------------------------------------------------

// Eight bytes of s from i, as one word.
inline uint64_t Word(std::string_view s, size_t i) {
  uint64_t w;
  std::memcpy(&w, s.data() + i, sizeof w);
  return w;
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

bool IsAscii(std::string_view s) {
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) any |= Word(s, i);
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & kHighBits) == 0;
}

// For a word of ASCII bytes, 0x20 in every byte that is a letter of the
// other case than the one wanted (lower case when kUpper): XOR with it maps
// the word, and it is zero when nothing changes. A byte below 0x80 plus a
// constant below 0x80 does not carry into its neighbour, so each byte's high
// bit after adding says whether it reached the constant's threshold.
template <bool kUpper>
inline uint64_t CaseFlips(uint64_t w) {
  constexpr uint64_t first = kUpper ? 'a' : 'A';
  constexpr uint64_t last = kUpper ? 'z' : 'Z';
  uint64_t from_first = (w + (0x80 - first) * kOnes) & kHighBits;
  uint64_t past_last = (w + (0x80 - last - 1) * kOnes) & kHighBits;
  return (from_first & ~past_last) >> 2;
}

std::string_view Recv(const Builtin& self) { return StrView(self.receiver()); }

// The usual call of a method taking strings: n positional strings and no
// keywords, read in place. Any other call goes through UnpackPositional,
// which also words the errors.
template <size_t n>
bool PlainStrings(Args args, std::string_view (&out)[n]) {
  if (!args.keywords.empty() || args.positional.size() != n) return false;
  // All arguments are checked before the first one is stored, so a false return leaves out
  // untouched for the UnpackPositional call that follows in the callers.
  for (size_t i = 0; i < n; ++i) {
    if (!args.positional[i].is_string()) return false;
  }
  for (size_t i = 0; i < n; ++i) out[i] = StrView(args.positional[i]);
  return true;
}

Value Str(Thread& t, std::string_view s) { return MakeString(t, s); }

// A string value for text built by method fn, within the size limit.
Result<Value> Built(Thread& t, std::string_view fn, const std::string& text) {
  if (Status s = CheckStringSize(t, fn, text.size()); !s.ok()) return s.error();
  return MakeString(t, text);
}

// s[lo:hi] as a value, or the receiver itself when that is the whole string.
Value Substr(Thread& t, const Builtin& self, std::string_view s, size_t lo, size_t hi) {
  // Handing back the receiver avoids a copy when nothing was cut off, for example when strip finds
  // nothing to remove.
  if (lo == 0 && hi == s.size()) return self.receiver();
  return MakeString(t, s.substr(lo, hi - lo));
}

// UnpackPositional is called with an empty parameter list just to word the error for the
// unexpected arguments.
Status NoArgs(std::string_view fn, Args args) {
  if (args.positional.empty() && args.keywords.empty()) return {};
  return UnpackPositional(fn, args, 0, {});
}

// upper() or lower() of an ASCII text: a word at a time.
template <bool kUpper>
Result<Value> MapAsciiCase(Thread& t, const Builtin& self, std::string_view fn) {
  std::string_view s = Recv(self);
  const unsigned char flip_first = kUpper ? 'a' : 'A';
  auto flips = [&](unsigned char c) { return static_cast<unsigned char>(c - flip_first) < 26; };
  size_t first = 0;
  while (first + 8 <= s.size() && CaseFlips<kUpper>(Word(s, first)) == 0) first += 8;
  while (first < s.size() && !flips(static_cast<unsigned char>(s[first]))) ++first;
  if (first == s.size()) return self.receiver();
  Result<String*> str = AllocString(t, fn, s.size());
  if (!str.ok()) return str.error();
  char* out = (*str)->mutable_data();
  std::memcpy(out, s.data(), first);
  size_t i = first;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w = Word(s, i);
    w ^= CaseFlips<kUpper>(w);
    std::memcpy(out + i, &w, sizeof w);
  }
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    out[i] = static_cast<char>(flips(c) ? c ^ 0x20 : c);
  }
  return Value(*str);
}

// Maps every code point of the receiver through `rune` (ASCII bytes through
// `ascii`), copying invalid bytes. Returns the receiver when nothing changes.
template <typename AsciiMap, typename RuneMap>
Result<Value> MapRunes(Thread& t, const Builtin& self, std::string_view fn, AsciiMap ascii,
                       RuneMap rune) {
  std::string_view s = Recv(self);
  // The first pass looks for the first code point that the mapping changes. The initial value
  // s.size() means that none was found, which also covers the empty string.
  size_t first = s.size();
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (ascii(c) != c) {
        first = i;
        break;
      }
      ++i;
      continue;
    }
    size_t k = i;
    bool valid;
    char32_t r = DecodeRune(s, k, &valid);
    if (valid && rune(r) != r) {
      first = i;
      break;
    }
    i = k;
  }
  if (first == s.size()) return self.receiver();
  // Only the part from the first change on has to be ASCII; the prefix may hold anything, as it is
  // copied unchanged. Lowering "éA" finds first = 2 and a tail of "A", so the result has the same
  // 3 bytes.
  if (IsAscii(s.substr(first))) {
    // Same length: written in place into the new string.
    Result<String*> str = AllocString(t, fn, s.size());
    if (!str.ok()) return str.error();
    char* p = std::copy(s.begin(), s.begin() + first, (*str)->mutable_data());
    for (size_t i = first; i < s.size(); ++i) {
      *p++ = static_cast<char>(ascii(static_cast<unsigned char>(s[i])));
    }
    return Value(*str);
  }
  std::string out;
  // The extra bytes are slack for mappings that lengthen the encoding: U+023A takes two bytes, its
  // lower case U+2C65 three. The string still grows by itself if more is needed.
  out.reserve(s.size() + 8);
  out.append(s.substr(0, first));
  for (size_t i = first; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(ascii(c)));
      ++i;
      continue;
    }
    size_t k = i;
    bool valid;
    char32_t r = DecodeRune(s, k, &valid);
    if (valid) {
      base::AppendRune(out, rune(r));
    } else {
      // Writing U+FFFD here would replace one bad byte by three others, so the source bytes are
      // appended instead.
      out.append(s.substr(i, k - i));
    }
    i = k;
  }
  return Built(t, fn, out);
}

// Bytes from 0x80 up pass through unchanged in this function and the next. MapRunes and Title rely
// on both being one byte in, one byte out.
unsigned char AsciiUpper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
unsigned char AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Appends r converted by f, or the original bytes s[i:k] when they were invalid.
template <typename F>
void AppendMapped(std::string& out, std::string_view s, size_t i, size_t k, bool valid, char32_t r,
                  F f) {
  if (valid) {
    base::AppendRune(out, f(r));
  } else {
    out.append(s.substr(i, k - i));
  }
}

// Methods ------------------------------------------------------------------

Result<Value> Capitalize(Thread& t, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(NoArgs("capitalize", args));
  std::string_view s = Recv(self);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t k = i;
    bool valid;
    char32_t r = DecodeRune(s, k, &valid);
    // The test is on the byte offset, so title case goes to the code point at offset 0 and to no
    // other: "hELLO" gives "Hello". If the string starts with an invalid byte, that byte is copied
    // and everything after it is lowered.
    AppendMapped(out, s, i, k, valid, r, i == 0 ? ToTitle : ToLower);
    i = k;
  }
  if (out == s) return self.receiver();
  return Built(t, "capitalize", out);
}

// This method and the next three differ only in the mode they pass on. No element is built here;
// the iterable keeps the receiver and produces elements on demand.
Result<Value> CodepointOrds(Thread& t, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(NoArgs("codepoint_ords", args));
  return NewElemsIterable(t, self.receiver(), ElemsMode::CodepointOrds);
}

Result<Value> Codepoints(Thread& t, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(NoArgs("codepoints", args));
  return NewElemsIterable(t, self.receiver(), ElemsMode::Codepoints);
}

Result<Value> ElemOrds(Thread& t, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(NoArgs("elem_ords", args));
  return NewElemsIterable(t, self.receiver(), ElemsMode::ElemOrds);
}

Result<Value> Elems(Thread& t, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(NoArgs("elems", args));
  return NewElemsIterable(t, self.receiver(), ElemsMode::Elems);
}

Result<Value> Count(Thread&, const Builtin& self, Args args) {
  std::string_view plain[1];
  Value start, end;
  // The shortcut applies to a lone positional string, in which case start and end keep their
  // default None.
  if (!PlainStrings(args, plain)) {
    FENRA_RETURN_IF_ERROR(UnpackPositional("count", args, 1,
                                           {{"sub", &plain[0]}, {"start?", &start}, {"end?", &end}}));
  }
  std::string_view sub = plain[0];
  std::string_view s = Recv(self);
  int64_t lo, hi;
  FENRA_RETURN_IF_ERROR(SubIndices("count", start, end, static_cast<int64_t>(s.size()), &lo, &hi));
  std::string_view v = s.substr(lo, hi - lo);
  // An empty sub matches at each code point boundary, not at each byte: "abc" gives 4, and "é",
  // two bytes but one code point, gives 2.
  if (sub.empty()) return Value::Int(static_cast<int64_t>(base::RuneCount(v)) + 1);
  int64_t n = 0;
  // The search resumes after the whole match, so matches do not overlap: "aa" occurs twice in
  // "aaaa", not three times.
  for (size_t pos = v.find(sub); pos != std::string_view::npos;
       pos = v.find(sub, pos + sub.size())) {
    ++n;
  }
  return Value::Int(n);
}

// startswith and endswith: x is a string or a tuple of strings.
Result<Value> AffixTest(const Builtin& self, Args args, std::string_view fn, bool suffix) {
  Value x, start, end;
  // A single positional argument is taken whatever its type; the checks for string and tuple
  // further down reject the rest.
  if (args.keywords.empty() && args.positional.size() == 1) {
    x = args.positional[0];
  } else {
    FENRA_RETURN_IF_ERROR(UnpackPositional(
        fn, args, 1, {{suffix ? "suffix" : "prefix", &x}, {"start?", &start}, {"end?", &end}}));
  }
  std::string_view s = Recv(self);
  int64_t lo = 0, hi = static_cast<int64_t>(s.size());
  // SubIndices is needed only when a bound was given; otherwise lo and hi already span the whole
  // receiver.
  if (!start.is_none() || !end.is_none()) {
    FENRA_RETURN_IF_ERROR(SubIndices(fn, start, end, hi, &lo, &hi));
  }
  std::string_view v = s.substr(lo, hi - lo);
  auto test = [&](std::string_view a) { return suffix ? v.ends_with(a) : v.starts_with(a); };
  if (x.is_string()) return Value::Bool(test(StrView(x)));
  if (const Tuple* tu = x.as<Tuple>()) {
    // The loop keeps going after a match so that a non-string later in the tuple is still an
    // error, wherever the match was. An empty tuple gives False.
    bool found = false;
    for (Value e : tu->items()) {
      if (!e.is_string()) {
        return Errorf("%.*s: got tuple containing %.*s, want string or tuple of strings",
                      static_cast<int>(fn.size()), fn.data(), static_cast<int>(e.TypeName().size()),
                      e.TypeName().data());
      }
      if (!found && test(StrView(e))) found = true;
    }
    return Value::Bool(found);
  }
  return Errorf("%.*s: got %.*s, want string or tuple of strings", static_cast<int>(fn.size()),
                fn.data(), static_cast<int>(x.TypeName().size()), x.TypeName().data());
}

Result<Value> Endswith(Thread&, const Builtin& self, Args args) {
  return AffixTest(self, args, "endswith", true);
}

Result<Value> Startswith(Thread&, const Builtin& self, Args args) {
  return AffixTest(self, args, "startswith", false);
}

// find, rfind, index and rindex.
Result<Value> Search(const Builtin& self, Args args, std::string_view fn, bool last, bool must) {
  std::string_view plain[1];
  Value start, end;
  if (!PlainStrings(args, plain)) {
    FENRA_RETURN_IF_ERROR(
        UnpackPositional(fn, args, 1, {{"sub", &plain[0]}, {"start?", &start}, {"end?", &end}}));
  }
  std::string_view sub = plain[0];
  std::string_view s = Recv(self);
  int64_t lo = 0, hi = static_cast<int64_t>(s.size());
  if (!start.is_none() || !end.is_none()) {
    FENRA_RETURN_IF_ERROR(SubIndices(fn, start, end, hi, &lo, &hi));
  }
  if (lo <= hi) {
    std::string_view v = s.substr(lo, hi - lo);
    size_t pos = last ? v.rfind(sub) : v.find(sub);
    // The position found is relative to the slice, so lo is added back. Finding "b" in "abcb" from
    // 2 searches "cb", gets 1 and returns 3.
    if (pos != std::string_view::npos) return Value::Int(lo + static_cast<int64_t>(pos));
  }
  // This flag is the whole difference between index and find: a missing substring is an error for
  // the first and -1 for the second.
  if (must) {
    return Errorf("%.*s: substring not found", static_cast<int>(fn.size()), fn.data());
  }
  return Value::Int(-1);
}

Result<Value> Find(Thread&, const Builtin& self, Args args) {
  return Search(self, args, "find", false, false);
}
Result<Value> Rfind(Thread&, const Builtin& self, Args args) {
  return Search(self, args, "rfind", true, false);
}
Result<Value> Index(Thread&, const Builtin& self, Args args) {
  return Search(self, args, "index", false, true);
}
Result<Value> Rindex(Thread&, const Builtin& self, Args args) {
  return Search(self, args, "rindex", true, true);
}

Result<Value> Format(Thread& t, const Builtin& self, Args args) {
  return FormatString(t, Recv(self), args);
}

Result<Value> Isalnum(Thread&, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(NoArgs("isalnum", args));
  return Value::Bool(AllRunes(
      Recv(self), [](unsigned char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); },
      [](char32_t r) { return IsLetter(r) || IsDigit(r); }));
}

Result<Value> Isalpha(Thread&, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(NoArgs("isalpha", args));
  return Value::Bool(AllRunes(Recv(self), IsAsciiAlpha, IsLetter));
}

Result<Value> Isdigit(Thread&, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(NoArgs("isdigit", args));
  return Value::Bool(AllRunes(Recv(self), IsAsciiDigit, IsDigit));
}

Result<Value> Isspace(Thread&, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(NoArgs("isspace", args));
  return Value::Bool(AllRunes(Recv(self), IsAsciiSpace, IsSpace));
}

// islower and isupper: at least one cased letter, and all of them in case `want`.
Result<Value> HasOnlyCase(const Builtin& self, Args args, std::string_view fn, Case want) {
  FENRA_RETURN_IF_ERROR(NoArgs(fn, args));
  std::string_view s = Recv(self);
  bool cased = false;
  for (size_t i = 0; i < s.size();) {
    // DecodeRune advances i, so the continue below still makes progress. An invalid byte reads as
    // U+FFFD, which is uncased and therefore ignored: "a1" is lower case, while "123" has no cased
    // letter and gives False.
    Case c = CaseOf(DecodeRune(s, i));
    if (c == Case::None) continue;
    if (c != want) return Value::Bool(false);
    cased = true;
  }
  return Value::Bool(cased);
}

Result<Value> Islower(Thread&, const Builtin& self, Args args) {
  return HasOnlyCase(self, args, "islower", Case::Lower);
}

Result<Value> Isupper(Thread&, const Builtin& self, Args args) {
  return HasOnlyCase(self, args, "isupper", Case::Upper);
}

// A word starts after any code point that is not a letter. Its first cased
// letter must be in title case (an upper-case letter that is its own title
// form, or a title-case letter), the letters after it lower case.
Result<Value> Istitle(Thread&, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(NoArgs("istitle", args));
  std::string_view s = Recv(self);
  bool cased = false;
  bool in_word = false;
  for (size_t i = 0; i < s.size();) {
    char32_t r = DecodeRune(s, i);
    Case c = CaseOf(r);
    if (c != Case::None) {
      if (in_word) {
        if (c != Case::Lower) return Value::Bool(false);
      } else {
        // Comparing with the title form rejects upper-case letters that have a separate one, such
        // as U+01C4, whose title form is U+01C5.
        if (c == Case::Lower || ToTitle(r) != r) return Value::Bool(false);
      }
      cased = true;
    }
    // This depends on being a letter, not on having case, so an uncased letter also opens a word
    // and a capital right after it fails. In "It's" the apostrophe closes the word, and the
    // lower-case "s" that starts the next one makes the result False.
    in_word = IsLetter(r);
  }
  return Value::Bool(cased);
}

Result<Value> Join(Thread& t, const Builtin& self, Args args) {
  Value iterable;
  if (args.keywords.empty() && args.positional.size() == 1) {
    iterable = args.positional[0];
  } else {
    FENRA_RETURN_IF_ERROR(UnpackPositional("join", args, 1, {{"iterable", &iterable}}));
  }
  std::string_view sep = Recv(self);
  std::span<const Value> items;
  // Backs items when the iterable cannot be viewed in place, so it has to live as long as the
  // span. The span is taken after Elements has filled the vector, because growth would move the
  // storage.
  std::vector<Value> collected;
  ChargeGuard guard(t, collected);
  if (!SeqItems(iterable, &items)) {
    FENRA_RETURN_IF_ERROR(Elements(t, "join", iterable, collected));
    items = collected;
  }
  size_t total = 0;
  const size_t limit = MaxStringSize(t);
  // This pass checks the types and sums the exact size, so that the second pass can write without
  // any checks. Testing the limit at each element stops the sum early, before it could grow far
  // past the limit.
  for (size_t i = 0; i < items.size(); ++i) {
    Value e = items[i];
    if (!e.is_string()) {
      return Errorf("join: in %.*s, element %zu is %.*s, want string",
                    static_cast<int>(iterable.TypeName().size()), iterable.TypeName().data(), i,
                    static_cast<int>(e.TypeName().size()), e.TypeName().data());
    }
    // The separator is counted before each element but the first: three one-byte strings joined by
    // ", " need 3 + 2 * 2 = 7 bytes.
    total += e.cast<String>()->size() + (i > 0 ? sep.size() : 0);
    if (total > limit) return Errorf("join: result too large");
  }
  if (items.empty()) return Str(t, "");
  // A lone element is returned as it is, without a copy. This has to come after the loop above,
  // which has made sure that it is a string.
  if (items.size() == 1) return items[0];
  Result<String*> out = AllocString(t, "join", total);
  if (!out.ok()) return out.error();
  char* p = (*out)->mutable_data();
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0 && !sep.empty()) p = std::copy(sep.begin(), sep.end(), p);
    std::string_view e = StrView(items[i]);
    p = std::copy(e.begin(), e.end(), p);
  }
  return Value(*out);
}

Result<Value> Lower(Thread& t, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(NoArgs("lower", args));
  if (IsAscii(Recv(self))) return MapAsciiCase<false>(t, self, "lower");
  // Lambdas rather than the functions themselves, so that the maps inline
  // into the per-character loops instead of being called through pointers.
  return MapRunes(
      t, self, "lower", [](unsigned char c) { return AsciiLower(c); },
      [](char32_t r) { return ToLower(r); });
}

Result<Value> Upper(Thread& t, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(NoArgs("upper", args));
  if (IsAscii(Recv(self))) return MapAsciiCase<true>(t, self, "upper");
  return MapRunes(
      t, self, "upper", [](unsigned char c) { return AsciiUpper(c); },
      [](char32_t r) { return ToUpper(r); });
}

// strip, lstrip and rstrip: the code points to remove are white space, or
// those of the optional cutset string.
Result<Value> Trim(Thread& t, const Builtin& self, Args args, std::string_view fn, bool left,
                   bool right) {
  if (args.positional.empty() && args.keywords.empty()) {
    // White space, the usual call: ASCII white space is trimmed here; a
    // non-ASCII byte at either end goes the general way, which knows
    // Unicode's spaces.
    std::string_view s = Recv(self);
    size_t lo = 0, hi = s.size();
    if (left) {
      while (lo < hi && IsAsciiSpace(static_cast<unsigned char>(s[lo]))) ++lo;
    }
    if (right) {
      while (hi > lo && IsAsciiSpace(static_cast<unsigned char>(s[hi - 1]))) --hi;
    }
    bool unicode_end = (left && lo < hi && static_cast<unsigned char>(s[lo]) >= 0x80) ||
                       (right && hi > lo && static_cast<unsigned char>(s[hi - 1]) >= 0x80);
    if (!unicode_end) return Substr(t, self, s, lo, hi);
  }
  Value chars;
  if (args.keywords.empty() && args.positional.size() == 1) {
    chars = args.positional[0];
  } else if (!args.positional.empty() || !args.keywords.empty()) {
    FENRA_RETURN_IF_ERROR(UnpackPositional(fn, args, 0, {{"cutset?", &chars}}));
  }
  if (!chars.is_none() && !chars.is_string()) {
    return Errorf("%.*s: got %.*s, want string or None", static_cast<int>(fn.size()), fn.data(),
                  static_cast<int>(chars.TypeName().size()), chars.TypeName().data());
  }
  std::string_view s = Recv(self);
  std::string_view cutset = chars.is_none() ? std::string_view() : StrView(chars);
  // The ASCII code points to remove, as a bit set; code points beyond ASCII
  // are decided by `cut`.
  // (Two words in registers, not an array, so the set builds without a
  // store-to-load chain per character.)
  uint64_t cut_lo = 0, cut_hi = 0;
  bool ascii_cutset = true;
  auto add = [&](unsigned char c) {
    if (c < 64) {
      cut_lo |= uint64_t{1} << c;
    } else {
      cut_hi |= uint64_t{1} << (c - 64);
    }
  };
  if (chars.is_none()) {
    for (unsigned char c : std::string_view(" \t\n\v\f\r")) add(c);
  } else {
    for (char ch : cutset) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c < 0x80) {
        add(c);
      } else {
        ascii_cutset = false;
      }
    }
  }
  auto cut_ascii = [&](unsigned char c) {
    return ((c < 64 ? cut_lo >> c : cut_hi >> (c - 64)) & 1) != 0;
  };
  auto cut = [&](char32_t r) {
    if (r < 0x80) return cut_ascii(static_cast<unsigned char>(r)) != 0;
    if (chars.is_none()) return IsSpace(r);
    if (ascii_cutset) return false;
    for (size_t i = 0; i < cutset.size();) {
      if (DecodeRune(cutset, i) == r) return true;
    }
    return false;
  };
  size_t lo = 0, hi = s.size();
  if (left) {
    while (lo < hi) {
      unsigned char c = static_cast<unsigned char>(s[lo]);
      if (c < 0x80) {
        if (!cut_ascii(c)) break;
        ++lo;
        continue;
      }
      size_t k = lo;
      if (!cut(DecodeRune(s, k))) break;
      lo = k;
    }
  }
  if (right) {
    while (hi > lo) {
      unsigned char c = static_cast<unsigned char>(s[hi - 1]);
      if (c < 0x80) {
        if (!cut_ascii(c)) break;
        --hi;
        continue;
      }
      size_t start;
      if (!cut(LastRune(s, hi, &start))) break;
      hi = start;
    }
  }
  return Substr(t, self, s, lo, hi);
}

Result<Value> Strip(Thread& t, const Builtin& self, Args args) {
  return Trim(t, self, args, "strip", true, true);
}
Result<Value> Lstrip(Thread& t, const Builtin& self, Args args) {
  return Trim(t, self, args, "lstrip", true, false);
}
Result<Value> Rstrip(Thread& t, const Builtin& self, Args args) {
  return Trim(t, self, args, "rstrip", false, true);
}

Result<Value> Partition(Thread& t, const Builtin& self, Args args, std::string_view fn, bool last) {
  std::string_view plain[1];
  if (!PlainStrings(args, plain)) {
    FENRA_RETURN_IF_ERROR(UnpackPositional(fn, args, 1, {{"sep", &plain[0]}}));
  }
  std::string_view sep = plain[0];
  if (sep.empty()) {
    return Errorf("%.*s: empty separator", static_cast<int>(fn.size()), fn.data());
  }
  std::string_view s = Recv(self);
  size_t pos = last ? s.rfind(sep) : s.find(sep);
  Tuple* r = Tuple::New(t.heap(), 3);
  if (pos == std::string_view::npos) {
    Value empty = Str(t, "");
    (*r)[0] = last ? empty : self.receiver();
    (*r)[1] = empty;
    (*r)[2] = last ? self.receiver() : empty;
  } else {
    (*r)[0] = Str(t, s.substr(0, pos));
    // The separator is the argument itself when that is a string value.
    (*r)[1] = args.positional.size() == 1 && args.positional[0].is_string() ? args.positional[0]
                                                                              : Str(t, sep);
    (*r)[2] = Str(t, s.substr(pos + sep.size()));
  }
  return Value(r);
}

Result<Value> PartitionFirst(Thread& t, const Builtin& self, Args args) {
  return Partition(t, self, args, "partition", false);
}
Result<Value> PartitionLast(Thread& t, const Builtin& self, Args args) {
  return Partition(t, self, args, "rpartition", true);
}

Result<Value> Removeprefix(Thread& t, const Builtin& self, Args args) {
  std::string_view prefix;
  FENRA_RETURN_IF_ERROR(UnpackPositional("removeprefix", args, 1, {{"prefix", &prefix}}));
  std::string_view s = Recv(self);
  // One occurrence at most is removed, so taking the prefix "a" from "aab" leaves "ab". Without a
  // match the receiver itself is returned.
  if (prefix.empty() || !s.starts_with(prefix)) return self.receiver();
  return Str(t, s.substr(prefix.size()));
}

Result<Value> Removesuffix(Thread& t, const Builtin& self, Args args) {
  std::string_view suffix;
  FENRA_RETURN_IF_ERROR(UnpackPositional("removesuffix", args, 1, {{"suffix", &suffix}}));
  std::string_view s = Recv(self);
  if (suffix.empty() || !s.ends_with(suffix)) return self.receiver();
  return Str(t, s.substr(0, s.size() - suffix.size()));
}

Result<Value> Replace(Thread& t, const Builtin& self, Args args) {
  std::string_view plain[2];
  // A negative count means no limit. The two-string shortcut below leaves it at -1.
  int64_t count = -1;
  if (!PlainStrings(args, plain)) {
    FENRA_RETURN_IF_ERROR(UnpackPositional("replace", args, 2,
                                           {{"old", &plain[0]}, {"new", &plain[1]}, {"count?", &count}}));
  }
  std::string_view old_s = plain[0], new_s = plain[1];
  std::string_view s = Recv(self);
  // Returning here also guarantees that the match loop further down runs at least once, so n is
  // not zero when the size check divides by it.
  if (count == 0) return self.receiver();
  const size_t limit = MaxStringSize(t);
  if (old_s.empty()) {
    std::string out;
    // Inserts new before every code point and at the end.
    int64_t done = 0;
    // The estimate is capped at 64 insertions, so a long receiver with a long replacement does not
    // reserve a huge buffer before the limit is checked.
    out.reserve(s.size() + new_s.size() * (std::min<size_t>(s.size(), 64) + 1));
    size_t i = 0;
    while (count < 0 || done < count) {
      out.append(new_s);
      ++done;
      // The insertion at the end has just been made, and no code point is left to copy. "ab" with
      // "-" gives "-a-b-"; with a count of 2 the loop condition ends it earlier, at "-a-b".
      if (i == s.size()) break;
      size_t k = i;
      DecodeRune(s, k);
      out.append(s.substr(i, k - i));
      i = k;
      if (out.size() > limit) return Errorf("replace: result too large");
    }
    // Copies what is left when count ran out before the end; otherwise i equals s.size() and this
    // appends nothing.
    out.append(s.substr(i));
    if (out.size() > limit) return Errorf("replace: result too large");
    return Str(t, out);
  }
  size_t pos = s.find(old_s);
  if (pos == std::string_view::npos) return self.receiver();
  // Finds the matches first (positions kept inline while few), so that the
  // result is written once into a string of the exact size.
  constexpr size_t kInline = 64;
  size_t inline_pos[kInline];
  std::vector<size_t> more;
  size_t n = 0;
  // Matches are taken from left to right and do not overlap, which the size computation and the
  // copy loop below both rely on.
  for (; pos != std::string_view::npos && (count < 0 || static_cast<int64_t>(n) < count);
       pos = s.find(old_s, pos + old_s.size())) {
    if (n < kInline) {
      inline_pos[n] = pos;
    } else {
      more.push_back(pos);
    }
    ++n;
  }
  size_t size = s.size();
  if (new_s.size() > old_s.size()) {
    size_t grow = new_s.size() - old_s.size();
    // Dividing avoids overflow in grow * n, and testing size first keeps limit - size from
    // wrapping. With a limit of 100, size 10, grow 4 and 25 matches, 90 / 25 is 3, less than 4, so
    // it fails; the result would have been 110 bytes.
    if (size > limit || grow > (limit - size) / n) return Errorf("replace: result too large");
    size += grow * n;
  } else {
    // This cannot go below zero, because n matches of old_s.size() bytes each fit side by side in
    // the receiver.
    size -= (old_s.size() - new_s.size()) * n;
  }
  Result<String*> str = AllocString(t, "replace", size);
  if (!str.ok()) return str.error();
  char* p = (*str)->mutable_data();
  size_t i = 0;
  for (size_t k = 0; k < n; ++k) {
    // The first 64 positions are in the array and the rest in the vector, so match number 64 is
    // more[0].
    size_t at = k < kInline ? inline_pos[k] : more[k - kInline];
    p = std::copy(s.begin() + i, s.begin() + at, p);
    p = std::copy(new_s.begin(), new_s.end(), p);
    i = at + old_s.size();
  }
  std::copy(s.begin() + i, s.end(), p);
  return Value(*str);
}

// split and rsplit.
Result<Value> Split(Thread& t, const Builtin& self, Args args, std::string_view fn, bool right) {
  Value sep_v;
  int64_t maxsplit = -1;
  if (args.keywords.empty() && args.positional.size() <= 1) {
    if (!args.positional.empty()) sep_v = args.positional[0];
  } else {
    FENRA_RETURN_IF_ERROR(
        UnpackPositional(fn, args, 0, {{"sep?", &sep_v}, {"maxsplit?", &maxsplit}}));
  }
  std::string_view s = Recv(self);
  // The parts go straight into the result's storage.
  List* list = t.heap().New<List>(t.heap());
  ValueVec& parts = list->items();
  Status room;
  auto add = [&](Value v) {
    if (parts.size() == parts.capacity() && room.ok()) room = GrowVec(t, parts, 1);
    if (room.ok()) parts.push_back(v);
  };
  auto limited = [&] { return maxsplit >= 0 && static_cast<int64_t>(parts.size()) >= maxsplit; };
  if (sep_v.is_none()) {
    // Runs of white space separate the fields; leading and trailing space is dropped.
    auto space_at = [&](size_t i, size_t* next) {
      unsigned char c = s[i];
      if (c < 0x80) {
        *next = i + 1;
        return IsAsciiSpace(c);
      }
      *next = i;
      return IsSpace(DecodeRune(s, *next));
    };
    auto space_before = [&](size_t end, size_t* start) {
      unsigned char c = s[end - 1];
      if (c < 0x80) {
        *start = end - 1;
        return IsAsciiSpace(c);
      }
      return IsSpace(LastRune(s, end, start));
    };
    if (!right) {
      size_t i = 0, next;
      while (true) {
        while (i < s.size() && space_at(i, &next)) i = next;
        if (i == s.size()) break;
        if (limited()) {
          add(Str(t, s.substr(i)));
          break;
        }
        size_t j = i;
        while (j < s.size() && !space_at(j, &next)) j = next;
        add(Str(t, s.substr(i, j - i)));
        i = j;
      }
    } else {
      size_t j = s.size(), start;
      while (true) {
        while (j > 0 && space_before(j, &start)) j = start;
        if (j == 0) break;
        if (limited()) {
          add(Str(t, s.substr(0, j)));
          break;
        }
        size_t i = j;
        while (i > 0 && !space_before(i, &start)) i = start;
        add(Str(t, s.substr(i, j - i)));
        j = i;
      }
      std::reverse(parts.begin(), parts.end());
    }
    if (!room.ok()) return room.error();
    return Value(list);
  }
  if (!sep_v.is_string()) {
    return Errorf("%.*s: got %.*s for sep, want string or None", static_cast<int>(fn.size()),
                  fn.data(), static_cast<int>(sep_v.TypeName().size()), sep_v.TypeName().data());
  }
  std::string_view sep = StrView(sep_v);
  if (sep.empty()) return Errorf("%.*s: empty separator", static_cast<int>(fn.size()), fn.data());
  {
    // The parts are counted first, so the list is allocated once.
    size_t n = 1;
    for (size_t i = s.find(sep); i != std::string_view::npos; i = s.find(sep, i + sep.size())) {
      if (maxsplit >= 0 && static_cast<int64_t>(n) > maxsplit) break;
      ++n;
    }
    FENRA_RETURN_IF_ERROR(GrowVec(t, parts, n));
  }
  if (!right) {
    size_t i = 0;
    while (!limited()) {
      size_t pos = s.find(sep, i);
      if (pos == std::string_view::npos) break;
      add(Str(t, s.substr(i, pos - i)));
      i = pos + sep.size();
    }
    add(i == 0 ? self.receiver() : Str(t, s.substr(i)));
  } else {
    size_t j = s.size();
    while (!limited()) {
      size_t pos = s.substr(0, j).rfind(sep);
      if (pos == std::string_view::npos) break;
      add(Str(t, s.substr(pos + sep.size(), j - pos - sep.size())));
      j = pos;
    }
    add(j == s.size() ? self.receiver() : Str(t, s.substr(0, j)));
    std::reverse(parts.begin(), parts.end());
  }
  if (!room.ok()) return room.error();
  return Value(list);
}

Result<Value> SplitFwd(Thread& t, const Builtin& self, Args args) {
  return Split(t, self, args, "split", false);
}
Result<Value> SplitRev(Thread& t, const Builtin& self, Args args) {
  return Split(t, self, args, "rsplit", true);
}

// Lines end at "\n"; a final line terminator does not start another line.
Result<Value> Splitlines(Thread& t, const Builtin& self, Args args) {
  bool keep = false;  // a bool, not any truth value
  FENRA_RETURN_IF_ERROR(UnpackPositional("splitlines", args, 0, {{"keepends?", &keep}}));
  std::string_view s = Recv(self);
  std::vector<Value> lines;
  size_t i = 0;
  // The condition keeps a final "\n" from adding an empty line: "a\n\nb\n" gives "a", "" and "b".
  // An empty string gives no lines.
  while (i < s.size()) {
    size_t pos = s.find('\n', i);
    if (pos == std::string_view::npos) {
      lines.push_back(Substr(t, self, s, i, s.size()));
      break;
    }
    // The extra byte is the "\n" itself. A "\r" before it is ordinary text and stays in the line
    // whether or not keepends is set.
    lines.push_back(Str(t, s.substr(i, pos - i + (keep ? 1 : 0))));
    i = pos + 1;
  }
  return NewList(t, std::move(lines));
}

// Letters at the start of a word (after a code point that is not a letter)
// go to title case, the other letters to lower case.
Result<Value> Title(Thread& t, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(NoArgs("title", args));
  std::string_view s = Recv(self);
  // ASCII case changes keep the length, so the result can be written straight into a string of the
  // receiver's size.
  if (IsAscii(s)) {
    Result<String*> str = AllocString(t, "title", s.size());
    if (!str.ok()) return str.error();
    char* p = (*str)->mutable_data();
    bool word = false;
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      *p++ = static_cast<char>(word ? AsciiLower(c) : AsciiUpper(c));
      // Anything but a letter ends the word, apostrophes and digits included, so "it's" becomes
      // "It'S".
      word = IsAsciiAlpha(c);
    }
    return Value(*str);
  }
  std::string out;
  out.reserve(s.size());
  bool in_word = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(in_word ? AsciiLower(c) : AsciiUpper(c)));
      in_word = IsAsciiAlpha(c);
      ++i;
      continue;
    }
    size_t k = i;
    bool valid;
    char32_t r = DecodeRune(s, k, &valid);
    AppendMapped(out, s, i, k, valid, r, in_word ? ToLower : ToTitle);
    // An invalid byte ends the word too, so a letter right after it is given its title form.
    in_word = valid && IsLetter(r);
    i = k;
  }
  if (out == s) return self.receiver();
  return Built(t, "title", out);
}

// The table, sorted by name.
constexpr MethodDef kMethods[] = {
    {"capitalize", Capitalize},
    {"codepoint_ords", CodepointOrds},
    {"codepoints", Codepoints},
    {"count", Count},
    {"elem_ords", ElemOrds},
    {"elems", Elems},
    {"endswith", Endswith},
    {"find", Find},
    {"format", Format},
    {"index", Index},
    {"isalnum", Isalnum},
    {"isalpha", Isalpha},
    {"isdigit", Isdigit},
    {"islower", Islower},
    {"isspace", Isspace},
    {"istitle", Istitle},
    {"isupper", Isupper},
    {"join", Join},
    {"lower", Lower},
    {"lstrip", Lstrip},
    {"partition", PartitionFirst},
    {"removeprefix", Removeprefix},
    {"removesuffix", Removesuffix},
    {"replace", Replace},
    {"rfind", Rfind},
    {"rindex", Rindex},
    {"rpartition", PartitionLast},
    {"rsplit", SplitRev},
    {"rstrip", Rstrip},
    {"split", SplitFwd},
    {"splitlines", Splitlines},
    {"startswith", Startswith},
    {"strip", Strip},
    {"title", Title},
    {"upper", Upper},
};

// Lazy iterables over the elements of a string or bytes value ---------------

class ElemsIterable final : public Object {
 public:
  static constexpr bool kFinalize = false;
  // `text` is a string or bytes value.
  ElemsIterable(Value text, ElemsMode mode)
      : Object(ObjKind::Other), text_(text), mode_(mode), bytes_(text.is(ObjKind::Bytes)) {}

  std::string_view TypeName() const override {
    // A bytes value has this one form of iterable, so the mode does not matter for it here, nor in
    // ByteWise and Byte.
    if (bytes_) return "bytes.elems";
    switch (mode_) {
      case ElemsMode::Elems:
        return "string.elems";
      case ElemsMode::ElemOrds:
        return "string.elem_ords";
      case ElemsMode::Codepoints:
        return "string.codepoints";
      case ElemsMode::CodepointOrds:
        return "string.codepoint_ords";
    }
    return "string.elems";
  }

  void Repr(Printer& p) const override {
    AppendQuoted(p.out, text(), bytes_);
    // The suffix is cut from the type name at its dot, so the printed method name follows
    // TypeName: "string.elem_ords" prints as the quoted text and then ".elem_ords()".
    std::string_view type = TypeName();
    p.out.append(type.substr(type.find('.'))).append("()");
  }

  // Bytes and byte ordinals can be counted and indexed; code points only iterated.
  std::optional<int64_t> Len() const override {
    // The number of code points is not known without decoding the text, so no length is reported
    // for those modes.
    if (!ByteWise()) return std::nullopt;
    return static_cast<int64_t>(text().size());
  }

  Result<Value> Index(Thread& t, int64_t i) const override {
    // Finding the i-th code point would need a scan from the start, so those modes are left to the
    // base class.
    if (!ByteWise()) return Object::Index(t, i);
    // No range check is made here; i has to be at least 0 and less than Len().
    return Byte(t, static_cast<size_t>(i));
  }

  // Each iterator has its own position, starting at 0, so one iterable can be walked several
  // times, even by nested loops.
  std::unique_ptr<Iterator> Iterate(Thread& t) override { return std::make_unique<It>(t, *this); }
  bool Trace(Tracer& tracer) const override {
    // The elements are read from this value on demand, so it has to stay reachable for as long as
    // the iterable does.
    tracer.Visit(text_);
    return true;
  }

 private:
  std::string_view text() const {
    return bytes_ ? text_.cast<Bytes>()->view() : StrView(text_);
  }

  bool ByteWise() const {
    return bytes_ || mode_ == ElemsMode::Elems || mode_ == ElemsMode::ElemOrds;
  }

  Value Byte(Thread& t, size_t i) const {
    if (bytes_ || mode_ == ElemsMode::ElemOrds) {
      // Without the cast to unsigned char, a byte such as 0xE9 would come out as -23 instead of
      // 233 where char is signed.
      return Value::Int(static_cast<unsigned char>(text()[i]));
    }
    // The result is a single byte even inside a multi-byte character, so the elements of "é" are
    // two one-byte strings, neither of them valid UTF-8 alone.
    return MakeString(t, text().substr(i, 1));
  }

  class It final : public Iterator {
   public:
    It(Thread& t, const ElemsIterable& e) : t_(t), e_(e) {}
    bool Next(Value* out) override {
      std::string_view s = e_.text();
      if (i_ >= s.size()) return false;
      if (e_.ByteWise()) {
        *out = e_.Byte(t_, i_++);
        return true;
      }
      size_t k = i_;
      // An invalid byte shows differently in the two code point modes: as the number 65533
      // (U+FFFD) when ordinals are wanted, and as the original byte when strings are.
      char32_t r = DecodeRune(s, k);
      if (e_.mode_ == ElemsMode::CodepointOrds) {
        *out = Value::Int(r);
      } else {
        *out = MakeString(t_, s.substr(i_, k - i_));
      }
      i_ = k;
      return true;
    }

    bool Trace(Tracer& tracer) const override {
      // The iterator holds a plain reference, so it reports the iterable to the tracer, and the
      // iterable in turn reports the text.
      tracer.VisitObject(&e_);
      return true;
    }

   private:
    Thread& t_;
    const ElemsIterable& e_;
    size_t i_ = 0;
  };

  Value text_;  // the string or bytes value
  ElemsMode mode_;
  // Taken from the kind of text_ at construction. The two must agree, since text() picks its cast
  // by this flag.
  bool bytes_;
};

}  // namespace

// The span refers to a constexpr table with static storage, so it stays valid for the whole run of
// the program.
std::span<const MethodDef> StringMethods() { return kMethods; }

// The value passed as recv must be a string or bytes value, because text() casts it without a
// further check.
Value NewElemsIterable(Thread& t, Value recv, ElemsMode mode) {
  return Value(t.heap().New<ElemsIterable>(recv, mode));
}

}  // namespace fenra::starlark::internal
