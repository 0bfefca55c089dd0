#include "modules/internal/dom.h"

#include <gumbo.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <ctime>

namespace fenra::modules::internal {

namespace {

// ASCII case-insensitive equality: the parser keeps the mixed case of SVG
// and MathML attribute names (viewBox, definitionURL), which scripts may
// write in any case, as HTML attribute names are matched.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> Document::attr(NodeId n, std::string_view name) const {
  for (const Attribute& a : attributes(n)) {
    if (EqualFold(a.name, name)) return a.value;
  }
  return std::nullopt;
}

std::string Document::Text(NodeId n) const {
  std::string out;
  for (NodeId i = n; i < end(n); ++i) {
    if (kind(i) == NodeKind::Text) out += data(i);
  }
  return out;
}

size_t Document::bytes() const {
  return sizeof(Document) + nodes_.capacity() * sizeof(Node) +
         children_.capacity() * sizeof(NodeId) + attrs_.capacity() * sizeof(Attribute) +
         pool_.capacity();
}

base::Result<starlark::Value> AttributesDict(starlark::Thread& t, const Document& doc, NodeId n) {
  auto* d = t.heap().New<starlark::Dict>();
  for (const Attribute& a : doc.attributes(n)) {
    base::Status s = d->Set(t, starlark::MakeString(t, a.name), starlark::MakeString(t, a.value));
    if (!s.ok()) return s.error();
  }
  return starlark::Value(d);
}

std::string_view KindName(NodeKind k) {
  switch (k) {
    case NodeKind::Document:
      return "document";
    case NodeKind::Element:
      return "element";
    case NodeKind::Text:
      return "text";
    case NodeKind::Comment:
      return "comment";
  }
  return "";
}

namespace {

// Gumbo's memory. Every block is linked into a list so that all of them can
// be released without gumbo: its own release walks the tree recursively and
// overflows the stack on deep documents, and an aborted parse leaves no tree
// to release at all. When a limit is crossed the allocator leaves gumbo with
// longjmp, the only way to stop it; gumbo is C, so no destructor is skipped.
struct GumboArena {
  struct Block {
    Block* prev;
    Block* next;
    size_t size;
    size_t pad;  // keeps the payload 16-byte aligned, as malloc's is
  };
  enum class Abort { None, Memory, Budget, Time };

  Block head{&head, &head, 0, 0};
  size_t live = 0;
  size_t charged = 0;
  size_t calls = 0;
  size_t max_memory = 0;
  double max_cpu_seconds = 0;
  double cpu_start = 0;
  starlark::Heap* heap = nullptr;
  Abort abort = Abort::None;
  std::jmp_buf env;

  ~GumboArena() { ReleaseAll(); }

  void ReleaseAll() {
    for (Block* b = head.next; b != &head;) {
      Block* next = b->next;
      std::free(b);
      b = next;
    }
    head.next = head.prev = &head;
    live = 0;
    if (heap != nullptr) heap->Uncharge(charged);
    charged = 0;
  }
};

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool TryCharge(starlark::Heap* heap, size_t n) { return heap == nullptr || heap->Charge(n).ok(); }

[[noreturn]] void AbortParse(GumboArena* a, GumboArena::Abort why) {
  a->abort = why;
  std::longjmp(a->env, 1);
}

void* GumboAlloc(void* userdata, size_t size) {
  auto* a = static_cast<GumboArena*>(userdata);
  size_t total = size + sizeof(GumboArena::Block);
  if (a->live + total > a->max_memory) AbortParse(a, GumboArena::Abort::Memory);
  if (!TryCharge(a->heap, total)) AbortParse(a, GumboArena::Abort::Budget);
  a->charged += total;
  // Quadratic corners of the tree-construction rules (deep nesting, long
  // lists of formatting elements) allocate as they go, so checking the clock
  // here bounds the parse.
  if (++a->calls % 256 == 0 && ThreadCpuSeconds() - a->cpu_start > a->max_cpu_seconds) {
    AbortParse(a, GumboArena::Abort::Time);
  }
  auto* b = static_cast<GumboArena::Block*>(std::malloc(total));
  if (b == nullptr) AbortParse(a, GumboArena::Abort::Memory);
  b->size = total;
  b->prev = &a->head;
  b->next = a->head.next;
  a->head.next->prev = b;
  a->head.next = b;
  a->live += total;
  return b + 1;
}

void GumboFree(void* userdata, void* p) {
  if (p == nullptr) return;
  auto* a = static_cast<GumboArena*>(userdata);
  auto* b = static_cast<GumboArena::Block*>(p) - 1;
  b->prev->next = b->next;
  b->next->prev = b->prev;
  a->live -= b->size;
  a->charged -= b->size;
  if (a->heap != nullptr) a->heap->Uncharge(b->size);
  std::free(b);
}

// Runs gumbo; null when the allocator aborted the parse. Nothing with a
// destructor may live in this frame, which longjmp re-enters.
GumboOutput* RunGumbo(GumboArena* a, const GumboOptions* options, std::string_view html) {
  if (setjmp(a->env) != 0) return nullptr;
  return gumbo_parse_with_options(options, html.data(), html.size());
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Copies gumbo's tree into a Document, iteratively, so depth costs no stack.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(uint32_t max_depth) : max_depth_(std::max<uint32_t>(max_depth, 2)) {}

  std::shared_ptr<Document> Build(const GumboNode* root) {
    auto doc = std::make_shared<Document>();
    doc_ = doc.get();
    std::vector<NodeId> path(max_depth_, kNoNode);  // ancestors by depth
    std::vector<std::pair<const GumboNode*, uint32_t>> stack{{root, 0}};
    while (!stack.empty()) {
      auto [g, depth] = stack.back();
      stack.pop_back();
      NodeId parent = depth == 0 ? kNoNode : path[std::min(depth, max_depth_) - 1];
      NodeId id = Add(g, parent);
      if (depth < max_depth_) path[depth] = id;
      const GumboVector* kids = nullptr;
      if (g->type == GUMBO_NODE_DOCUMENT) kids = &g->v.document.children;
      if (g->type == GUMBO_NODE_ELEMENT || g->type == GUMBO_NODE_TEMPLATE) {
        kids = &g->v.element.children;
      }
      if (kids == nullptr) continue;
      for (unsigned i = kids->length; i-- > 0;) {
        stack.emplace_back(static_cast<const GumboNode*>(kids->data[i]), depth + 1);
      }
    }
    Link();
    return doc;
  }

 private:
  Document::Span Put(std::string_view s) {
    Document::Span span{doc_->pool_.size(), s.size()};
    doc_->pool_ += s;
    return span;
  }

  Document::Span PutLower(std::string_view s) {
    Document::Span span{doc_->pool_.size(), s.size()};
    for (char c : s) doc_->pool_ += Lower(c);
    return span;
  }

  static std::string_view TagName(const GumboElement& el) {
    if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
    GumboStringPiece p = el.original_tag;
    if (p.data == nullptr || p.length < 2 || p.data[0] != '<') return {};
    gumbo_tag_from_original_text(&p);
    return {p.data, p.length};
  }

  NodeId Add(const GumboNode* g, NodeId parent) {
    Document::Node n{};
    n.parent = parent;
    switch (g->type) {
      case GUMBO_NODE_DOCUMENT:
        n.kind = NodeKind::Document;
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        n.kind = NodeKind::Element;
        n.name = PutLower(TagName(g->v.element));
        const GumboVector& attrs = g->v.element.attributes;
        n.first_attr = static_cast<uint32_t>(attr_spans_.size());
        n.num_attrs = attrs.length;
        for (unsigned i = 0; i < attrs.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
          Document::Span name = Put(a->name);
          attr_spans_.push_back({name, Put(a->value)});
        }
        break;
      }
      case GUMBO_NODE_COMMENT:
        n.kind = NodeKind::Comment;
        n.data = Put(g->v.text.text);
        break;
      default:  // text, whitespace, CDATA
        n.kind = NodeKind::Text;
        n.data = Put(g->v.text.text);
        break;
    }
    doc_->nodes_.push_back(n);
    return static_cast<NodeId>(doc_->nodes_.size() - 1);
  }

