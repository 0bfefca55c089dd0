/*
 * Builds error bodies and formats message text. A body is filled in while still mutable, then held
 * through a pointer to const that copies of the Error share; wrapping links bodies into a chain of
 * causes.
 */
#include <cstdarg>
#include <cstdio>

#include "base/base.h"

namespace fenra::base {

Error::Error(std::string message) {
  auto d = std::make_shared<ErrorData>();
  d->message = std::move(message);
  data_ = std::move(d);
}

Error Error::Wrap(std::string message, const Error& cause) {
  auto d = std::make_shared<ErrorData>();
  d->message = std::move(message);
  d->cause = cause.shared();
  return Error(std::shared_ptr<const ErrorData>(std::move(d)));
}

const std::string& Error::message() const {
  static const std::string empty;
  return data_ ? data_->message : empty;
}

// Compares bodies by address, so equal messages alone don't match, and an empty target matches
// nothing.
bool Error::Is(const Error& target) const {
  for (const ErrorData* d = data_.get(); d != nullptr; d = d->cause.get()) {
    if (d == target.data()) return true;
  }
  return false;
}

std::string VFormat(const char* fmt, va_list ap) {
  char buf[256];
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(buf, sizeof buf, fmt, ap2);
  va_end(ap2);
  std::string out;
  if (n <= 0) return out;
  if (static_cast<size_t>(n) < sizeof buf) {
    out.assign(buf, n);
  } else {
    // n excludes the terminator, which the second pass writes over the string's own.
    out.resize(n);
    va_copy(ap2, ap);
    vsnprintf(out.data(), n + 1, fmt, ap2);
    va_end(ap2);
  }
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = VFormat(fmt, ap);
  va_end(ap);
  return out;
}

}  // namespace fenra::base
