// A small CSS selector engine over Document: type and universal selectors,
// #id, .class, attribute selectors ([a], [a=v], [a~=v], [a|=v], [a^=v],
// [a$=v], [a*=v]), the descendant and child combinators, :first-child,
// :last-child, :nth-child(an+b), :not(...) and groups separated by commas.
#ifndef FENRA_MODULES_INTERNAL_SELECTOR_H_
#define FENRA_MODULES_INTERNAL_SELECTOR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "modules/internal/dom.h"

namespace fenra::modules::internal {

// A parsed selector group. Immutable; matching is linear in the selector's
// size times the document's depth, never exponential.
class Selector {
 public:
  // Parses a selector group; errors read "invalid selector "...": reason".
  static base::Result<Selector> Parse(std::string_view text);
  // True when element n of doc matches any selector of the group. Text,
  // comment and document nodes never match.
  bool Matches(const Document& doc, NodeId n) const;

  // The parts of a selector, public for the parser and matcher in the .cc.
  struct Complex;
  struct AttrTest {
    enum class Op : uint8_t { Exists, Equals, Includes, DashMatch, Prefix, Suffix, Substring };
    std::string name;  // lower case
    Op op = Op::Exists;
    std::string value;
  };
  struct Pseudo {
    enum class Kind : uint8_t { FirstChild, LastChild, NthChild, Not };
    Kind kind;
    int64_t a = 0, b = 0;        // :nth-child(an+b)
    std::vector<Complex> group;  // :not(group)
  };
  struct Compound {
    std::string type;             // lower case; empty matches any element
    std::vector<AttrTest> attrs;  // #id and .class included
    std::vector<Pseudo> pseudos;
  };
  enum class Combinator : uint8_t { Descendant, Child };
  struct Complex {
    std::vector<Compound> compounds;      // left to right
    std::vector<Combinator> combinators;  // combinators[i] joins compounds i and i + 1
  };

 private:
  std::vector<Complex> group_;
};

}  // namespace fenra::modules::internal

#endif  // FENRA_MODULES_INTERNAL_SELECTOR_H_
