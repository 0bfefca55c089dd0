// The CSS selector engine: which elements each kind of selector matches in
// parsed documents, and the errors for selectors it cannot read.
#include "modules/internal/selector.h"

#include <gtest/gtest.h>

#include <string>

#include "modules/internal/dom.h"

namespace fenra::modules::internal {
namespace {

// Select prints these ids, and html, head, title and body carry none, so they show up as tags in
// the expected strings. An element added here changes the "*" row, and one inserted among the li
// elements shifts the :nth-child rows. Whitespace separates l1 from l2 but not l2 from l3, so the
// structural rows cover both spacings.
constexpr const char* kDoc = R"(<html><head><title>T</title></head><body>
<div id=d1 class="a b" lang="en-US" data-x="hello world">
  <p id=p1 class=a>one</p>
  <p id=p2 class="b">two <span id=s1>in</span></p>
  <ul id=u1><li id=l1>1</li> <li id=l2 class=odd>2</li><li id=l3>3</li>
    <li id=l4>4</li><li id=l5>5</li></ul>
</div>
<div id=d2><div id=d3><p id=p3 title="x-y">three</p></div></div>
<section id=sec1><p id=p4>four</p></section>
</body></html>)";

// The matching elements, named by id (or <tag> without one), in document order.
std::string Select(const std::string& html, const std::string& selector) {
  // Parse failures come back as ordinary text, so a row whose HTML or selector is rejected shows
  // the reason in the EXPECT_EQ output instead of stopping the table.
  auto doc = ParseHtml(html, nullptr);
  if (!doc.ok()) return "parse error: " + doc.error().message();
  auto sel = Selector::Parse(selector);
  if (!sel.ok()) return "selector error: " + sel.error().message();
  std::string out;
  // Ids are tried from 0 upwards and each node is tested once against the whole selector. The
  // output therefore follows id order, whatever order a group lists: "#p4,#p1" gives "p1 p4", and
  // "p, p" names each paragraph once.
  for (NodeId n = 0; n < (*doc)->size(); ++n) {
    if (!sel->Matches(**doc, n)) continue;
    if (!out.empty()) out += ' ';
    auto id = (*doc)->attr(n, "id");
    // The test is for the presence of the attribute, so the tag fallback applies to elements with
    // no id at all, as for <html>.
    out += id ? std::string(*id) : "<" + std::string((*doc)->name(n)) + ">";
  }
  return out;
}

struct MatchCase {
  const char* selector;
  const char* want;
  // Rows that give two values run against kDoc. A third value replaces the whole document, as the
  // .A > .B rows do to get their own nesting.
  const char* html = kDoc;
};

TEST(Selector, Matches) {
  // For an+b, n counts up from 0 and child positions start at 1: -2n+5 gives 5, 3, 1 and so
  // selects l1, l3 and l5, while -n gives 0, -1 and so on and selects nothing. In the escape row
  // the selector text is #\70 1, where 70 is the hex code of 'p' and the space ends the escape,
  // which keeps the 1 from being read as another hex digit. [class=a] compares the whole value, so
  // d1 with "a b" is left out.
  const MatchCase cases[] = {
      // Type, universal, id and class.
      {"p", "p1 p2 p3 p4"},
      {"*", "<html> <head> <title> <body> d1 p1 p2 s1 u1 l1 l2 l3 l4 l5 d2 d3 p3 sec1 p4"},
      {"#p2", "p2"},
      {".a", "d1 p1"},
      {".a.b", "d1"},
      {"div.b", "d1"},
      {"p#p1.a", "p1"},
      {"DIV#d1", "d1"},  // tag names ignore case
      {".A", ""},        // classes do not
      {"#P1", ""},
      {"#\\70 1", "p1"},  // an escaped 'p'
      {"blink", ""},
      // Attributes.
      {"[lang]", "d1"},
      {"[LANG]", "d1"},
      {"[class=a]", "p1"},
      {"[class='a b']", "d1"},
      {"[class~=b]", "d1 p2"},
      {"[data-x~=hello]", "d1"},
      {"[data-x~='hello world']", ""},  // a word never holds spaces
      {"[lang|=en]", "d1"},
      {"[lang|=en-US]", "d1"},
      {"[lang|=e]", ""},
      {"[lang^=en]", "d1"},
      {"[lang^='']", ""},  // empty prefixes, suffixes and substrings match nothing
      {"[lang$=US]", "d1"},
      {"[lang$=us]", ""},
      {"[data-x*='o w']", "d1"},
      {"[data-x*=zz]", ""},
      {"[title=\"x-y\"]", "p3"},
      {"[title='x\\-y']", "p3"},
      {"[ title = x-y ]", "p3"},
      {"p[title][id=p3]", "p3"},
      // Combinators.
      {"div p", "p1 p2 p3"},
      {"div > p", "p1 p2 p3"},
      {"body > div > p", "p1 p2"},
      {"body>div>p", "p1 p2"},
      {"div div p", "p3"},
      {"#d2 > p", ""},
      {"#d2 p", "p3"},
      {"#d2 > div > p", "p3"},
      {"html > body > section p", "p4"},
      {"div > div p", "p3"},
      {"p span", "s1"},
      {"ul li", "l1 l2 l3 l4 l5"},
      {"head p", ""},
      {"  p  \n span  ", "s1"},
      // The nearest ancestor matching .B has no .A parent; a farther one does.
      {".A > .B i", "x5",
       "<div class=A><div class=B><span><div class=B><i id=x5>C</i></div></span></div></div>"},
      {".A > .B > i", "",
       "<div class=A><div class=B><span><div class=B><i>C</i></div></span></div></div>"},
      // Structural pseudo-classes count elements only.
      {"li:first-child", "l1"},
      {"li:last-child", "l5"},
      {"p:first-child", "p1 p3 p4"},
      {"p:last-child", "p3 p4"},
      {":first-child", "<html> <head> <title> d1 p1 s1 l1 d3 p3 p4"},
      {"li:nth-child(2)", "l2"},
      {"li:nth-child(odd)", "l1 l3 l5"},
      {"li:nth-child(EVEN)", "l2 l4"},
      {"li:nth-child(2n+1)", "l1 l3 l5"},
      {"li:nth-child( 2n - 1 )", "l1 l3 l5"},
      {"li:nth-child(-n+2)", "l1 l2"},
      {"li:nth-child(n+4)", "l4 l5"},
      {"li:nth-child(3n)", "l3"},
      {"li:nth-child(+3)", "l3"},
      {"li:nth-child(0n+5)", "l5"},
      {"li:nth-child(n)", "l1 l2 l3 l4 l5"},
      {"li:nth-child(-n)", ""},
      {"li:nth-child(-2n+5)", "l1 l3 l5"},
      {"li:nth-child(0)", ""},
      // Negation.
      {"li:not(.odd)", "l1 l3 l4 l5"},
      {"p:not(div p)", "p4"},
      {"li:not(:first-child):not(:last-child)", "l2 l3 l4"},
      {"p:not(#p1, #p2)", "p3 p4"},
      {"p:not(:not(.a))", "p1"},
      {":not(*)", ""},
      // Groups.
      {"#p1, #p4", "p1 p4"},
      {"#p4,#p1", "p1 p4"},
      {"li:first-child, li:last-child", "l1 l5"},
      {"p, p", "p1 p2 p3 p4"},
  };
  for (const MatchCase& c : cases) {
    // The comparison is of the full string, so an extra, missing or reordered element fails the
    // row. All rows share this line, hence the selector in the message.
    EXPECT_EQ(Select(c.html, c.selector), c.want) << "selector: " << c.selector;
  }
}

TEST(Selector, Errors) {
  // Here want is a fragment of the message, not all of it. Offsets count from 0: in "div," the
  // missing selector is reported at 4, the end of the text, and in "p:hover" offset 2 is the name
  // just after the colon.
  const struct {
    const char* selector;
    const char* want;
  } cases[] = {
      {"", "expected a selector at offset 0"},
      {"div,", "expected a selector at offset 4"},
      {"div >", "expected a selector"},
      {"> p", "unexpected '>' at offset 0"},
      {"p)", "unexpected ')' at offset 1"},
      {"div$", "unexpected '$'"},
      {"a + b", "unsupported combinator '+' at offset 2"},
      {"a ~ b", "unsupported combinator '~'"},
      {"p::before", "pseudo-elements are not supported"},
      {"p:hover", "unsupported pseudo-class :hover at offset 2"},
      {"p:", "expected a pseudo-class name"},
      {"p:first-child(1)", ":first-child takes no argument"},
      {"p:nth-child", "expected '(' after :nth-child"},
      {"p:nth-child(x)", "invalid :nth-child argument"},
      {"p:nth-child(2n+)", "invalid :nth-child argument"},
      {"p:nth-child(n2)", "invalid :nth-child argument"},
      {"p:nth-child()", "invalid :nth-child argument"},
      {"p:nth-child(99999999999)", "invalid :nth-child argument"},
      {"p:nth-child(2", "expected ')'"},
      {"p:not(a", "expected ')'"},
      {"p:not()", "expected a selector"},
      {"p:not", "expected '(' after :not"},
      {"[a", "expected an attribute operator or ']'"},
      {"[a=]", "expected an attribute value"},
      {"[a=b", "expected ']'"},
      {"[a!=b]", "expected an attribute operator or ']'"},
      {"[a='x]", "unterminated string"},
      {"[=a]", "expected an attribute name"},
      {"[a=b i]", "expected ']'"},
      {"#", "expected a name after '#'"},
      {".", "expected a class name after '.'"},
      {".1a", "expected a class name after '.'"},
      {"a\\", "invalid escape"},
      {":not(:not(:not(:not(:not(:not(:not(:not(:not(:not(:not(:not(:not(:not(:not(:not(:not("
       "p)))))))))))))))))",
       "selectors nested too deeply"},
  };
  for (const auto& c : cases) {
    auto sel = Selector::Parse(c.selector);
    // A selector that parses has no error to read below, so this must stop the test rather than
    // just record a failure. Rows after it are then not run.
    ASSERT_FALSE(sel.ok()) << "selector: " << c.selector;
    // A substring search lets a row leave out the offset, as "div >" does, where only the wording
    // matters.
    EXPECT_NE(sel.error().message().find(c.want), std::string::npos)
        << "selector: " << c.selector << "\nerror: " << sel.error().message();
    // Passing 0 to rfind allows a match at position 0 alone, so this checks that the message
    // starts with the prefix. The selector is quoted there exactly as given, with no escaping: for
    // "p)" the message begins with invalid selector "p)": and a space.
    EXPECT_EQ(
        sel.error().message().rfind("invalid selector \"" + std::string(c.selector) + "\": ", 0),
        0u)
        << sel.error().message();
  }
}

}  // namespace
}  // namespace fenra::modules::internal
