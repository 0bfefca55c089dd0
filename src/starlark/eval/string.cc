// Strings and bytes: immutable, with their characters inline after the
// header; interning; the quoted literal form used by repr.
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "starlark/eval/internal.h"
#include "starlark/eval/ops.h"

namespace fenra::starlark {

using internal::Errorf;

namespace {

// Hashing --------------------------------------------------------------------

constexpr uint64_t kK0 = 0x9e3779b97f4a7c15ull;
constexpr uint64_t kK1 = 0xd6e8feb86659fd93ull;
constexpr uint64_t kK2 = 0xa5a5a5a5c3c3c3c3ull;

// Folds the 128-bit product of a and b into 64 bits: every input bit
// reaches many output bits in one multiplication.
inline uint64_t Fold(uint64_t a, uint64_t b) {
  // Widening one operand before the multiplication keeps the full product; a plain 64-bit multiply
  // would wrap and leave no high half to fold in.
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// Copies through memcpy because p may have any alignment, where reading a uint64_t in place would
// be undefined. Eight bytes must be readable at p.
inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Up to 8 bytes, zero-padded; the length is mixed in separately.
inline uint64_t LoadTail(const char* p, size_t n) {
  // Starting from zero makes the bytes past n read as padding; n must not exceed 8. The texts "a"
  // and "a\0" load as the same word, so HashBytes has to mix in the length.
  uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

// r must lie in 1 to 63, since a shift by 64 is undefined.
inline uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Immortal shared strings ---------------------------------------------------

struct SmallStrings {
  String* empty;
  // Indexed by the byte as an unsigned value, 0 to 255.
  String* one[256];
};

// Built by the first caller, with other threads waiting on the static's initialisation, and never
// deleted, so the strings can still be used during process shutdown.
const SmallStrings& Small() {
  static const SmallStrings* s = [] {
    auto* t = new SmallStrings;
    t->empty = String::New(ImmortalHeap(), "");
    // Hashing before the table is published means that threads sharing these strings find the hash
    // already stored.
    t->empty->hash();
    for (int c = 0; c < 256; ++c) {
      char ch = static_cast<char>(c);
      t->one[c] = String::New(ImmortalHeap(), std::string_view(&ch, 1));
      t->one[c]->hash();
    }
    return t;
  }();
  return *s;
}

// The map's keys are views into the characters of the strings they map to, so a string must live
// as long as its entry. InternLocked gets this by allocating from the immortal heap.
struct InternTable {
  std::mutex mu;
  std::unordered_map<std::string_view, const String*> map;
};

InternTable& Interns() {
  static InternTable* t = new InternTable;
  return *t;
}

void AppendHexByte(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Builds the slice [lo:hi:step] of text (bounds already normalised).
std::string_view SliceText(std::string_view text, int64_t lo, int64_t hi, int64_t step,
                           std::string& buf) {
  // A step of 1 returns a view into text and leaves buf alone. Other steps return a view of buf,
  // so both text and buf must outlive the result.
  if (step == 1) {
    if (hi <= lo) return {};
    return text.substr(lo, hi - lo);
  }
  if (step > 0) {
    for (int64_t i = lo; i < hi; i += step) buf += text[i];
  } else {
    // hi is exclusive here too and may be -1 to reach the first byte: "abc" with lo 2, hi -1 and
    // step -1 gives "cba".
    for (int64_t i = lo; i > hi; i += step) buf += text[i];
  }
  return buf;
}

}  // namespace

namespace internal {

// A fast 64-bit hash of a byte string: 16 bytes per multiply-fold step,
// length and state mixed into both operands so no block is lost.
uint64_t HashBytes(const char* p, size_t n) {
  uint64_t h = kK0 ^ (n * kK1);
  size_t left = n;
  // Stopping at 16 or fewer leaves the last block to the tail code below. For 40 bytes the loop
  // runs twice and leaves 8; for exactly 16 it does not run.
  while (left > 16) {
    h = Fold(Load64(p) ^ h ^ kK1, Load64(p + 8) ^ Rotl(h, 29) ^ kK2);
    p += 16;
    left -= 16;
  }
  uint64_t a, b;
  // Nine to sixteen bytes fill a and part or all of b; eight or fewer fit in a alone.
  if (left > 8) {
    a = Load64(p);
    b = LoadTail(p + 8, left - 8);
  } else {
    a = LoadTail(p, left);
    b = 0;
  }
  h = Fold(a ^ h ^ kK1, b ^ Rotl(h, 29) ^ kK2);
  return Fold(h ^ kK0, n ^ kK1);
}

}  // namespace internal

using internal::HashBytes;

// String -----------------------------------------------------------------------

String* String::NewUninitialized(Heap& h, size_t n) {
  // The extra byte holds a terminating NUL, so the data can be passed where a C string is
  // expected. The length does not count it, and the text may contain NULs of its own.
  const size_t bytes = sizeof(String) + n + 1;
  void* p = h.AllocateObject(bytes);
  auto* s = new (p) String(n);
  s->frozen_ = true;  // immutable from birth: freezing never writes to it
  s->data_[n] = '\0';
  h.Register(s, bytes, false);
  return s;
}

String* String::New(Heap& h, std::string_view text) {
  String* s = NewUninitialized(h, text.size());
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(s->data_, text.data(), text.size());
  return s;
}

namespace {

// Lookup and insertion happen under one lock, so two threads interning equal text get the same
// pointer. When bounded, a full table still returns the names it has and gives null just for new
// ones.
const String* InternLocked(InternTable& table, std::string_view text, bool bounded) {
  std::lock_guard<std::mutex> lock(table.mu);
  auto it = table.map.find(text);
  if (it != table.map.end()) return it->second;
  if (bounded && table.map.size() >= String::kMaxInterned) return nullptr;
  String* s = String::New(ImmortalHeap(), text);
  // Its hash and frozen mark are set here, so the threads sharing it only read them.
  s->hash();
  s->Freeze();
  // The key views the new string's own characters, not the argument, whose storage belongs to the
  // caller and may go away.
  table.map.emplace(s->view(), s);
  return s;
}

}  // namespace

// Ignores kMaxInterned, so the result is not null.
const String* String::Intern(std::string_view text) { return InternLocked(Interns(), text, false); }

// Returns null for a new name once the table is full, so the caller needs a fallback; ExpandArgs
// uses the key string itself.
const String* String::TryIntern(std::string_view text) { return InternLocked(Interns(), text, true); }

uint64_t String::ComputeHash() const {
  uint64_t h = HashBytes(data_, size_);
  // A computed hash is never stored as 0.
  if (h == 0) h = 1;
  // Several threads may hash one shared string at once. They store the same value and publish
  // nothing else with it, so relaxed atomic order is enough.
  std::atomic_ref<uint64_t>(hash_).store(h, std::memory_order_relaxed);
  return h;
}

void String::Repr(Printer& p) const { internal::AppendQuoted(p.out, view(), false); }

void String::Str(Printer& p) const { p.out.append(data_, size_); }

Result<int> String::Compare(Thread&, const Object& other, int) const {
  // string_view compares bytes as unsigned, so valid UTF-8 sorts by code point. The cast requires
  // that other is a String.
  int c = view().compare(static_cast<const String&>(other).view());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Result<bool> String::Equal(Thread&, const Object& other, int) const {
  return view() == static_cast<const String&>(other).view();
}

Result<std::optional<Value>> String::Attr(Thread& t, std::string_view name) const {
  return internal::MethodAttr(t, Value(const_cast<String*>(this)), name);
}

void String::AttrNames(std::vector<std::string>& out) const {
  for (const internal::MethodDef& m : internal::Methods(ObjKind::String)) out.emplace_back(m.name);
}

Result<Value> String::Index(Thread& t, int64_t i) const {
  // Indexes bytes, not characters: index 0 of a string starting with a two-byte character gives
  // just its first byte. MakeString answers from the shared one-byte strings, so nothing is
  // allocated.
  return MakeString(t, view().substr(i, 1));
}

Result<Value> String::Slice(Thread& t, int64_t lo, int64_t hi, int64_t step) const {
  // The whole string can be returned uncopied because strings do not change.
  if (step == 1 && lo == 0 && hi == static_cast<int64_t>(size_)) {
    return Value(const_cast<String*>(this));
  }
  std::string buf;
  // The slice may view buf or this string; MakeString has finished with it before buf is
  // destroyed.
  return MakeString(t, SliceText(view(), lo, hi, step, buf));
}

Result<std::optional<bool>> String::Contains(Thread&, Value x) const {
  if (!x.is_string()) {
    return Errorf("'in <string>' requires string as left operand, not %s",
                  std::string(x.TypeName()).c_str());
  }
  // An empty x is found at position 0, so it is in every string.
  return std::optional<bool>(view().find(StrView(x)) != std::string_view::npos);
}

Value MakeString(Thread& t, std::string_view s) {
  if (s.size() <= 1) {
    const SmallStrings& small = Small();
    // Without the unsigned cast, byte 0xE9 would index the table at -23 where char is signed.
    return s.empty() ? small.empty : small.one[static_cast<unsigned char>(s[0])];
  }
  return String::New(t.heap(), s);
}

// Bytes --------------------------------------------------------------------------

Bytes* Bytes::NewUninitialized(Heap& h, size_t n) {
  // No room for a terminating NUL, unlike String, so the data must be read together with its size.
  const size_t bytes = sizeof(Bytes) + n;
  void* p = h.AllocateObject(bytes);
  auto* b = new (p) Bytes(n);
  b->frozen_ = true;
  h.Register(b, bytes, false);
  return b;
}

Bytes* Bytes::New(Heap& h, std::string_view s) {
  Bytes* b = NewUninitialized(h, s.size());
  if (!s.empty()) std::memcpy(b->data_, s.data(), s.size());
  return b;
}

void Bytes::Repr(Printer& p) const { internal::AppendQuoted(p.out, view(), true); }

// The XOR makes b"abc" and "abc" hash differently. The result is not cached, so each call reads
// all the bytes.
Result<uint64_t> Bytes::Hash(Thread&) const { return HashBytes(data_, size_) ^ kK2; }

Result<bool> Bytes::Equal(Thread&, const Object& other, int) const {
  return view() == static_cast<const Bytes&>(other).view();
}

Result<int> Bytes::Compare(Thread&, const Object& other, int) const {
  int c = view().compare(static_cast<const Bytes&>(other).view());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Result<std::optional<Value>> Bytes::Attr(Thread& t, std::string_view name) const {
  return internal::MethodAttr(t, Value(const_cast<Bytes*>(this)), name);
}

void Bytes::AttrNames(std::vector<std::string>& out) const {
  for (const internal::MethodDef& m : internal::Methods(ObjKind::Bytes)) out.emplace_back(m.name);
}

// An element of a byte string is its numeric value.
Result<Value> Bytes::Index(Thread&, int64_t i) const {
  // Goes through unsigned char so that byte 0xff gives 255 and not -1.
  return Value::Int(static_cast<unsigned char>(data_[i]));
}

Result<Value> Bytes::Slice(Thread& t, int64_t lo, int64_t hi, int64_t step) const {
  if (step == 1 && lo == 0 && hi == static_cast<int64_t>(size_)) {
    return Value(const_cast<Bytes*>(this));
  }
  std::string buf;
  return Value(Bytes::New(t.heap(), SliceText(view(), lo, hi, step, buf)));
}

Result<std::optional<bool>> Bytes::Contains(Thread&, Value x) const {
  if (const Bytes* b = x.as<Bytes>()) {
    return std::optional<bool>(view().find(b->view()) != std::string_view::npos);
  }
  if (x.is_int()) {
    // An int too large for int64 comes back empty and is reported as out of range, not truncated
    // to some byte.
    std::optional<int64_t> v = Int64(x);
    if (!v || *v < 0 || *v > 255) {
      return Errorf("int in bytes: %s out of range", IntToString(x).c_str());
    }
    return std::optional<bool>(view().find(static_cast<char>(*v)) != std::string_view::npos);
  }
  return Errorf("'in <bytes>' requires bytes or int as left operand, not %s",
                std::string(x.TypeName()).c_str());
}

// Quoting ----------------------------------------------------------------------

namespace internal {

namespace {

// The end of the run of printable ASCII from i that needs no escape.
size_t PlainRun(std::string_view s, size_t i) {
  while (i < s.size()) {
    auto p = static_cast<unsigned char>(s[i]);
    // Bytes from 0x7f up also end the run, which leaves UTF-8 sequences to be decoded by
    // AppendQuoted. The result equals i when s[i] itself needs attention.
    if (p < 0x20 || p >= 0x7f || p == '"' || p == '\\') break;
    ++i;
  }
  return i;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool bytes) {
  size_t i = PlainRun(s, 0);
  if (i == s.size() && !bytes) {
    // Nothing to escape (the usual key or word): the quotes and the text,
    // with room made once.
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    out.append(s);
    out += '"';
    return;
  }
  out.reserve(out.size() + s.size() + 3);
  if (bytes) out += 'b';
  out += '"';
  out.append(s.data(), i);  // the run scanned already
  while (i < s.size()) {
    // A run of printable ASCII that needs no escape goes in at once.
    size_t j = PlainRun(s, i);
    if (j != i) {
      out.append(s.data() + i, j - i);
      i = j;
      if (i == s.size()) break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      // Each continue in this switch goes on with the while loop, since i has already moved past
      // the byte.
      switch (c) {
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '"':
          out += "\\\"";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7f) {
        AppendHexByte(out, c);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    size_t start = i;
    bool valid = false;
    // Moves i past the sequence it decodes. A valid one is copied unchanged, so non-ASCII text
    // stays readable in the literal.
    base::DecodeRune(s, i, &valid);
    if (valid) {
      out.append(s.data() + start, i - start);
    } else {
      AppendHexByte(out, c);
      // Steps back to just after the first bad byte, so that one byte is escaped and a valid
      // sequence right behind it is still recognised.
      i = start + 1;
    }
  }
  out += '"';
}

}  // namespace internal

void AppendQuotedString(std::string& out, std::string_view s) {
  internal::AppendQuoted(out, s, false);
}

}  // namespace fenra::starlark
