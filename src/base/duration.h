// Durations in the standard text notation: "1h30m", "-1.5s", "300ms", "0".
#ifndef FENRA_BASE_DURATION_H_
#define FENRA_BASE_DURATION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/base.h"

namespace fenra::base {

// Nanoseconds per unit.
inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMicrosecond = 1000;
inline constexpr int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;

// Parses a signed sequence of decimal numbers, each with an optional fraction
// and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), into nanoseconds.
// "0" needs no unit. Fails with "time: invalid duration \"...\"",
// "time: missing unit in duration \"...\"" or
// "time: unknown unit \"u\" in duration \"...\""; values beyond the int64
// range are invalid.
Result<int64_t> ParseDuration(std::string_view s);

// Writes nanoseconds canonically: "1h0m0s", "1m30s", "1.5s", "500ms",
// "1.5µs", "100ns", "0s"; negative durations get a leading "-".
std::string FormatDuration(int64_t ns);

// Quotes s for an error message: double quotes, with \" and \\ escaped and
// bytes that are control characters or not ASCII written as \xNN.
std::string QuoteForError(std::string_view s);

}  // namespace fenra::base

#endif  // FENRA_BASE_DURATION_H_
