// Helpers shared by the libFuzzer targets.
#ifndef FENRA_FUZZ_FUZZ_H_
#define FENRA_FUZZ_FUZZ_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace fenra::fuzz {

// The input as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at the first `sep`: (before, after); without one, the
// whole input comes first and the second part is empty.
inline std::pair<std::string_view, std::string_view> Split(std::string_view in,
                                                           std::string_view sep) {
  size_t at = in.find(sep);
  if (at == std::string_view::npos) return {in, {}};
  return {in.substr(0, at), in.substr(at + sep.size())};
}

// Aborts when an invariant fails, so that libFuzzer records the input.
inline void Check(bool cond) {
  if (!cond) __builtin_trap();
}

// With FENRA_FUZZ_VERBOSE set, prints what an input gave (a result or an
// error), to check that the seed inputs reach as far as they are meant to.
inline void Report(std::string_view what, std::string_view text) {
  static const bool verbose = std::getenv("FENRA_FUZZ_VERBOSE") != nullptr;
  if (verbose) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(std::min<size_t>(text.size(), 2000)), text.data());
  }
}

}  // namespace fenra::fuzz

#endif  // FENRA_FUZZ_FUZZ_H_
