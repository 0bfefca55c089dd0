/*
 * Carries structured records from a logger to its sink, and supplies a sink that turns each record
 * into one line of text. Deriving a logger changes a copy, so the parent keeps its own name, pairs
 * and level while both share the sink. A record's pairs are joined behind the logger's, and the
 * line sink builds the full line before handing it over in a single call. Keys and texts share one
 * quoting function, so a line break inside a text cannot split a record.
 */
#include "base/log.h"

#include <charconv>

namespace fenra::base {

Logger Logger::WithName(std::string_view segment) const {
  Logger l = *this;
  // The first segment gets no slash, so a new logger becomes "a" and not "/a".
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
  // The level is replaced, not added: V(1) on a logger at level 3 gives 1.
  l.level_ = level;
  return l;
}

void Logger::Info(std::string_view msg, std::vector<LogField> fields) const {
  // Asking the sink first means that a dropped record copies no attached pairs.
  if (sink_ == nullptr || !sink_->Enabled(level_)) return;
  if (fields_.empty()) {
    sink_->Info(level_, name_, msg, fields);
    return;
  }
  std::vector<LogField> all = fields_;
  // The record's pairs are this call's own and can be moved; the logger's were copied because
  // later records need them.
  for (LogField& f : fields) all.push_back(std::move(f));
  sink_->Info(level_, name_, msg, all);
}

void Logger::Error(const base::Error& err, std::string_view msg,
                   std::vector<LogField> fields) const {
  // Enabled is not asked here, so verbosity does not hide errors.
  if (sink_ == nullptr) return;
  std::vector<LogField> all = fields_;
  for (LogField& f : fields) all.push_back(std::move(f));
  sink_->Error(err.empty() ? nullptr : &err, name_, msg, all);
}

namespace {

void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 15];
}

class LineSink : public LogSink {
 public:
  LineSink(std::function<void(std::string_view)> write, int verbosity)
      : write_(std::move(write)), verbosity_(verbosity) {}

  // With verbosity 0, level 0 is written and level 1 is dropped.
  bool Enabled(int level) const override { return level <= verbosity_; }

  void Info(int level, std::string_view name, std::string_view msg,
            std::span<const LogField> fields) override {
    std::string line(name);
    line += " \"level\"=" + std::to_string(level) + " \"msg\"=";
    AppendLogQuoted(line, msg);
    Finish(line, fields);
  }

  void Error(const base::Error* err, std::string_view name, std::string_view msg,
             std::span<const LogField> fields) override {
    std::string line(name);
    line += " \"msg\"=";
    AppendLogQuoted(line, msg);
    line += " \"error\"=";
    if (err == nullptr) {
      line += "null";
    } else {
      AppendLogQuoted(line, err->message());
    }
    Finish(line, fields);
  }

 private:
  void Finish(std::string& line, std::span<const LogField> fields) {
    for (const LogField& f : fields) {
      line += ' ';
      AppendLogQuoted(line, f.key);
      line += '=';
      std::visit(
          [&line](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              line += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
              line += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, int64_t>) {
              line += std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
              char buf[64];
              auto r = std::to_chars(buf, buf + sizeof buf, v);
              line.append(buf, r.ptr);
            } else {
              // Only std::string reaches this branch; a new alternative in LogValue would land
              // here too unless it gets its own case.
              AppendLogQuoted(line, v);
            }
          },
          f.value);
    }
    line += '\n';
    // The view points into the caller's local string, so a writer that keeps the text must copy
    // it.
    write_(line);
  }

  std::function<void(std::string_view)> write_;
  int verbosity_;
};

}  // namespace

void AppendLogQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80 && c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    size_t start = i;
    bool valid = true;
    char32_t r = DecodeRune(s, i, &valid);
    // An invalid sequence is escaped one byte at a time: i goes back to just after the first byte,
    // wherever decoding stopped. Remaining control characters come here too, so 0x7f gives \x7f.
    if (!valid || r < 0x80) {
      out += "\\x";
      AppendHex(out, c, 2);
      i = start + 1;
    } else if (IsPrintRune(r)) {
      out.append(s.substr(start, i - start));
    } else if (r < 0x10000) {
      // Four digits hold runes up to U+FFFF; larger ones need the eight-digit form.
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
  out += '"';
}

std::shared_ptr<LogSink> NewLineSink(std::function<void(std::string_view)> write, int verbosity) {
  return std::make_shared<LineSink>(std::move(write), verbosity);
}

}  // namespace fenra::base
