// The `re` module: regular expressions over RE2, shaped like Python's re.
// RE2 matches in time linear in the text, so no pattern can stall a request.
//
// A match (from search and match) is a list: the whole match, then each
// group's text, None for a group that did not take part. Successive matches
// (findall, split, sub) follow Python: after a non-empty match an empty one
// may follow at its end; after an empty match the search resumes one
// character later.
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "modules/internal/builders.h"

namespace fenra::modules::internal {

namespace {

namespace sl = fenra::starlark;

// Flag values, as Python numbers them.
constexpr int64_t kIgnoreCase = 2;
constexpr int64_t kMultiline = 8;
constexpr int64_t kDotAll = 16;
// Compile refuses a bit outside this mask, so a flag value of 4 is an error and is not silently
// ignored.
constexpr int64_t kAllFlags = kIgnoreCase | kMultiline | kDotAll;

// Compiled patterns recently used on this thread, most recent first, so a
// handler that calls re.search(pattern, ...) per request compiles it once.
struct CacheEntry {
  // Pattern and flags together form the key: the same text with flags 0 and with flags 2 takes two
  // entries, since RE2 fixes its options when it compiles.
  std::string pattern;
  int64_t flags;
  // Shared, so that dropping an entry from the cache leaves the expression alive for a Regexp or a
  // running call that still holds it.
  std::shared_ptr<const RE2> re;
};
constexpr size_t kCacheSize = 32;
// One cache per thread, so lookups and reordering need no lock. The order of the vector is the
// order of use, and Compile keeps it at kCacheSize entries or fewer.
thread_local std::vector<CacheEntry> t_cache;

// Returns the expression for a pattern and its flags, from the cache when it is there. Failed
// patterns are not stored, so a bad pattern is parsed again on each call. The flags are checked
// before the lookup, so an entry in the cache has supported flags.
sl::Result<std::shared_ptr<const RE2>> Compile(std::string_view fn, std::string_view pattern,
                                               int64_t flags) {
  if ((flags & ~kAllFlags) != 0) {
    // fn is a view with no promised terminating NUL, hence "%.*s" with an explicit length here and
    // in the helpers below.
    return sl::Error(base::Format(
        "%.*s: unsupported flags %lld (supported: 2 IGNORECASE, 8 MULTILINE, 16 DOTALL)",
        static_cast<int>(fn.size()), fn.data(), static_cast<long long>(flags)));
  }
  for (size_t i = 0; i < t_cache.size(); ++i) {
    if (t_cache[i].flags == flags && t_cache[i].pattern == pattern) {
      // Moves the hit to the front and shifts the entries before it back by one: with [A, B, C]
      // and a hit on C (i = 2) the cache becomes [C, A, B]. That is why the result is read from
      // index 0 and not from i.
      std::rotate(t_cache.begin(), t_cache.begin() + static_cast<ptrdiff_t>(i),
                  t_cache.begin() + static_cast<ptrdiff_t>(i) + 1);
      return t_cache[0].re;
    }
  }
  RE2::Options options;
  // A script's bad pattern is reported through the returned error, so RE2 need not write it to the
  // process log as well.
  options.set_log_errors(false);
  options.set_case_sensitive((flags & kIgnoreCase) == 0);
  options.set_dot_nl((flags & kDotAll) != 0);
  // RE2 has no option for multi-line mode, only the inline flag.
  std::string text = (flags & kMultiline) != 0 ? "(?m)" : "";
  text += pattern;
  auto re = std::make_shared<const RE2>(re2::StringPiece(text.data(), text.size()), options);
  if (!re->ok()) {
    // RE2 quotes the failing piece of the text it compiled; where that piece
    // includes the multi-line flag added above, show the script's pattern.
    std::string message = re->error();
    const std::string& arg = re->error_arg();
    // Zero without the multi-line flag, otherwise 4, the length of "(?m)". If RE2 then quotes
    // "(?m)a(b", the message is cut to show "a(b", which is what the script wrote.
    size_t added = text.size() - pattern.size();
    if (added > 0 && !arg.empty() && text.starts_with(arg) && message.ends_with(arg)) {
      message.replace(message.size() - arg.size(), arg.size(), arg.substr(added));
    }
    return sl::Error(base::Format("%.*s: invalid regular expression: %s",
                                  static_cast<int>(fn.size()), fn.data(), message.c_str()));
  }
  // The last entry is the one unused for longest. Making room before the insert keeps the vector
  // from growing past kCacheSize.
  if (t_cache.size() == kCacheSize) t_cache.pop_back();
  t_cache.insert(t_cache.begin(), CacheEntry{std::string(pattern), flags, re});
  return std::shared_ptr<const RE2>(re);
}

// kMethods names these functions and Regexp uses kMethods, while the function bodies need the
// complete Regexp. Declaring them first breaks that circle.
class Regexp;
sl::Result<sl::Value> SearchFn(sl::Thread& t, const sl::Builtin& self, sl::Args args);
sl::Result<sl::Value> MatchFn(sl::Thread& t, const sl::Builtin& self, sl::Args args);
sl::Result<sl::Value> FindAllFn(sl::Thread& t, const sl::Builtin& self, sl::Args args);
sl::Result<sl::Value> SplitFn(sl::Thread& t, const sl::Builtin& self, sl::Args args);
sl::Result<sl::Value> SubFn(sl::Thread& t, const sl::Builtin& self, sl::Args args);

// The methods of a compiled pattern; the builtins of the module share them.
constexpr sl::NativeMethod kMethods[] = {
    {"findall", FindAllFn}, {"match", MatchFn}, {"search", SearchFn},
    {"split", SplitFn},     {"sub", SubFn},
};

// A compiled pattern, the value of re.compile: type "regexp".
class Regexp final : public sl::Object {
 public:
  // The caller passes the re that was compiled from exactly this pattern and these flags; Resolve
  // relies on it when it compares flags to decide whether re can be reused. The object is frozen
  // from the start, and its hash and equality rest on fields that do not change.
  Regexp(sl::Value pattern, int64_t flags, std::shared_ptr<const RE2> re)
      : Object(sl::ObjKind::Other), pattern_(pattern), flags_(flags), re_(std::move(re)) {
    sl::Freeze(pattern_);
    frozen_ = true;
  }

