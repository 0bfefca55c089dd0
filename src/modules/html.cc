// The html builtin: html(body) parses a document and returns a selection, a
// record of type "struct" whose methods select and read nodes the way
// jQuery and goquery do, with CSS selectors.
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "modules/internal/builders.h"
#include "modules/internal/dom.h"
#include "modules/internal/selector.h"

namespace fenra::modules::internal {

namespace {

namespace sl = fenra::starlark;
using sl::Args;
using sl::Builtin;
using sl::Result;
using sl::Thread;
using sl::Value;

// A list of nodes of one document, without duplicates, in document order.
class Selection final : public sl::Object {
 public:
  // Nothing is checked here: the caller passes ids that belong to doc, sorted and unique.
  Selection(std::shared_ptr<const Document> doc, std::vector<NodeId> nodes)
      : Object(sl::ObjKind::Other), doc_(std::move(doc)), nodes_(std::move(nodes)) {}
  const Document& doc() const { return *doc_; }
  const std::vector<NodeId>& nodes() const { return nodes_; }

  // A selection of the same document; `nodes` must be sorted and unique.
  Result<Value> Make(Thread& t, std::vector<NodeId> nodes) const {
    // Only the id list is charged to the heap, and before the object is made; the document is
    // shared with the new selection, not copied.
    if (auto s = t.heap().Charge(nodes.size() * sizeof(NodeId)); !s.ok()) return s.error();
    return Value(t.heap().New<Selection>(doc_, std::move(nodes)));
  }

  std::string_view TypeName() const override { return "struct"; }
  void Repr(sl::Printer& p) const override {
    p.out += base::Format("<html selection of %zu nodes>", nodes_.size());
  }
  Result<bool> Equal(Thread&, const Object& other, int) const override {
    // Equal means the same parsed document, compared by pointer, and the same ids. Two parses of
    // identical text therefore give unequal selections.
    auto* o = dynamic_cast<const Selection*>(&other);
    return o != nullptr && o->doc_ == doc_ && o->nodes_ == nodes_;
  }
  Result<std::optional<Value>> Attr(Thread& t, std::string_view name) const override;
  void AttrNames(std::vector<std::string>& out) const override;

