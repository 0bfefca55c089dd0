// The reference-time layout parser and formatter. Input: LAYOUT, a newline,
// then VALUE. A parsed time must format with the same layout and, in RFC 3339
// with fractions (in UTC), read back to the same instant when its year has
// four digits.
#include "base/time.h"

#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenra;
  auto [layout, value] = fuzz::Split(fuzz::Text(data, size), "\n");
  (void)base::ParsePyTime(value, layout);
  auto t = base::ParseTime(layout, value);
  if (!t.ok()) return 0;
  (void)t->Format(layout);
  // In UTC, since RFC 3339 offsets drop the seconds that some zones have.
  base::Time utc = t->UTC();
  if (utc.Year() >= 0 && utc.Year() <= 9999) {
    auto back = base::ParseTime(base::kRFC3339Nano, base::FormatRFC3339Nano(utc));
    fuzz::Check(back.ok() && *back == utc);
  }
  return 0;
}
