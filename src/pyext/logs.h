// The log records of an execution on the fast path, collected while it runs
// and handed to Python (fenra._emit_logs) once it is over, in order.
#ifndef FENRA_PYEXT_LOGS_H_
#define FENRA_PYEXT_LOGS_H_

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/log.h"

namespace fenra::pyext {

// One record of an execution's logger, kept until Python can take it.
struct LogRecord {
  bool error = false;
  std::string name;
  std::string message;
  std::optional<std::string> error_text;
  std::vector<base::LogField> fields;
};

// Collects an execution's records (info at level 0 and errors).
class BufferSink : public base::LogSink {
 public:
  bool Enabled(int level) const override { return level <= 0; }
  void Info(int level, std::string_view name, std::string_view msg,
            std::span<const base::LogField> fields) override {
    if (level > 0) return;
    records.push_back({false, std::string(name), std::string(msg), std::nullopt,
                       {fields.begin(), fields.end()}});
  }
  void Error(const base::Error* err, std::string_view name, std::string_view msg,
             std::span<const base::LogField> fields) override {
    records.push_back({true, std::string(name), std::string(msg),
                       err ? std::optional<std::string>(err->message()) : std::nullopt,
                       {fields.begin(), fields.end()}});
  }
  std::vector<LogRecord> records;
};

// The records as fenra._emit_logs takes them: a new list of tuples
// (is_error, name, message, error text or None, {key: value}), or null with
// the Python exception set. Needs the interpreter lock.
PyObject* RecordsToList(const std::vector<LogRecord>& records);

}  // namespace fenra::pyext

#endif  // FENRA_PYEXT_LOGS_H_
