// The HTML document tree: its shape after gumbo's HTML5 rules, and the
// limits that keep huge, deep or pathological documents from crashing,
// hanging or exhausting memory.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "modules/internal/dom.h"
#include "starlark/starlark.h"

namespace fenra::modules::internal {
namespace {

// A count of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Parses without a heap to charge. On failure it records the error and returns an empty document,
// so the caller can go on using the pointer.
std::shared_ptr<const Document> MustParse(std::string_view html, const ParseLimits& l = {}) {
  auto doc = ParseHtml(html, nullptr, l);
  EXPECT_TRUE(doc.ok()) << doc.error().message();
  return doc.ok() ? *doc : std::make_shared<const Document>();
}

// The deepest nesting of the tree (the document is depth 0).
uint32_t Depth(const Document& doc) {
  std::vector<uint32_t> depth(doc.size(), 0);
  uint32_t max = 0;
  // Nodes are numbered in preorder, so a parent's depth is known before any child is reached and
  // one forward pass is enough. The loop starts at 1 because the document has no parent to look
  // up.
  for (NodeId n = 1; n < doc.size(); ++n) {
    depth[n] = depth[doc.parent(n)] + 1;
    max = std::max(max, depth[n]);
  }
  return max;
}

TEST(HtmlDom, Shape) {
  auto doc = MustParse("<!-- c --><p class='x' ID=a>Hi <b>there</b></p><p>&lt;2&gt;</p>");
  const Document& d = *doc;
  // Preorder: document, comment, html, head, body, p, "Hi ", b, "there", p, "<2>".
  ASSERT_EQ(d.size(), 11u);
  EXPECT_EQ(d.kind(0), NodeKind::Document);
  EXPECT_EQ(d.kind(1), NodeKind::Comment);
  EXPECT_EQ(d.data(1), " c ");
  // The source has no html, head or body tags; the HTML5 rules supply all three, and the empty
  // head still takes a number.
  EXPECT_EQ(d.name(2), "html");
  EXPECT_EQ(d.name(3), "head");
  EXPECT_EQ(d.name(4), "body");
  EXPECT_EQ(d.name(5), "p");
  EXPECT_EQ(d.kind(6), NodeKind::Text);
  EXPECT_EQ(d.data(6), "Hi ");
  EXPECT_EQ(d.data(10), "<2>");
  EXPECT_EQ(d.parent(0), kNoNode);
  EXPECT_EQ(d.parent(5), 4u);
  // end is one past the last descendant: p is node 5 and holds nodes 6 to 8, so its end is 9,
  // which is where the next p begins. A subtree is thus the range from n up to end(n).
  EXPECT_EQ(d.end(5), 9u);
  EXPECT_EQ(d.end(0), 11u);
  ASSERT_EQ(d.children(0).size(), 2u);
  EXPECT_EQ(d.children(4).size(), 2u);
  EXPECT_EQ(d.children(4)[1], 9u);
  // position counts all siblings from 0, while element_index counts only the elements among them,
  // from 1. The second p is therefore at position 1 with element index 2.
  EXPECT_EQ(d.position(9), 1u);
  EXPECT_EQ(d.position(8), 0u);
  EXPECT_EQ(d.element_index(9), 2u);
  EXPECT_EQ(d.element_index(7), 1u);  // b follows a text node
  EXPECT_EQ(d.element_count(5), 1u);
  EXPECT_EQ(d.element_count(0), 1u);  // the comment is not an element
  ASSERT_EQ(d.attributes(5).size(), 2u);
  EXPECT_EQ(d.attributes(5)[1].name, "id");  // attribute names are lower case
  EXPECT_EQ(d.attr(5, "class"), "x");
  EXPECT_EQ(d.attr(5, "style"), std::nullopt);
  // Text joins the text nodes of the subtree in document order with nothing between them, even
  // across paragraphs. Comments add nothing, and a comment asked for its own text gives an empty
  // string.
  EXPECT_EQ(d.Text(0), "Hi there<2>");
  EXPECT_EQ(d.Text(6), "Hi ");
  EXPECT_EQ(d.Text(1), "");
}

TEST(HtmlDom, UnknownAndForeignTags) {
  auto doc = MustParse("<My-Widget data-A=1>x</My-Widget><svg><foreignObject/></svg>");
  std::vector<std::string> names;
  for (NodeId n = 0; n < doc->size(); ++n) {
    if (doc->is_element(n)) names.emplace_back(doc->name(n));
  }
  // Names come out in lower case whether the tag is unknown to HTML or belongs to SVG, where the
  // usual spelling is foreignObject. The names are listed in document order.
  EXPECT_EQ(names, (std::vector<std::string>{"html", "head", "body", "my-widget", "svg",
                                             "foreignobject"}));
}

TEST(HtmlDom, AttributeNamesMatchInAnyCase) {
  auto doc = MustParse(
      "<div DATA-Id=7 Title=t></div>"
      "<svg viewBox='0 0 10 10'><path fill-Rule=evenodd /></svg>"
      "<math definitionURL=u></math>");
  // Finds the first element of that name. When there is none, it records a failure and returns the
  // document node, so the remaining rows still run.
  auto element = [&](std::string_view name) {
    for (NodeId n = 0; n < doc->size(); ++n) {
      if (doc->is_element(n) && doc->name(n) == name) return n;
    }
    ADD_FAILURE() << "no " << name;
    return NodeId{0};
  };
  struct Case {
    const char* element;
    const char* attr;
    std::optional<std::string_view> want;
  } cases[] = {
      {"div", "data-id", "7"},
      {"div", "DATA-ID", "7"},
      {"div", "title", "t"},
      {"svg", "viewBox", "0 0 10 10"},
      {"svg", "viewbox", "0 0 10 10"},
      {"svg", "VIEWBOX", "0 0 10 10"},
      {"path", "FILL-rule", "evenodd"},
      {"math", "definitionurl", "u"},
      {"math", "definitionURL", "u"},
      {"svg", "viewBo", std::nullopt},
      {"div", "title ", std::nullopt},
  };
  // Neither the case in the source nor the case of the query matters. The rows "viewBo" and "title
  // " make sure that the whole name is compared, with no prefix match and no trimming.
  for (const Case& c : cases) {
    EXPECT_EQ(doc->attr(element(c.element), c.attr), c.want) << c.element << " " << c.attr;
  }
  // The names themselves keep the case the parser gives them.
  ASSERT_EQ(doc->attributes(element("svg")).size(), 1u);
  EXPECT_EQ(doc->attributes(element("svg"))[0].name, "viewBox");
}

TEST(HtmlDom, DeepNestingIsFlattened) {
  // The limit moves elements up but drops none: all 5000 divs and the text must still be there,
  // with the deepest node exactly at the limit of 64.
  const int n = 5000;
  std::string html = Repeat("<div>", n) + "deep" + Repeat("</div>", n);
  ParseLimits limits;
  limits.max_depth = 64;
  auto doc = MustParse(html, limits);
  EXPECT_EQ(Depth(*doc), 64u);
  int divs = 0;
  for (NodeId i = 0; i < doc->size(); ++i) divs += doc->name(i) == "div";
  EXPECT_EQ(divs, n);
  EXPECT_EQ(doc->Text(0), "deep");
}

// Gumbo's own release of a tree this deep overflows the stack; ours is flat.
TEST(HtmlDom, VeryDeepTablesParse) {
  // No tag is closed, so each table would sit inside the cell of the one before it. The rules also
  // add a tbody around each tr, which makes four elements for each repetition. The default depth
  // limit has to hold this.
  auto doc = MustParse(Repeat("<table><tr><td>", 20000) + "bottom");
  EXPECT_EQ(Depth(*doc), ParseLimits{}.max_depth);
  EXPECT_EQ(doc->Text(0), "bottom");
}

TEST(HtmlDom, Limits) {
  // Four bytes repeated 20000 times make the 80000 bytes named in the first message. Each
  // ParseLimits below changes a single field, so just one limit can stop each parse.
  const std::string big = Repeat("<p>x", 20000);
  ParseLimits input;
  input.max_input = 100;
  ParseLimits memory;
  memory.max_memory = 64 << 10;
  ParseLimits time;
  time.max_cpu_seconds = -1;  // already spent: stops at the first check
  const struct {
    const ParseLimits* limits;
    size_t budget;
    const char* want;
  } cases[] = {
      {&input, starlark::Heap::kDefaultBudget, "document of 80000 bytes exceeds the limit of 100"},
      {&memory, starlark::Heap::kDefaultBudget, "document too large to parse in 65536 bytes"},
      {&time, starlark::Heap::kDefaultBudget, "document too complex to parse"},
      {nullptr, 1 << 20, "document too large to parse within the execution's memory budget"},
  };
  for (const auto& c : cases) {
    // Each case gets a new heap, so that used() shows only what this parse took. The last case
    // keeps the default limits and shrinks the heap's budget to 1 MiB, which has a message of its
    // own, apart from the parser's memory limit.
    starlark::Heap heap(c.budget);
    ParseLimits defaults;
    auto doc = ParseHtml(big, &heap, c.limits ? *c.limits : defaults);
    ASSERT_FALSE(doc.ok()) << c.want;
    EXPECT_NE(doc.error().message().find(c.want), std::string::npos) << doc.error().message();
    // Whatever the parser held was given back.
    EXPECT_EQ(heap.used(), 0u) << c.want;
  }
}

TEST(HtmlDom, TreeIsChargedToTheHeap) {
  starlark::Heap heap;
  auto doc = ParseHtml("<p>hello</p>", &heap);
  ASSERT_TRUE(doc.ok());
  // Once parsing succeeds, just the finished tree stays charged; the parser's working memory has
  // been given back. doc is declared after heap and so is destroyed before it.
  EXPECT_EQ(heap.used(), (*doc)->bytes());
}

// Misnested formatting elements make the HTML5 rules clone nodes without
// bound; the memory limit stops the parse instead of the process.
TEST(HtmlDom, QuadraticCloningIsBounded) {
  std::string html;
  // Each new p closes the one before it, and the text x then reopens the b elements that were cut
  // off, so round k clones about k nodes: some 4.5 million over 3000 rounds. The HTML5 rules keep
  // at most three identical formatting elements on their list. With 1000 different ids each occurs
  // exactly three times, so none is dropped and the growth is not cut short.
  for (int i = 0; i < 3000; ++i) html += "<b id=" + std::to_string(i % 1000) + "><p>x";
  ParseLimits limits;
  limits.max_memory = 32 << 20;
  auto doc = ParseHtml(html, nullptr, limits);
  ASSERT_FALSE(doc.ok());
  EXPECT_NE(doc.error().message().find("too large to parse"), std::string::npos);
}

// Arbitrary bytes, broken tags and entities parse into some tree.
TEST(HtmlDom, ArbitraryInputParses) {
  // The fixed seed repeats the same documents on each run. The standard defines the numbers
  // mt19937 yields, and the plain remainders below keep the choices equal across libraries, which
  // a distribution object would not.
  std::mt19937 rng(7);
  const std::string pieces[] = {"<",
                                ">",
                                "</",
                                "<p",
                                "<table>",
                                "<td>",
                                "<b>",
                                "</b>",
                                "<!--",
                                "-->",
                                "&",
                                "&amp;",
                                "&#x",
                                "=",
                                "'",
                                "\"",
                                std::string("\0", 1),
                                "\xff",
                                "<svg>",
                                "<math>",
                                "<![CDATA[",
                                "<script>",
                                "</script>",
                                "<template>",
                                " ",
                                "x",
                                "<select>",
                                "<a"};
  for (int doc = 0; doc < 300; ++doc) {
    std::string html;
    // Between 0 and 199 parts, so empty input can occur too. About one part in four is a single
    // random byte, the others are fragments from the table.
    int n = static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) {
      if (rng() % 4 == 0) {
        html += static_cast<char>(rng() % 256);
      } else {
        html += pieces[rng() % std::size(pieces)];
      }
    }
    auto parsed = ParseHtml(html, nullptr);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    // The document's subtree must span all nodes, however broken the input was.
    EXPECT_EQ((*parsed)->end(0), (*parsed)->size());
  }
}

}  // namespace
}  // namespace fenra::modules::internal
