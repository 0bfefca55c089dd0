#include "base/log.h"

namespace fenra::base {

Logger Logger::WithName(std::string_view segment) const {
  Logger l = *this;
  if (!l.name_.empty()) l.name_ += '/';
  l.name_ += segment;
  return l;
}

Logger Logger::WithValues(std::vector<LogField> fields) const {
  Logger l = *this;
  for (LogField& f : fields) l.fields_.push_back(std::move(f));
  return l;
}

Logger Logger::V(int level) const {
  Logger l = *this;
  l.level_ = level;
  return l;
}

void Logger::Info(std::string_view msg, std::vector<LogField> fields) const {
  if (sink_ == nullptr || !sink_->Enabled(level_)) return;
  if (fields_.empty()) {
    sink_->Info(level_, name_, msg, fields);
    return;
  }
  std::vector<LogField> all = fields_;
  for (LogField& f : fields) all.push_back(std::move(f));
  sink_->Info(level_, name_, msg, all);
}

void Logger::Error(const base::Error& err, std::string_view msg,
                   std::vector<LogField> fields) const {
  if (sink_ == nullptr) return;
  std::vector<LogField> all = fields_;
  for (LogField& f : fields) all.push_back(std::move(f));
  sink_->Error(err.empty() ? nullptr : &err, name_, msg, all);
}

}  // namespace fenra::base