  std::string_view pattern() const { return sl::StrView(pattern_); }
  // The pattern string is the one heap value held here. The RE2 object lives outside the script
  // heap and is kept by its shared_ptr.
  bool Trace(sl::Tracer& tracer) const override {
    tracer.Visit(pattern_);
    return true;
  }
  int64_t flags() const { return flags_; }
  const std::shared_ptr<const RE2>& re() const { return re_; }

  std::string_view TypeName() const override { return "regexp"; }

  void Repr(sl::Printer& p) const override {
    p.out += "re.compile(";
    p.Print(pattern_);
    if (flags_ != 0) p.out += ", " + std::to_string(flags_);
    p.out += ')';
  }

  // Built from the same two fields that Equal compares, so equal patterns hash alike. Keep the two
  // in step when adding a field.
  sl::Result<uint64_t> Hash(sl::Thread&) const override {
    return pattern_.cast<sl::String>()->hash() ^ static_cast<uint64_t>(flags_);
  }

  // Compares text and flags, not the RE2 pointer, so two separate re.compile calls with the same
  // arguments give equal values even if the cache dropped the entry in between.
  sl::Result<bool> Equal(sl::Thread&, const Object& other, int) const override {
    const auto* o = dynamic_cast<const Regexp*>(&other);
    return o != nullptr && o->flags_ == flags_ && o->pattern() == pattern();
  }

  // The bound builtin carries this object as its receiver, which Receiver reads back. Value wants
  // a non-const pointer, but the methods get the object as const again.
  sl::Result<std::optional<sl::Value>> Attr(sl::Thread& t, std::string_view name) const override {
    return sl::BindMethod(t, kMethods, name, sl::Value(const_cast<Regexp*>(this)));
  }

