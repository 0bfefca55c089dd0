/*
 * Prints a failed invariant's place and condition text to stderr, then aborts the process.
 */
#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace fenra::base {

void DcheckFailed(const char* cond, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: internal check failed: %s\n", file, line, cond);
  std::abort();
}

}  // namespace fenra::base
