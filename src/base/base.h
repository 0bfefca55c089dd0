// Shared foundations: errors as values, results, and UTF-8 helpers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace fenra::base {

// The shared body of an error. Layers that need more (a backtrace, a kind)
// derive from it; the message is always the full text of the error.
struct ErrorData {
  virtual ~ErrorData() = default;
  std::string message;
  std::shared_ptr<const ErrorData> cause;  // the wrapped error, if any
};

// An error value: a message and an optional cause that stays reachable,
// like a wrapped error. Cheap to copy (shared immutable body).
class Error {
 public:
  Error() = default;
  explicit Error(std::string message);
  explicit Error(std::shared_ptr<const ErrorData> data) : data_(std::move(data)) {}

  // An error whose text is `message` and whose cause is `cause` (kept, not flattened).
  static Error Wrap(std::string message, const Error& cause);

  const std::string& message() const;
  // The wrapped error, or an empty Error.
  Error cause() const { return Error(data_ ? data_->cause : nullptr); }
  bool empty() const { return data_ == nullptr; }
  const ErrorData* data() const { return data_.get(); }
  const std::shared_ptr<const ErrorData>& shared() const { return data_; }

  // True when this error or one of its causes has the same body as `target`.
  bool Is(const Error& target) const;

 private:
  std::shared_ptr<const ErrorData> data_;
};

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same with a va_list (which it leaves unconsumed for the caller to end).
std::string VFormat(const char* fmt, va_list ap);

// A value or an error. `ok()` tells which.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // `*std::move(r)` moves the value out rather than copying it.
  T&& operator*() && { return std::move(*this).value(); }

 private:
  std::variant<T, Error> v_;
};

// A result without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e)) {}  // NOLINT
  bool ok() const { return error_.empty(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
};

// UTF-8 ---------------------------------------------------------------------

// Decodes one code point at s[i]; advances i. Invalid bytes yield U+FFFD and
// advance by one byte. `valid` (optional) tells whether the sequence was valid.
char32_t DecodeRune(std::string_view s, size_t& i, bool* valid = nullptr);
// Appends the UTF-8 encoding of r (U+FFFD for surrogates and out-of-range values).
void AppendRune(std::string& out, char32_t r);
// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// Number of code points in s (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// Whether r shows as itself in quoted text: a letter, mark, number,
// punctuation or symbol (by its Unicode general category), or the ASCII space.
// Other spaces, controls, format, private-use, surrogate and unassigned code
// points are not printable.
bool IsPrintRune(char32_t r);
// Whether r is Unicode white space (the White_Space property), such as the
// no-break space U+00A0 and the ideographic space U+3000.
bool IsSpaceRune(char32_t r);

}  // namespace fenra::base