  void AttrNames(std::vector<std::string>& out) const override {
    sl::AppendMethodNames(kMethods, out);
  }

 private:
  sl::Value pattern_;
  int64_t flags_;
  std::shared_ptr<const RE2> re_;
};

// The call's name for errors: "re.search" for the module function, "search"
// for the method of a compiled pattern.
std::string FnName(const sl::Builtin& self) { return std::string(self.name()); }

// Null means a call through the module, where the pattern is an argument. The unchecked cast holds
// because Regexp::Attr is what binds these functions to a receiver, and it binds a Regexp; binding
// them to another type would break it.
const Regexp* Receiver(const sl::Builtin& self) {
  if (self.receiver().is_none()) return nullptr;
  return static_cast<const Regexp*>(self.receiver().object());
}

// None counts as no flags. Only the type is checked here; unsupported bits are left for Compile to
// refuse.
sl::Result<int64_t> FlagsArg(std::string_view fn, sl::Value v) {
  if (v.is_none()) return int64_t{0};
  std::optional<int64_t> f = v.is_int() ? sl::Int64(v) : std::nullopt;
  if (!f) {
    return sl::Error(base::Format("%.*s: for parameter flags: got %s, want int",
                                  static_cast<int>(fn.size()), fn.data(),
                                  std::string(v.TypeName()).c_str()));
  }
  return *f;
}

// The expression a call works with: the receiver's, a compiled pattern given
// as the pattern argument, or the pattern text compiled with the flags.
// Flags given with a compiled pattern are added to its own.
sl::Result<std::shared_ptr<const RE2>> Resolve(std::string_view fn, const Regexp* recv,
                                               sl::Value pattern, sl::Value flags_arg) {
  sl::Result<int64_t> flags = FlagsArg(fn, flags_arg);
  if (!flags.ok()) return flags.error();
  if (recv == nullptr && pattern.is_object()) {
    recv = dynamic_cast<const Regexp*>(pattern.object());
  }
  if (recv != nullptr) {
    // True when the call adds no new bit, so the existing expression serves. For a pattern
    // compiled with 2, flags 2 reuses it, while flags 8 compiles the text again with 10. An
    // unsupported bit is never among the pattern's own flags, so it always reaches the check in
    // Compile.
    if ((*flags | recv->flags()) == recv->flags()) return recv->re();
    return Compile(fn, recv->pattern(), *flags | recv->flags());
  }
  if (!pattern.is_string()) {
    return sl::Error(base::Format("%.*s: for parameter pattern: got %s, want string",
                                  static_cast<int>(fn.size()), fn.data(),
                                  std::string(pattern.TypeName()).c_str()));
  }
  return Compile(fn, sl::StrView(pattern), *flags);
}

sl::Error WantString(std::string_view fn, const char* param, sl::Value v) {
  return sl::Error(base::Format("%.*s: for parameter %s: got %s, want string",
                                static_cast<int>(fn.size()), fn.data(), param,
                                std::string(v.TypeName()).c_str()));
}

// Bytes in the UTF-8 sequence starting at s[i] (1 for an invalid one).
size_t CharLen(std::string_view s, size_t i) {
  // DecodeRune moves j past the sequence it reads, so the distance from i is the length: 2 for
  // "é", 1 for "e".
  size_t j = i;
  base::DecodeRune(s, j);
  return j - i;
}

// Groups of one match: groups[0] is the whole match; a group that did not
// take part has a null data pointer.
using Groups = std::vector<re2::StringPiece>;

// Calls f(groups) for each successive non-overlapping match in text, until
// f returns false.
template <typename F>
void ForEachMatch(const RE2& re, std::string_view text, F f) {
  // One slot more than the pattern has groups, for the whole match: "(a)(b)" needs 3. The vector
  // is reused for each match, so f must copy what it wants to keep.
  Groups g(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  re2::StringPiece sp(text.data(), text.size());
  size_t pos = 0;
  // The end of the text is a valid position too: an empty pattern matches once in "", and "a*"
  // still finds an empty match after the last character.
  while (pos <= text.size()) {
    // The whole text is passed along with a start position, not a cut-off tail, so that ^ and \b
    // see what comes before pos. With a tail, "^a" would match twice in "aa".
    if (!re.Match(sp, pos, text.size(), RE2::UNANCHORED, g.data(), static_cast<int>(g.size()))) {
      break;
    }
    // The pieces point into text, so subtracting the data pointers gives byte offsets.
    size_t start = static_cast<size_t>(g[0].data() - text.data());
    size_t end = start + g[0].size();
    if (!f(g)) break;
    if (end > start) {
      pos = end;
    } else if (end < text.size()) {
      // Steps over a whole character, so the next empty match cannot fall inside a UTF-8 sequence.
      // For "a*" on "baac" the matches are "" at 0, "aa" at 1 to 3, "" at 3 and "" at 4.
      pos = end + CharLen(text, end);
    } else {
      // An empty match at the end leaves nowhere to advance to; without this break the same match
      // would be found forever.
      break;
    }
  }
}

// A null data pointer, not a zero length, marks an absent group. On "b", "(a)?b" leaves its group
// absent and gives unmatched, while "(a*)b" matches an empty group and gives "".
sl::Value GroupValue(sl::Thread& t, const re2::StringPiece& g, sl::Value unmatched) {
  if (g.data() == nullptr) return unmatched;
  return sl::MakeString(t, std::string_view(g.data(), g.size()));
}

// A match as scripts see it: [whole, group 1, ...], None for absent groups.
sl::Result<sl::Value> MatchList(sl::Thread& t, const Groups& g) {
  auto* list = t.heap().New<sl::List>(t.heap());
  for (const re2::StringPiece& piece : g) {
    if (sl::Status s = list->Append(t, GroupValue(t, piece, sl::Value::None())); !s.ok())
      return s.error();
  }
  return sl::Value(list);
}

// The shared body of search and match, which differ in the anchor alone. ANCHOR_START ties the
// start but not the end: on "ab", match("a") gives ["a"] and match("b") gives None, while
// search("b") gives ["b"].
sl::Result<sl::Value> FindOne(sl::Thread& t, const sl::Builtin& self, sl::Args args,
                              RE2::Anchor anchor) {
  std::string fn = FnName(self);
  const Regexp* recv = Receiver(self);
  sl::Value pattern, string, flags;
  // A method of a compiled pattern takes no pattern argument. The variable then keeps its default,
  // which Resolve does not look at when there is a receiver.
  sl::Status s =
      recv ? sl::UnpackArgs(fn, args, {{"string", &string}, {"flags?", &flags}})
           : sl::UnpackArgs(fn, args,
                            {{"pattern", &pattern}, {"string", &string}, {"flags?", &flags}});
  if (!s.ok()) return s.error();
  // This local shared_ptr keeps the expression alive for the whole call, whatever happens to the
  // cache meanwhile.
  sl::Result<std::shared_ptr<const RE2>> re = Resolve(fn, recv, pattern, flags);
  if (!re.ok()) return re.error();
  if (!string.is_string()) return WantString(fn, "string", string);
  std::string_view text = sl::StrView(string);
  Groups g(static_cast<size_t>((*re)->NumberOfCapturingGroups()) + 1);
  if (!(*re)->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), anchor, g.data(),
                    static_cast<int>(g.size()))) {
    return sl::Value::None();
  }
  return MatchList(t, g);
}

sl::Result<sl::Value> SearchFn(sl::Thread& t, const sl::Builtin& self, sl::Args args) {
  return FindOne(t, self, args, RE2::UNANCHORED);
}

sl::Result<sl::Value> MatchFn(sl::Thread& t, const sl::Builtin& self, sl::Args args) {
  return FindOne(t, self, args, RE2::ANCHOR_START);
}

// The number of groups decides the shape of an item. On "a1 b2", "\w\d" gives ["a1", "b2"],
// "\w(\d)" gives ["1", "2"], and "(\w)(\d)" gives [("a", "1"), ("b", "2")]. Absent groups become
// "" here, not None as in search and match.
sl::Result<sl::Value> FindAllFn(sl::Thread& t, const sl::Builtin& self, sl::Args args) {
  std::string fn = FnName(self);
  const Regexp* recv = Receiver(self);
  sl::Value pattern, string, flags;
  sl::Status s =
      recv ? sl::UnpackArgs(fn, args, {{"string", &string}, {"flags?", &flags}})
           : sl::UnpackArgs(fn, args,
                            {{"pattern", &pattern}, {"string", &string}, {"flags?", &flags}});
  if (!s.ok()) return s.error();
  sl::Result<std::shared_ptr<const RE2>> re = Resolve(fn, recv, pattern, flags);
  if (!re.ok()) return re.error();
  if (!string.is_string()) return WantString(fn, "string", string);
  std::string_view text = sl::StrView(string);
  auto* list = t.heap().New<sl::List>(t.heap());
  const sl::Value empty = sl::MakeString(t, "");
  // ForEachMatch returns nothing, so the callback leaves a failure here and returns false to stop;
  // the check after the loop passes it on.
  sl::Status status;
  ForEachMatch(**re, text, [&](const Groups& g) {
    sl::Value item;
    if (g.size() == 1) {
      item = GroupValue(t, g[0], empty);
    } else if (g.size() == 2) {
      item = GroupValue(t, g[1], empty);
    } else {
      sl::Tuple* tuple = sl::Tuple::New(t.heap(), g.size() - 1);
      for (size_t i = 1; i < g.size(); ++i) (*tuple)[i - 1] = GroupValue(t, g[i], empty);
      item = tuple;
    }
    status = list->Append(t, item);
    return status.ok();
  });
  if (!status.ok()) return status.error();
  return sl::Value(list);
}

// Reads an optional count. None gives 0, which split and sub both take as no limit.
sl::Result<int64_t> NonNegative(std::string_view fn, const char* param, sl::Value v) {
  if (v.is_none()) return int64_t{0};
  std::optional<int64_t> n = v.is_int() ? sl::Int64(v) : std::nullopt;
  if (!n) {
    return sl::Error(base::Format("%.*s: for parameter %s: got %s, want int",
                                  static_cast<int>(fn.size()), fn.data(), param,
                                  std::string(v.TypeName()).c_str()));
  }
  if (*n < 0) {
    return sl::Error(base::Format("%.*s: %s must not be negative, got %lld",
                                  static_cast<int>(fn.size()), fn.data(), param,
                                  static_cast<long long>(*n)));
  }
  return *n;
}

// Puts the text before each match into the list, then the match's groups, then the rest of the
// text. Splitting "a,b;c" by "(,)|;" gives ["a", ",", "b", None, "c"], as the group takes no part
// in the second match.
sl::Result<sl::Value> SplitFn(sl::Thread& t, const sl::Builtin& self, sl::Args args) {
  std::string fn = FnName(self);
  const Regexp* recv = Receiver(self);
  sl::Value pattern, string, maxsplit, flags;
  sl::Status s =
      recv ? sl::UnpackArgs(fn, args,
                            {{"string", &string}, {"maxsplit?", &maxsplit}, {"flags?", &flags}})
           : sl::UnpackArgs(fn, args,
                            {{"pattern", &pattern},
                             {"string", &string},
                             {"maxsplit?", &maxsplit},
                             {"flags?", &flags}});
  if (!s.ok()) return s.error();
  sl::Result<std::shared_ptr<const RE2>> re = Resolve(fn, recv, pattern, flags);
  if (!re.ok()) return re.error();
  if (!string.is_string()) return WantString(fn, "string", string);
  sl::Result<int64_t> max = NonNegative(fn, "maxsplit", maxsplit);
  if (!max.ok()) return max.error();
  std::string_view text = sl::StrView(string);
  auto* list = t.heap().New<sl::List>(t.heap());
  sl::Status status;
  size_t last = 0;
  int64_t splits = 0;
  ForEachMatch(**re, text, [&](const Groups& g) {
    // Checked before anything is appended, so the text from the match over the limit on stays
    // whole in the tail: "a,b,c" with maxsplit 1 gives ["a", "b,c"].
    if (*max > 0 && splits == *max) return false;
    size_t start = static_cast<size_t>(g[0].data() - text.data());
    status = list->Append(t, sl::MakeString(t, text.substr(last, start - last)));
    // Testing status in the loop condition stops at the first failed append, before a later one
    // could overwrite the error.
    for (size_t i = 1; i < g.size() && status.ok(); ++i) {
      status = list->Append(t, GroupValue(t, g[i], sl::Value::None()));
    }
    last = start + g[0].size();
    ++splits;
    return status.ok();
  });
  if (!status.ok()) return status.error();
  // The tail is added even when empty: a text without a match gives a list of just itself, and
  // "a," split by "," gives ["a", ""].
  if (sl::Status s2 = list->Append(t, sl::MakeString(t, text.substr(last))); !s2.ok())
    return s2.error();
  return sl::Value(list);
}

// A replacement template: literal text and group references.
struct Piece {
  std::string literal;
  int group = -1;  // >= 0: a group reference
};

// Turns the replacement into pieces that alternate between literal and group, starting and ending
// with a literal that may be empty. "<\1>" becomes "<", group 1, ">". References are checked
// against the pattern here, so SubFn can index the groups without a range check.
sl::Result<std::vector<Piece>> ParseTemplate(std::string_view fn, const RE2& re,
                                             std::string_view repl) {
  const int ngroups = re.NumberOfCapturingGroups();
  // Starts with one empty literal, so out.back() is valid from the first character on.
  std::vector<Piece> out(1);
  auto bad = [&](const std::string& what) {
    return sl::Error(base::Format("%.*s: invalid replacement: %s", static_cast<int>(fn.size()),
                                  fn.data(), what.c_str()));
  };
  auto add_group = [&](int g) {
    out.push_back(Piece{"", g});
    // A fresh literal follows each group, because the loop appends text to out.back() and must not
    // write into a group piece.
    out.push_back(Piece{});
  };
  for (size_t i = 0; i < repl.size(); ++i) {
    char c = repl[i];
    if (c != '\\') {
      out.back().literal += c;
      continue;
    }
    if (++i == repl.size()) return bad("trailing backslash");
    c = repl[i];
    if (c >= '1' && c <= '9') {
      int g = c - '0';
      // Takes a second digit whenever there is one, so "\10" means group 10 even if the pattern
      // has a single group, and is then refused. "\g<1>0" writes group 1 followed by a zero.
      if (i + 1 < repl.size() && repl[i + 1] >= '0' && repl[i + 1] <= '9') {
        g = g * 10 + (repl[++i] - '0');
      }
      if (g > ngroups) return bad(base::Format("no group %d in the pattern", g));
      add_group(g);
    } else if (c == 'g') {
      size_t close = repl.find('>', i);
      // With '<' right after the g, the '>' found lies at i + 2 or later, so the length taken for
      // the name below cannot wrap around.
      if (i + 1 >= repl.size() || repl[i + 1] != '<' || close == std::string_view::npos) {
        return bad("\\g must be followed by <name> or <number>");
      }
      std::string name(repl.substr(i + 2, close - i - 2));
      int g = -1;
      if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
        // Nine digits fit an int; a longer number could make std::stoi throw, so it is given a
        // value that the range check below refuses. "\g<0>" passes and stands for the whole match.
        g = name.size() > 9 ? ngroups + 1 : std::stoi(name);
      } else {
        auto it = re.NamedCapturingGroups().find(name);
        if (it == re.NamedCapturingGroups().end()) {
          return bad("no group named \"" + name + "\" in the pattern");
        }
        g = it->second;
      }
      if (g > ngroups) return bad("no group " + name + " in the pattern");
      add_group(g);
      // Leaves i on the '>', which the loop's own increment then skips.
      i = close;
    } else {
      switch (c) {
        case '\\':
          out.back().literal += '\\';
          break;
        case 'n':
          out.back().literal += '\n';
          break;
        case 't':
          out.back().literal += '\t';
          break;
        case 'r':
          out.back().literal += '\r';
          break;
        case 'f':
          out.back().literal += '\f';
          break;
        case 'v':
          out.back().literal += '\v';
          break;
        case 'a':
          out.back().literal += '\a';
          break;
        case 'b':
          out.back().literal += '\b';
          break;
        default:
          // Letters without a meaning here, and "\0", are errors instead of passing through as
          // text.
          if (c == '0' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            return bad(base::Format("bad escape \\%c", c));
          }
          // Python keeps other escapes as they are: "\&" stays "\&".
          out.back().literal += '\\';
          out.back().literal += c;
      }
    }
  }
  return out;
}

