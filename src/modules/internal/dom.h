// An immutable HTML document tree built with gumbo, shared by the bsoup and
// html modules and the CSS selector engine.
#ifndef FENRA_MODULES_INTERNAL_DOM_H_
#define FENRA_MODULES_INTERNAL_DOM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "starlark/starlark.h"

namespace fenra::modules::internal {

// A node's position in its document. Nodes are numbered in document order
// (preorder), so a node's descendants are the ids from id + 1 to End(id).
using NodeId = uint32_t;
inline constexpr NodeId kNoNode = UINT32_MAX;

// What a node is. Doctypes are not kept; CDATA sections and whitespace are
// text.
enum class NodeKind : uint8_t { Document, Element, Text, Comment };

// One attribute of an element, in source order.
struct Attribute {
  std::string_view name;  // lower case, except SVG and MathML names such as viewBox
  std::string_view value;
};

// A parsed document. It never changes after parsing, so script values on any
// number of nodes share it through a shared_ptr.
class Document {
 public:
  size_t size() const { return nodes_.size(); }
  NodeKind kind(NodeId n) const { return nodes_[n].kind; }
  bool is_element(NodeId n) const { return nodes_[n].kind == NodeKind::Element; }
  // The lower-case tag name of an element; empty for other nodes.
  std::string_view name(NodeId n) const { return Str(nodes_[n].name); }
  // The text of a text or comment node; empty for other nodes.
  std::string_view data(NodeId n) const { return Str(nodes_[n].data); }
  // The parent, or kNoNode for the document node.
  NodeId parent(NodeId n) const { return nodes_[n].parent; }
  // One past the last descendant of n.
  NodeId end(NodeId n) const { return nodes_[n].end; }
  // The child nodes of n, in document order.
  std::span<const NodeId> children(NodeId n) const {
    return {children_.data() + nodes_[n].first_child, nodes_[n].num_children};
  }
  // n's index in its parent's children.
  uint32_t position(NodeId n) const { return nodes_[n].position; }
  // The 1-based position of an element among its parent's element children.
  uint32_t element_index(NodeId n) const { return nodes_[n].element_index; }
  // The number of element children of n.
  uint32_t element_count(NodeId n) const { return nodes_[n].element_count; }
  std::span<const Attribute> attributes(NodeId n) const {
    return {attrs_.data() + nodes_[n].first_attr, nodes_[n].num_attrs};
  }
  // The value of attribute `name` of n, if it has one; names match in any
  // case (viewbox finds viewBox).
  std::optional<std::string_view> attr(NodeId n, std::string_view name) const;
  // The text of n: its own for a text node, else that of all its text
  // descendants in document order. Comments are left out.
  std::string Text(NodeId n) const;
  // Bytes held, for memory accounting.
  size_t bytes() const;

 private:
  friend class DocumentBuilder;
  struct Span {
    size_t off = 0;
    size_t len = 0;
  };
  struct Node {
    NodeKind kind;
    NodeId parent;
    NodeId end;
    uint32_t first_child = 0;
    uint32_t num_children = 0;
    uint32_t position = 0;
    uint32_t element_index = 0;
    uint32_t element_count = 0;
    uint32_t first_attr = 0;
    uint32_t num_attrs = 0;
    Span name;
    Span data;
  };
  std::string_view Str(Span s) const { return std::string_view(pool_).substr(s.off, s.len); }

  std::vector<Node> nodes_;
  std::vector<NodeId> children_;
  std::vector<Attribute> attrs_;  // views into pool_
  std::string pool_;              // every name, value and text
};

// Bounds on parsing, so that no input can exhaust memory or hang a request.
struct ParseLimits {
  size_t max_input = size_t{64} << 20;    // bytes of HTML
  size_t max_memory = size_t{512} << 20;  // bytes the parser may hold at once
  double max_cpu_seconds = 5;             // CPU time of the parser
  // Deepest nesting kept: a node nested deeper becomes a child of its
  // ancestor at depth max_depth - 1, in document order, as browsers do.
  uint32_t max_depth = 256;
};

// Parses an HTML5 document. Parser memory and the finished tree are charged
// to `heap` (when given), so a document larger than the execution's budget
// fails cleanly.
base::Result<std::shared_ptr<const Document>> ParseHtml(std::string_view html, starlark::Heap* heap,
                                                        const ParseLimits& limits = {});

// A new dict of n's attributes (name to value, in source order); empty for
// nodes other than elements.
base::Result<starlark::Value> AttributesDict(starlark::Thread& t, const Document& doc, NodeId n);

// The script name of a node's kind: "document", "element", "text" or "comment".
std::string_view KindName(NodeKind k);

}  // namespace fenra::modules::internal

#endif  // FENRA_MODULES_INTERNAL_DOM_H_