 private:
  // Shared by every selection derived from this one, so the document lives as long as any of them
  // does.
  std::shared_ptr<const Document> doc_;
  // Sorted and unique. EachDescendant relies on the order, and eq, first, last and attr take it as
  // document order.
  std::vector<NodeId> nodes_;
};

const Selection* Recv(const Builtin& self) { return self.receiver().cast<Selection>(); }

// The sort has to come first, since std::unique drops only adjacent duplicates.
void SortUnique(std::vector<NodeId>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Parses the selector argument of method `fn`.
Result<Selector> SelectorArg(std::string_view fn, Args args, std::string_view* text) {
  if (auto s = sl::UnpackArgs(fn, args, {{"selector", text}}); !s.ok()) return s.error();
  Result<Selector> sel = Selector::Parse(*text);
  if (!sel.ok()) return sl::Error(std::string(fn) + ": " + sel.error().message());
  return sel;
}

// Calls f on every node that descends from a node of the selection, once
// each and in document order.
template <typename F>
void EachDescendant(const Selection& s, F f) {
  const Document& doc = s.doc();
  // Descendants of n have the ids n + 1 up to but not including doc.end(n), so a subtree is one
  // range. With nodes 2 (end 6) and 4 (end 5) selected, node 2 yields 3, 4 and 5 and sets covered
  // to 6; node 4 would then start at 6, past its end, and yields nothing.
  NodeId covered = 0;  // nodes below this id have been visited
  for (NodeId n : s.nodes()) {
    for (NodeId i = std::max(n + 1, covered); i < doc.end(n); ++i) f(i);
    // The max keeps a nested node from pulling covered back. For nodes 2 (end 6), 3 (end 4) and 4
    // (end 6), a plain assignment would lower it to 4 after node 3, and node 4 would visit 5 a
    // second time.
    covered = std::max(covered, doc.end(n));
  }
}

Result<Value> Find(Thread& t, const Builtin& self, Args args) {
  std::string_view text;
  Result<Selector> sel = SelectorArg("html.find", args, &text);
  if (!sel.ok()) return sel.error();
  const Selection* s = Recv(self);
  std::vector<NodeId> out;
  // Ids arrive once each and ascending, so out already meets Make's precondition. A selected node
  // appears in the result only if it lies below another selected node.
  EachDescendant(*s, [&](NodeId i) {
    if (sel->Matches(s->doc(), i)) out.push_back(i);
  });
  return s->Make(t, std::move(out));
}

Result<Value> Filter(Thread& t, const Builtin& self, Args args) {
  std::string_view text;
  Result<Selector> sel = SelectorArg("html.filter", args, &text);
  if (!sel.ok()) return sel.error();
  const Selection* s = Recv(self);
  std::vector<NodeId> out;
  // Dropping entries from a sorted, unique list leaves it sorted and unique, so no SortUnique is
  // needed.
  for (NodeId n : s->nodes()) {
    if (sel->Matches(s->doc(), n)) out.push_back(n);
  }
  return s->Make(t, std::move(out));
}

Result<Value> Has(Thread& t, const Builtin& self, Args args) {
  std::string_view text;
  Result<Selector> sel = SelectorArg("html.has", args, &text);
  if (!sel.ok()) return sel.error();
  const Selection* s = Recv(self);
  // Each descendant is matched once here, however many selected nodes contain it; the loop below
  // then needs one binary search per node.
  std::vector<NodeId> matches;  // sorted, as EachDescendant goes in order
  EachDescendant(*s, [&](NodeId i) {
    if (sel->Matches(s->doc(), i)) matches.push_back(i);
  });
  std::vector<NodeId> out;
  for (NodeId n : s->nodes()) {
    // Finds the first match after n, which lies inside n's subtree exactly when it is below
    // end(n). With matches 4 and 9, node 3 (end 6) finds 4 and is kept, while node 5 (end 8) finds
    // 9 and is dropped.
    auto it = std::lower_bound(matches.begin(), matches.end(), n + 1);
    if (it != matches.end() && *it < s->doc().end(n)) out.push_back(n);
  }
  return s->Make(t, std::move(out));
}

// The children of every node of the selection; elements only unless `all`.
std::vector<NodeId> ChildNodes(const Selection& s, bool all) {
  std::vector<NodeId> out;
  for (NodeId n : s.nodes()) {
    for (NodeId c : s.doc().children(n)) {
      if (all || s.doc().is_element(c)) out.push_back(c);
    }
  }
  // Selected nodes can be nested, which breaks the order: node 1 with children 2 and 5, followed
  // by node 2 with child 3, collects 2, 5, 3.
  SortUnique(out);
  return out;
}

Result<Value> Children(Thread& t, const Builtin& self, Args args) {
  if (auto st = sl::UnpackArgs("html.children", args, {}); !st.ok()) return st.error();
  return Recv(self)->Make(t, ChildNodes(*Recv(self), false));
}

Result<Value> ChildrenFiltered(Thread& t, const Builtin& self, Args args) {
  std::string_view text;
  Result<Selector> sel = SelectorArg("html.children_filtered", args, &text);
  if (!sel.ok()) return sel.error();
  const Selection* s = Recv(self);
  std::vector<NodeId> out = ChildNodes(*s, false);
  // Removes in place and keeps the order of the rest, so the list from ChildNodes stays sorted.
  std::erase_if(out, [&](NodeId n) { return !sel->Matches(s->doc(), n); });
  return s->Make(t, std::move(out));
}

Result<Value> Contents(Thread& t, const Builtin& self, Args args) {
  if (auto st = sl::UnpackArgs("html.contents", args, {}); !st.ok()) return st.error();
  // Passing true keeps the nodes that are not elements, such as text and comments, which children
  // leaves out.
  return Recv(self)->Make(t, ChildNodes(*Recv(self), true));
}

Result<Value> Parent(Thread& t, const Builtin& self, Args args) {
  if (auto st = sl::UnpackArgs("html.parent", args, {}); !st.ok()) return st.error();
  const Selection* s = Recv(self);
  std::vector<NodeId> out;
  for (NodeId n : s->nodes()) {
    NodeId p = s->doc().parent(n);
    // A parent that is not an element is skipped, so a topmost element adds nothing to the result.
    if (p != kNoNode && s->doc().is_element(p)) out.push_back(p);
  }
  // Selected siblings push the same parent once each, so duplicates are normal here.
  SortUnique(out);
  return s->Make(t, std::move(out));
}

Result<Value> ParentsUntil(Thread& t, const Builtin& self, Args args) {
  // Taken as a plain Value because both a string and None are accepted; the type is checked by
  // hand below.
  Value stop;
  if (auto st = sl::UnpackArgs("html.parents_until", args, {{"selector?", &stop}}); !st.ok()) {
    return st.error();
  }
  // Stays empty when no selector is given, and each walk then climbs through all element
  // ancestors.
  std::optional<Selector> sel;
  if (stop.is_string()) {
    Result<Selector> parsed = Selector::Parse(sl::StrView(stop));
    if (!parsed.ok()) return sl::Error("html.parents_until: " + parsed.error().message());
    sel = std::move(*parsed);
  } else if (!stop.is_none()) {
    return sl::Error(
        base::Format("html.parents_until: for parameter selector: got %.*s, want string or None",
                     static_cast<int>(stop.TypeName().size()), stop.TypeName().data()));
  }
  const Selection* s = Recv(self);
  const Document& doc = s->doc();
  std::vector<NodeId> out;
  for (NodeId n : s->nodes()) {
    for (NodeId p = doc.parent(n); p != kNoNode && doc.is_element(p); p = doc.parent(p)) {
      // Tested before the push, so the matching ancestor is left out, and only the walk from this
      // n ends. If 9 has the ancestors 7, 4 and 1 and the selector matches 4, only 7 is collected.
      if (sel && sel->Matches(doc, p)) break;
      out.push_back(p);
    }
  }
  // Walks from different nodes meet in common ancestors, which are then pushed more than once.
  SortUnique(out);
  return s->Make(t, std::move(out));
}

Result<Value> Siblings(Thread& t, const Builtin& self, Args args) {
  if (auto st = sl::UnpackArgs("html.siblings", args, {}); !st.ok()) return st.error();
  const Selection* s = Recv(self);
  const Document& doc = s->doc();
  // A child of P is some selected node's sibling unless it is the only
  // selected child of P; counting per parent keeps this linear.
  std::unordered_map<NodeId, std::pair<size_t, NodeId>> selected;  // parent -> count, one child
  for (NodeId n : s->nodes()) {
    NodeId p = doc.parent(n);
    if (p == kNoNode) continue;
    // The first access to a parent inserts a zero count, so no separate setup is needed.
    auto& [count, child] = selected[p];
    ++count;
    // Overwritten by each further selected child; the value is used only when the count is 1.
    child = n;
  }
  std::vector<NodeId> out;
  for (const auto& [p, sel] : selected) {
    for (NodeId c : doc.children(p)) {
      // If P has the element children 3, 5 and 8 and only 5 is selected, the result is 3 and 8. If
      // 3 and 5 are selected, each is the other's sibling, so all three are returned.
      if (doc.is_element(c) && (sel.first > 1 || c != sel.second)) out.push_back(c);
    }
  }
  // The map is walked in no defined order, so the ids have to be sorted.
  SortUnique(out);
  return s->Make(t, std::move(out));
}

Result<Value> Text(Thread& t, const Builtin& self, Args args) {
  if (auto st = sl::UnpackArgs("html.text", args, {}); !st.ok()) return st.error();
  const Selection* s = Recv(self);
  std::string out;
  // The pieces are joined in document order with no separator between nodes.
  for (NodeId n : s->nodes()) out += s->doc().Text(n);
  return sl::MakeString(t, out);
}

Result<Value> AttrFn(Thread& t, const Builtin& self, Args args) {
  std::string_view name;
  Value def;
  if (auto st = sl::UnpackArgs("html.attr", args, {{"name", &name}, {"default?", &def}});
      !st.ok()) {
    return st.error();
  }
  const Selection* s = Recv(self);
  // Only the first node is read. The default serves both an empty selection and a missing
  // attribute; an attribute that is present but empty still returns its empty string.
  if (s->nodes().empty()) return def;
  std::string lower(name);
  // Lower-cases ASCII letters only, so "HREF" is looked up as "href" and other bytes pass through
  // unchanged, whatever the locale.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::optional<std::string_view> v = s->doc().attr(s->nodes()[0], lower);
  if (!v) return def;
  return sl::MakeString(t, *v);
}

// The index argument of eq and get: negative counts from the end. Returns
// the position, or nullopt when out of range.
Result<std::optional<size_t>> IndexArg(std::string_view fn, Args args, size_t size) {
  int64_t i = 0;
  if (auto st = sl::UnpackArgs(fn, args, {{"i", &i}}); !st.ok()) return st.error();
  // With size 5, -1 becomes 4, while -6 becomes -1 and is out of range. The sum cannot overflow,
  // as i is negative and the size is not. With size 0 no index is valid.
  if (i < 0) i += static_cast<int64_t>(size);
  if (i < 0 || i >= static_cast<int64_t>(size)) return std::optional<size_t>();
  return std::optional<size_t>(static_cast<size_t>(i));
}

Result<Value> Eq(Thread& t, const Builtin& self, Args args) {
  const Selection* s = Recv(self);
  Result<std::optional<size_t>> i = IndexArg("html.eq", args, s->nodes().size());
  if (!i.ok()) return i.error();
  // An out-of-range index gives an empty selection and not an error, so calls can still be
  // chained; get returns None in the same case.
  if (!*i) return s->Make(t, {});
  return s->Make(t, {s->nodes()[**i]});
}

Result<Value> First(Thread& t, const Builtin& self, Args args) {
  if (auto st = sl::UnpackArgs("html.first", args, {}); !st.ok()) return st.error();
  const Selection* s = Recv(self);
  // front() on an empty vector is undefined, so the empty case must return first; Last does the
  // same for back().
  if (s->nodes().empty()) return s->Make(t, {});
  return s->Make(t, {s->nodes().front()});
}

Result<Value> Last(Thread& t, const Builtin& self, Args args) {
  if (auto st = sl::UnpackArgs("html.last", args, {}); !st.ok()) return st.error();
  const Selection* s = Recv(self);
  if (s->nodes().empty()) return s->Make(t, {});
  return s->Make(t, {s->nodes().back()});
}

Result<Value> Len(Thread&, const Builtin& self, Args args) {
  if (auto st = sl::UnpackArgs("html.len", args, {}); !st.ok()) return st.error();
  return Value::Int(static_cast<int64_t>(Recv(self)->nodes().size()));
}

// get(i): the node as a plain dict: type, name (tag name of an element,
// else ""), attrs and text.
Result<Value> Get(Thread& t, const Builtin& self, Args args) {
  const Selection* s = Recv(self);
  Result<std::optional<size_t>> i = IndexArg("html.get", args, s->nodes().size());
  if (!i.ok()) return i.error();
  if (!*i) return Value();
  const Document& doc = s->doc();
  NodeId n = s->nodes()[**i];
  Result<Value> attrs = AttributesDict(t, doc, n);
  if (!attrs.ok()) return attrs;
  // A comment's text is its own data, while other kinds go through Document::Text. The keys enter
  // the dict in the order listed here.
  std::pair<std::string_view, Value> fields[] = {
      {"type", sl::MakeString(t, KindName(doc.kind(n)))},
      {"name", sl::MakeString(t, doc.name(n))},
      {"attrs", *attrs},
      {"text", sl::MakeString(t, doc.kind(n) == NodeKind::Comment ? doc.data(n) : doc.Text(n))},
  };
  auto* d = t.heap().New<sl::Dict>();
  for (const auto& [k, v] : fields) {
    if (auto st = d->Set(t, sl::MakeString(t, k), v); !st.ok()) return st.error();
  }
  return Value(d);
}

// Attribute lookup and name listing both read this table, so a method needs an entry here to be
// reachable. The names used in error messages are written separately in each function.
constexpr sl::NativeMethod kMethods[] = {
    {"attr", AttrFn},
    {"children", Children},
    {"children_filtered", ChildrenFiltered},
    {"contents", Contents},
    {"eq", Eq},
    {"filter", Filter},
    {"find", Find},
    {"first", First},
    {"get", Get},
    {"has", Has},
    {"last", Last},
    {"len", Len},
    {"parent", Parent},
    {"parents_until", ParentsUntil},
    {"siblings", Siblings},
    {"text", Text},
};

Result<std::optional<Value>> Selection::Attr(Thread& t, std::string_view name) const {
  // Value takes a non-const pointer, hence the cast. The methods get the object back through Recv
  // as const, so none of them changes it.
  return sl::BindMethod(t, kMethods, name, Value(const_cast<Selection*>(this)));
}

void Selection::AttrNames(std::vector<std::string>& out) const {
  sl::AppendMethodNames(kMethods, out);
}

Result<Value> HtmlFn(Thread& t, const Builtin&, Args args) {
  std::string_view body;
  if (auto st = sl::UnpackArgs("html", args, {{"body", &body}}); !st.ok()) return st.error();
  Result<std::shared_ptr<const Document>> doc = ParseHtml(body, &t.heap());
  if (!doc.ok()) return sl::Error("html: " + doc.error().message());
  // The first selection holds node 0 alone, so find on it searches from id 1 up to doc.end(0).
  return Value(t.heap().New<Selection>(std::move(*doc), std::vector<NodeId>{0}));
}

}  // namespace

Value HtmlBuiltin() {
  // Built on the immortal heap, not on a thread's, and frozen before it is handed out, as HtmlFn
  // needs no state of its own.
  Builtin* b = sl::NewBuiltin(sl::ImmortalHeap(), "html", HtmlFn);
  b->Freeze();
  return b;
}

}  // namespace fenra::modules::internal