sl::Result<sl::Value> SubFn(sl::Thread& t, const sl::Builtin& self, sl::Args args) {
  std::string fn = FnName(self);
  const Regexp* recv = Receiver(self);
  sl::Value pattern, repl, string, count, flags;
  sl::Status s =
      recv ? sl::UnpackArgs(
                 fn, args,
                 {{"repl", &repl}, {"string", &string}, {"count?", &count}, {"flags?", &flags}})
           : sl::UnpackArgs(fn, args,
                            {{"pattern", &pattern},
                             {"repl", &repl},
                             {"string", &string},
                             {"count?", &count},
                             {"flags?", &flags}});
  if (!s.ok()) return s.error();
  sl::Result<std::shared_ptr<const RE2>> re = Resolve(fn, recv, pattern, flags);
  if (!re.ok()) return re.error();
  if (!string.is_string()) return WantString(fn, "string", string);
  sl::Result<int64_t> max = NonNegative(fn, "count", count);
  if (!max.ok()) return max.error();
  std::vector<Piece> pieces;
  bool call = false;
  if (repl.is_string()) {
    // Parsed once, before the search, so a bad template is an error even when the text has no
    // match.
    sl::Result<std::vector<Piece>> parsed = ParseTemplate(fn, **re, sl::StrView(repl));
    if (!parsed.ok()) return parsed.error();
    pieces = std::move(*parsed);
  } else if (repl.is(sl::ObjKind::Function) || repl.is(sl::ObjKind::Builtin)) {
    call = true;
  } else {
    return sl::Error(base::Format("%s: for parameter repl: got %s, want string or function",
                                  fn.c_str(), std::string(repl.TypeName()).c_str()));
  }

  std::string_view text = sl::StrView(string);
  const sl::Heap& heap = t.heap();
  // The result grows in a std::string outside the script heap, so it is held against the budget
  // that was free before matching: 70 used of 100 leaves 30. With the budget used up this gives 0,
  // where a plain subtraction of size_t would wrap to a huge limit.
  const size_t limit = heap.used() < heap.budget() ? heap.budget() - heap.used() : 0;
  std::string out;
  sl::Error error;
  size_t last = 0;
  int64_t done = 0;
  ForEachMatch(**re, text, [&](const Groups& g) {
    // A count of 0 replaces every match. Otherwise the match after the last allowed one stops the
    // loop, and its text is copied with the tail.
    if (*max > 0 && done == *max) return false;
    size_t start = static_cast<size_t>(g[0].data() - text.data());
    out.append(text.substr(last, start - last));
    if (call) {
      // The function gets one argument, the same list that search returns, so m[0] is the whole
      // match and absent groups are None. Its result is inserted as it is, without reading
      // backslashes as a template.
      sl::Result<sl::Value> m = MatchList(t, g);
      if (!m.ok()) {
        error = m.error();
        return false;
      }
      sl::Value margs[] = {*m};
      sl::Result<sl::Value> r = sl::Call(t, repl, margs);
      if (!r.ok()) {
        error = r.error();
        return false;
      }
      if (!r->is_string()) {
        error = sl::Error(base::Format("%s: replacement function returned %s, want string",
                                       fn.c_str(), std::string(r->TypeName()).c_str()));
        return false;
      }
      out.append(sl::StrView(*r));
    } else {
      for (const Piece& p : pieces) {
        if (p.group < 0) {
          out.append(p.literal);
        } else if (g[static_cast<size_t>(p.group)].data() != nullptr) {
          out.append(g[static_cast<size_t>(p.group)].data(),
                     g[static_cast<size_t>(p.group)].size());
        }
      }
    }
    // Tested after each replacement, so a short text with many matches and a long replacement
    // stops soon after passing the limit.
    if (out.size() > limit) {
      error = sl::Error(fn + ": result too large");
      return false;
    }
    last = start + g[0].size();
    ++done;
    return true;
  });
  // An empty error means that the loop ended normally, whether through the count or for lack of
  // matches.
  if (!error.empty()) return error;
  out.append(text.substr(last));
  return sl::MakeString(t, out);
}