  // Fills in ends, child lists and sibling positions from the parent links.
  // Children have larger ids than their parents, and siblings are in
  // document order because nodes were added in preorder.
  void Link() {
    auto& nodes = doc_->nodes_;
    const NodeId n = static_cast<NodeId>(nodes.size());
    for (NodeId i = 0; i < n; ++i) nodes[i].end = i + 1;
    for (NodeId i = n; i-- > 1;) {
      Document::Node& p = nodes[nodes[i].parent];
      p.end = std::max(p.end, nodes[i].end);
      p.num_children++;
    }
    uint32_t off = 0;
    for (NodeId i = 0; i < n; ++i) {
      nodes[i].first_child = off;
      off += nodes[i].num_children;
      nodes[i].num_children = 0;
    }
    doc_->children_.resize(off);
    for (NodeId i = 1; i < n; ++i) {
      Document::Node& p = nodes[nodes[i].parent];
      nodes[i].position = p.num_children;
      doc_->children_[p.first_child + p.num_children++] = i;
      if (nodes[i].kind == NodeKind::Element) nodes[i].element_index = ++p.element_count;
    }
    doc_->pool_.shrink_to_fit();
    doc_->attrs_.reserve(attr_spans_.size());
    for (const auto& [name, value] : attr_spans_) {
      doc_->attrs_.push_back({doc_->Str(name), doc_->Str(value)});
    }
  }

  uint32_t max_depth_;
  Document* doc_ = nullptr;
  std::vector<std::pair<Document::Span, Document::Span>> attr_spans_;
};

base::Result<std::shared_ptr<const Document>> ParseHtml(std::string_view html, starlark::Heap* heap,
                                                        const ParseLimits& limits) {
  if (html.size() > limits.max_input) {
    return base::Error(base::Format("document of %zu bytes exceeds the limit of %zu bytes",
                                    html.size(), limits.max_input));
  }
  GumboArena arena;
  arena.max_memory = limits.max_memory;
  arena.max_cpu_seconds = limits.max_cpu_seconds;
  arena.heap = heap;
  arena.cpu_start = ThreadCpuSeconds();
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = GumboAlloc;
  options.deallocator = GumboFree;
  options.userdata = &arena;
  options.max_errors = 0;  // parse errors are not reported, so keep none
  GumboOutput* out = RunGumbo(&arena, &options, html);
  if (out == nullptr) {
    arena.ReleaseAll();
    switch (arena.abort) {
      case GumboArena::Abort::Time:
        return base::Error("document too complex to parse");
      case GumboArena::Abort::Budget:
        return base::Error("document too large to parse within the execution's memory budget");
      default:
        return base::Error(
            base::Format("document too large to parse in %zu bytes of memory", limits.max_memory));
    }
  }
  std::shared_ptr<Document> doc = DocumentBuilder(limits.max_depth).Build(out->document);
  arena.ReleaseAll();  // instead of gumbo_destroy_output, whose recursion deep trees overflow
  if (heap != nullptr) {
    if (base::Status s = heap->Charge(doc->bytes()); !s.ok()) return s.error();
  }
  return std::shared_ptr<const Document>(std::move(doc));
}

}  // namespace fenra::modules::internal
