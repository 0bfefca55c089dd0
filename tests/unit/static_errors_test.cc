// Runs the table of programs that must fail to compile (tests/star/static_errors.txt).
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <sstream>

#include "starlark/starlark.h"

namespace fenra::starlark {
namespace {

struct StaticCase {
  int line = 0;  // where the case starts in the table
  // An RE2 pattern searched for within the error message, so regex metacharacters meant literally
  // need escaping in the table. An empty value marks a case that has not started.
  std::string want;
  Dialect dialect;
  std::string src;
};

Dialect ParseOptions(const std::string& opts) {
  Dialect d;
  std::istringstream in(opts);
  std::string flag;
  while (in >> flag) {
    if (flag == "--recursion") d.recursion = true;
    if (flag == "--while") d.while_loops = true;
    // One flag sets two fields, so no option line can turn on either of them alone.
    if (flag == "--globalreassign") d.global_reassign = d.toplevel_control = true;
  }
  return d;
}

std::vector<StaticCase> LoadCases() {
  std::ifstream in(FENRA_SOURCE_DIR "/tests/star/static_errors.txt");
  std::vector<StaticCase> cases;
  StaticCase cur;
  std::string line;
  int n = 0;
  // Text with no want line is dropped here. Resetting cur keeps the source and dialect of one case
  // out of the next.
  auto flush = [&] {
    if (!cur.want.empty()) cases.push_back(cur);
    cur = StaticCase();
  };
  while (std::getline(in, line)) {
    ++n;
    if (line == "---") {
      flush();
      continue;
    }
    // The first want line opens a case, and lines before it are skipped. Once it is set, a further
    // want line is kept as program source.
    if (cur.want.empty() && line.rfind("# want: ", 0) == 0) {
      cur.want = line.substr(8);
      cur.line = n;
    } else if (!cur.want.empty() && cur.src.empty() && line.rfind("# options: ", 0) == 0) {
      cur.dialect = ParseOptions(line.substr(11));
    } else if (!cur.want.empty()) {
      // getline strips the newline, so it is put back to keep the program's lines apart.
      cur.src += line + "\n";
    }
  }
  // The last case needs no closing "---"; if there is one, cur is already empty and nothing is
  // added twice.
  flush();
  return cases;
}

TEST(StaticErrors, EveryCaseFailsToCompileWithItsMessage) {
  auto cases = LoadCases();
  // A table that cannot be opened yields no cases, which would otherwise pass with nothing
  // checked.
  ASSERT_FALSE(cases.empty());
  for (const StaticCase& c : cases) {
    auto p = Program::Compile("case.star", c.src, nullptr, c.dialect);
    if (p.ok()) {
      ADD_FAILURE() << "static_errors.txt:" << c.line << ": compiled, want error /" << c.want
                    << "/\n"
                    << c.src;
      continue;
    }
    EXPECT_TRUE(RE2::PartialMatch(p.error().message(), c.want))
        << "static_errors.txt:" << c.line << ": error " << p.error().message() << " does not match /"
        << c.want << "/";
  }
}

}  // namespace
}  // namespace fenra::starlark