// Accepts a pattern text or a compiled pattern. The latter is returned unchanged when the flags
// add nothing; otherwise its text is compiled again with both sets, so a pattern with flags 2 and
// an argument of 8 gives a new one with 10.
sl::Result<sl::Value> CompileFn(sl::Thread& t, const sl::Builtin&, sl::Args args) {
  sl::Value pattern, flags;
  if (sl::Status s =
          sl::UnpackArgs("re.compile", args, {{"pattern", &pattern}, {"flags?", &flags}});
      !s.ok())
    return s.error();
  if (const auto* r =
          pattern.is_object() ? dynamic_cast<const Regexp*>(pattern.object()) : nullptr) {
    sl::Result<int64_t> f = FlagsArg("re.compile", flags);
    if (!f.ok()) return f.error();
    if ((*f | r->flags()) == r->flags()) return pattern;
    pattern = sl::MakeString(t, r->pattern());
    // Overwrites the arguments, so that the code below treats this case like a plain text with
    // flags and checks the merged value in the usual way.
    flags = sl::Value::Int(*f | r->flags());
  }
  if (!pattern.is_string()) return WantString("re.compile", "pattern", pattern);
  sl::Result<int64_t> f = FlagsArg("re.compile", flags);
  if (!f.ok()) return f.error();
  sl::Result<std::shared_ptr<const RE2>> re = Compile("re.compile", sl::StrView(pattern), *f);
  if (!re.ok()) return re.error();
  // Each call makes a new object, but calls with the same pattern and flags share one RE2 while it
  // stays in the cache.
  return sl::Value(t.heap().New<Regexp>(pattern, *f, std::move(*re)));
}

}  // namespace

sl::Value ReModule() {
  sl::Heap& h = sl::ImmortalHeap();
  auto* m = h.New<sl::Module>("re");
  m->SetMember("compile", sl::NewBuiltin(h, "re.compile", CompileFn));
  // Registers the same functions that compiled patterns bind, this time without a receiver, so
  // they expect the pattern as their first argument. The "re." prefix is what FnName puts into
  // their error messages.
  for (const sl::NativeMethod& method : kMethods) {
    m->SetMember(method.name, sl::NewBuiltin(h, "re." + std::string(method.name), method.fn));
  }
  // Comes after the last SetMember, as the finished module is shared between programs and must not
  // change any more.
  m->Freeze();
  return m;
}

}  // namespace fenra::modules::internal
