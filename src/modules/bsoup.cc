// The bsoup module: parseHtml gives the document as a "SoupNode", navigated
// the way BeautifulSoup's tags are (find, find_all, contents, parent, ...).
#include <memory>
#include <string>
#include <vector>

#include "modules/internal/builders.h"
#include "modules/internal/dom.h"

namespace fenra::modules::internal {

namespace {

namespace sl = fenra::starlark;
using sl::Args;
using sl::Builtin;
using sl::Result;
using sl::Thread;
using sl::Value;

// ASCII white space alone, tested byte by byte. HasClass splits class lists with it, while
// StripSpace goes by whole code points instead.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// s without the Unicode white space (no-break spaces included) at its ends.
std::string_view StripSpace(std::string_view s) {
  // Strips the front one code point per pass. DecodeRune moves i past the code point it read, so i
  // is the number of bytes to drop. The empty test has to come first, and a malformed byte ends
  // the stripping, so it stays in the text.
  for (;;) {
    size_t i = 0;
    bool valid = false;
    if (s.empty() || !base::IsSpaceRune(base::DecodeRune(s, i, &valid)) || !valid) break;
    s.remove_prefix(i);
  }
  while (!s.empty()) {
    // The last code point starts at the last byte that is not a continuation.
    size_t start = s.size() - 1;
    // Steps back over continuation bytes, to at most 4 bytes from the end, the longest UTF-8
    // sequence. For a trailing no-break space (C2 A0) start moves from A0 to C2, so both bytes are
    // decoded and dropped together.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t i = start;
    bool valid = false;
    char32_t r = base::DecodeRune(s, i, &valid);
    // The i != s.size() test makes sure that the decoded code point reaches the very end. In a
    // space followed by a stray 80 byte, start lands on the space and i stops one byte short, so
    // nothing is removed.
    if (!valid || i != s.size() || !base::IsSpaceRune(r)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Changes ASCII letters and leaves other bytes as they are, so multi-byte UTF-8 sequences come
// through unchanged. MakeFilter uses it because Matches compares names exactly.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Appends the start of a node's text, quoted, for a short repr.
void Quote(std::string_view s, std::string& out) {
  constexpr size_t kMaxRunes = 40;
  out += '"';
  size_t i = 0;
  // The limit counts code points, not bytes, so the cut never falls inside a multi-byte character.
  for (size_t runes = 0; i < s.size() && runes < kMaxRunes; ++runes) {
    size_t start = i;
    char32_t r = base::DecodeRune(s, i);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r < 0x20 || r == 0x7f) {
      out += base::Format("\\x%02x", static_cast<unsigned>(r));
    } else {
      // Copies the source bytes from start to i instead of encoding r again, so the text appears
      // with the bytes it has in the document.
      out.append(s, start, i - start);
    }
  }
  // i is short of the end just when the limit stopped the loop: a text of exactly 40 code points
  // gets no dots, one of 41 does.
  if (i < s.size()) out += "...";
  out += '"';
}

// One node of a parsed document. Every node value holds the document, so it
// stays alive while any of them is reachable.
class SoupNode final : public sl::Object {
 public:
  SoupNode(std::shared_ptr<const Document> doc, NodeId id)
      : Object(sl::ObjKind::Other), doc_(std::move(doc)), id_(id) {}
  const Document& doc() const { return *doc_; }
  const std::shared_ptr<const Document>& shared_doc() const { return doc_; }
  NodeId id() const { return id_; }

  std::string_view TypeName() const override { return "SoupNode"; }
  void Repr(sl::Printer& p) const override {
    p.out += "<SoupNode ";
    switch (doc_->kind(id_)) {
      case NodeKind::Element:
        p.out += doc_->name(id_);
        break;
      case NodeKind::Document:
        p.out += "#document";
        break;
      default:
        p.out += doc_->kind(id_) == NodeKind::Text ? "#text " : "#comment ";
        Quote(doc_->data(id_), p.out);
        break;
    }
    p.out += '>';
  }
  // Built from the document's address and the node id, the same two things Equal compares, so
  // equal nodes hash alike. The value depends on where the document lies in memory and differs
  // from run to run.
  Result<uint64_t> Hash(Thread&) const override {
    return reinterpret_cast<uintptr_t>(doc_.get()) * 31 + id_;
  }
  // Navigation makes a new SoupNode each time, so equality can't go by object identity. Two values
  // are equal when they share the document and the id; the same HTML parsed twice gives unequal
  // nodes.
  Result<bool> Equal(Thread&, const Object& other, int) const override {
    auto* o = dynamic_cast<const SoupNode*>(&other);
    return o != nullptr && o->doc_ == doc_ && o->id_ == id_;
  }
  Result<std::optional<Value>> Attr(Thread& t, std::string_view name) const override;
  void AttrNames(std::vector<std::string>& out) const override;

 private:
  std::shared_ptr<const Document> doc_;
  NodeId id_;
};

const SoupNode* Recv(const Builtin& self) { return self.receiver().cast<SoupNode>(); }

// Turns kNoNode into None, so callers can pass on a missing parent or sibling unchecked. The new
// value shares ownership of the document with the node it came from.
Value NewNode(Thread& t, const SoupNode& from, NodeId id) {
  if (id == kNoNode) return Value();
  return t.heap().New<SoupNode>(from.shared_doc(), id);
}

// What find and find_all look for: a tag name and attribute conditions.
struct Filter {
  struct Cond {
    std::string name;
    // Equals compares with value; Present and Absent ignore it and ask just whether the attribute
    // exists.
    enum class Kind { Equals, Present, Absent } kind;
    std::string value;
  };
  std::string name;  // empty: any element
  std::vector<Cond> conds;

  // A node must be an element and meet every condition; text and comment nodes never match, even
  // with an empty filter.
  bool Matches(const Document& doc, NodeId n) const {
    if (!doc.is_element(n)) return false;
    if (!name.empty() && doc.name(n) != name) return false;
    for (const Cond& c : conds) {
      std::optional<std::string_view> v = doc.attr(n, c.name);
      switch (c.kind) {
        case Cond::Kind::Present:
          if (!v) return false;
          break;
        case Cond::Kind::Absent:
          if (v) return false;
          break;
        case Cond::Kind::Equals:
          // The whole attribute value may match, and for class a single word of it as well: with
          // class="a b", the values "a b", "a" and "b" all match, but "b a" does not. Case counts
          // here.
          if (!v || !(*v == c.value || (c.name == "class" && HasClass(*v, c.value)))) return false;
          break;
      }
    }
    return true;
  }

  // Looks for cls as one full word of a list split at white space: "btn" is found in "big btn" but
  // not in "btn-big". An empty cls is never found, because a word has at least one character.
  static bool HasClass(std::string_view list, std::string_view cls) {
    size_t i = 0;
    while (i < list.size()) {
      while (i < list.size() && IsSpace(list[i])) ++i;
      size_t start = i;
      while (i < list.size() && !IsSpace(list[i])) ++i;
      if (i > start && list.substr(start, i - start) == cls) return true;
    }
    return false;
  }
};

// Turns the script's arguments into a Filter; fn is the method name put in front of errors. An
// empty name string acts like None and lets any element through.
Result<Filter> MakeFilter(std::string_view fn, Value name, Value attrs) {
  Filter f;
  if (name.is_string()) {
    f.name = Lower(sl::StrView(name));
  } else if (!name.is_none()) {
    return sl::Error(base::Format(
        "%.*s: for parameter name: got %.*s, want string or None", static_cast<int>(fn.size()),
        fn.data(), static_cast<int>(name.TypeName().size()), name.TypeName().data()));
  }
  if (attrs.is_none()) return f;
  auto* d = attrs.as<sl::Dict>();
  if (d == nullptr) {
    return sl::Error(base::Format(
        "%.*s: for parameter attrs: got %.*s, want dict or None", static_cast<int>(fn.size()),
        fn.data(), static_cast<int>(attrs.TypeName().size()), attrs.TypeName().data()));
  }
  // The ForEach callback has no way to hand an error back, so the first one is kept in bad and the
  // later entries are skipped. It is reported after the walk.
  std::string bad;
  d->table().ForEach([&](const sl::HashTable::Entry& e) {
    if (!bad.empty()) return;
    if (!e.key.is_string()) {
      bad = "attribute names must be strings, got " + std::string(e.key.TypeName());
      return;
    }
    // The attribute name is lowercased but its value is kept as given. A string asks for that
    // value, True for the attribute to be there, and False or None for it to be missing.
    Filter::Cond c{Lower(sl::StrView(e.key)), Filter::Cond::Kind::Equals, ""};
    if (e.value.is_string()) {
      c.value = std::string(sl::StrView(e.value));
    } else if (e.value.is_bool() && e.value.bool_value()) {
      c.kind = Filter::Cond::Kind::Present;
    } else if (e.value.is_none() || e.value.is_bool()) {
      c.kind = Filter::Cond::Kind::Absent;
    } else {
      bad = "attribute " + c.name + ": got " + std::string(e.value.TypeName()) +
            ", want string, bool or None";
      return;
    }
    f.conds.push_back(std::move(c));
  });
  if (!bad.empty()) {
    return sl::Error(std::string(fn) + ": " + bad);
  }
  return f;
}

Result<Value> Find(Thread& t, const Builtin& self, Args args) {
  Value name, attrs;
  if (auto s = sl::UnpackArgs("SoupNode.find", args, {{"name?", &name}, {"attrs?", &attrs}});
      !s.ok()) {
    return s.error();
  }
  Result<Filter> f = MakeFilter("SoupNode.find", name, attrs);
  if (!f.ok()) return f.error();
  const SoupNode* n = Recv(self);
  const Document& doc = n->doc();
  // Relies on node ids running in document order, with the descendants of a node filling the range
  // from its id + 1 up to, but not including, end(id). Starting at id + 1 keeps the node itself
  // out of the search.
  for (NodeId i = n->id() + 1; i < doc.end(n->id()); ++i) {
    if (f->Matches(doc, i)) return NewNode(t, *n, i);
  }
  return Value();
}

Result<Value> FindAll(Thread& t, const Builtin& self, Args args) {
  Value name, attrs, limit_v;
  if (auto s = sl::UnpackArgs("SoupNode.find_all", args,
                              {{"name?", &name}, {"attrs?", &attrs}, {"limit?", &limit_v}});
      !s.ok()) {
    return s.error();
  }
  Result<Filter> f = MakeFilter("SoupNode.find_all", name, attrs);
  if (!f.ok()) return f.error();
  // Zero means no limit. None leaves it at zero, and the loop below treats a negative limit the
  // same way.
  int64_t limit = 0;
  if (!limit_v.is_none()) {
    std::optional<int64_t> l = limit_v.is_int() ? sl::Int64(limit_v) : std::nullopt;
    if (!l) {
      return sl::Error(base::Format("SoupNode.find_all: for parameter limit: got %.*s, want int",
                                    static_cast<int>(limit_v.TypeName().size()),
                                    limit_v.TypeName().data()));
    }
    limit = *l;
  }
  const SoupNode* n = Recv(self);
  const Document& doc = n->doc();
  auto* list = t.heap().New<sl::List>(t.heap());
  for (NodeId i = n->id() + 1; i < doc.end(n->id()); ++i) {
    // Tested before the next match is looked for, so the scan ends at the first node after the
    // list is full instead of walking the rest of the subtree.
    if (limit > 0 && static_cast<int64_t>(list->items().size()) >= limit) break;
    if (!f->Matches(doc, i)) continue;
    if (auto s = list->Append(t, NewNode(t, *n, i)); !s.ok()) return s.error();
  }
  return Value(list);
}

Result<Value> Attrs(Thread& t, const Builtin& self, Args args) {
  if (auto s = sl::UnpackArgs("SoupNode.attrs", args, {}); !s.ok()) return s.error();
  return AttributesDict(t, Recv(self)->doc(), Recv(self)->id());
}

// Gives direct children of every kind, text and comments included, where find, find_all and child
// give elements alone.
Result<Value> Contents(Thread& t, const Builtin& self, Args args) {
  if (auto s = sl::UnpackArgs("SoupNode.contents", args, {}); !s.ok()) return s.error();
  const SoupNode* n = Recv(self);
  auto* list = t.heap().New<sl::List>(t.heap());
  for (NodeId c : n->doc().children(n->id())) {
    if (auto s = list->Append(t, NewNode(t, *n, c)); !s.ok()) return s.error();
  }
  return Value(list);
}

Result<Value> Child(Thread& t, const Builtin& self, Args args) {
  Value name;
  if (auto s = sl::UnpackArgs("SoupNode.child", args, {{"name?", &name}}); !s.ok()) {
    return s.error();
  }
  // Reuses the find filter without attribute conditions. With no name this gives the first child
  // that is an element, passing over any text before it.
  Result<Filter> f = MakeFilter("SoupNode.child", name, Value());
  if (!f.ok()) return f.error();
  const SoupNode* n = Recv(self);
  for (NodeId c : n->doc().children(n->id())) {
    if (f->Matches(n->doc(), c)) return NewNode(t, *n, c);
  }
  return Value();
}

Result<Value> Parent(Thread& t, const Builtin& self, Args args) {
  if (auto s = sl::UnpackArgs("SoupNode.parent", args, {}); !s.ok()) return s.error();
  const SoupNode* n = Recv(self);
  return NewNode(t, *n, n->doc().parent(n->id()));
}

// The sibling `step` places away from n, or kNoNode.
NodeId Sibling(const Document& doc, NodeId n, int step) {
  NodeId p = doc.parent(n);
  if (p == kNoNode) return kNoNode;
  // Signed arithmetic matters here: one step back from position 0 gives -1, which the range check
  // turns into kNoNode, where an unsigned value would wrap round. The sibling found may be a text
  // or comment node.
  int64_t i = static_cast<int64_t>(doc.position(n)) + step;
  auto kids = doc.children(p);
  return i < 0 || i >= static_cast<int64_t>(kids.size()) ? kNoNode : kids[i];
}

Result<Value> NextSibling(Thread& t, const Builtin& self, Args args) {
  if (auto s = sl::UnpackArgs("SoupNode.next_sibling", args, {}); !s.ok()) return s.error();
  const SoupNode* n = Recv(self);
  return NewNode(t, *n, Sibling(n->doc(), n->id(), 1));
}

Result<Value> PrevSibling(Thread& t, const Builtin& self, Args args) {
  if (auto s = sl::UnpackArgs("SoupNode.prev_sibling", args, {}); !s.ok()) return s.error();
  const SoupNode* n = Recv(self);
  return NewNode(t, *n, Sibling(n->doc(), n->id(), -1));
}

Result<Value> GetText(Thread& t, const Builtin& self, Args args) {
  std::string_view sep;
  bool strip = false;
  if (auto s =
          sl::UnpackArgs("SoupNode.get_text", args, {{"separator?", &sep}, {"strip?", &strip}});
      !s.ok()) {
    return s.error();
  }
  const SoupNode* n = Recv(self);
  const Document& doc = n->doc();
  std::string out;
  // A flag is used instead of testing whether out is empty, because without strip the first text
  // may itself be empty and must still be followed by a separator.
  bool first = true;
  // Starts at the node itself, unlike find, so that get_text on a text node gives its own text.
  for (NodeId i = n->id(); i < doc.end(n->id()); ++i) {
    if (doc.kind(i) != NodeKind::Text) continue;
    std::string_view s = doc.data(i);
    if (strip) {
      s = StripSpace(s);
      // Texts that are blank after stripping are dropped along with their separator. The texts " a
      // ", "\n" and "b" with separator "|" give "a|b" when stripped, and " a |\n|b" otherwise.
      if (s.empty()) continue;
    }
    if (!first) out += sep;
    out += s;
    first = false;
  }
  return sl::MakeString(t, out);
}

// Both Attr and AttrNames read this table, so an entry here makes a method callable and listed at
// once.
constexpr sl::NativeMethod kMethods[] = {
    {"attrs", Attrs},
    {"child", Child},
    {"contents", Contents},
    {"find", Find},
    {"find_all", FindAll},
    {"get_text", GetText},
    {"next_sibling", NextSibling},
    {"parent", Parent},
    {"prev_sibling", PrevSibling},
};

Result<std::optional<Value>> SoupNode::Attr(Thread& t, std::string_view name) const {
  return sl::BindMethod(t, kMethods, name, Value(const_cast<SoupNode*>(this)));
}

void SoupNode::AttrNames(std::vector<std::string>& out) const {
  sl::AppendMethodNames(kMethods, out);
}

Result<Value> ParseHtmlFn(Thread& t, const Builtin&, Args args) {
  std::string_view text;
  if (auto s = sl::UnpackArgs("bsoup.parseHtml", args, {{"htmlText", &text}}); !s.ok()) {
    return s.error();
  }
  Result<std::shared_ptr<const Document>> doc = ParseHtml(text, &t.heap());
  if (!doc.ok()) return sl::Error("bsoup.parseHtml: " + doc.error().message());
  // The script gets node 0, so a find on it scans the document from node 1 on. The SoupNode takes
  // over the shared pointer, which keeps the document alive after this call.
  return Value(t.heap().New<SoupNode>(std::move(*doc), 0));
}

}  // namespace

Value BsoupModule() {
  sl::Heap& h = sl::ImmortalHeap();
  auto* m = h.New<sl::Module>("bsoup");
  m->SetMember("parseHtml", sl::NewBuiltin(h, "bsoup.parseHtml", ParseHtmlFn));
  // Members have to be set before this, since a frozen module no longer changes.
  m->Freeze();
  return m;
}

}  // namespace fenra::modules::internal
