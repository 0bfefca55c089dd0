// Structured logging: a sink with a verbosity level, loggers that add name
// segments and key/value pairs, and info and error records.
#ifndef FENRA_BASE_LOG_H_
#define FENRA_BASE_LOG_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/base.h"

namespace fenra::base {

// The value of one key/value pair: null, a bool, a number or a text.
using LogValue = std::variant<std::monostate, bool, int64_t, double, std::string>;

// One key/value pair of a record.
struct LogField {
  std::string key;
  LogValue value;
};

// Where records go. A sink sees the logger's full name (segments joined by
// "/"), the pairs attached to the logger followed by those of the record.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Whether info records of this verbosity level are written.
  virtual bool Enabled(int level) const = 0;
  virtual void Info(int level, std::string_view name, std::string_view msg,
                    std::span<const LogField> fields) = 0;
  // `err` is null when the record carries no error.
  virtual void Error(const base::Error* err, std::string_view name, std::string_view msg,
                     std::span<const LogField> fields) = 0;
};

// A logger: a shared sink, a verbosity level, a name and attached pairs. A
// logger without a sink drops every record. Copies are cheap and independent.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<LogSink> sink, int level = 0)
      : sink_(std::move(sink)), level_(level) {}

  bool has_sink() const { return sink_ != nullptr; }
  int level() const { return level_; }
  const std::string& name() const { return name_; }

  // A logger whose name has `segment` appended ("a" then "b" gives "a/b").
  Logger WithName(std::string_view segment) const;
  // A logger with more attached pairs.
  Logger WithValues(std::vector<LogField> fields) const;
  // A logger whose info records have verbosity level `level`.
  Logger V(int level) const;

  // Writes an info record at the logger's level, if the sink takes that level.
  void Info(std::string_view msg, std::vector<LogField> fields = {}) const;
  // Writes an error record; `err` may be empty.
  void Error(const base::Error& err, std::string_view msg, std::vector<LogField> fields = {}) const;

 private:
  std::shared_ptr<LogSink> sink_;
  int level_ = 0;
  std::string name_;
  std::vector<LogField> fields_;
};

// A sink that writes each record as one line: the logger's name, a space, then
// space-separated key=value pairs ("level" and "msg" for info records, "msg"
// and "error" for errors, then the logger's and the record's pairs). Keys and
// texts are double-quoted, with backslash escapes when they hold quotes,
// backslashes or characters that are not printable. Info records above
// `verbosity` are dropped. `write` receives each line with its line end.
std::shared_ptr<LogSink> NewLineSink(std::function<void(std::string_view)> write,
                                     int verbosity = 0);

// Appends s double-quoted as the line sink writes texts.
void AppendLogQuoted(std::string& out, std::string_view s);

}  // namespace fenra::base

#endif  // FENRA_BASE_LOG_H_
