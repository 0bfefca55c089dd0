// fenra replay: a program over a JSON Lines file of requests, in order, with
// the in-memory engine's state carried from each request to the next.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "tools/fenra/commands.h"
#include "tools/fenra/program.h"

namespace fenra::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Set by the first Ctrl-C: the replay ends after the request that runs and
// prints its summary. A second Ctrl-C ends the process at once.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int) { g_interrupted = 1; }

// A request line is an object with the optional fields payload (any JSON),
// entity_id (a string), timestamp (RFC 3339) and headers (an object of
// strings or lists of strings). Anything else is a malformed line.
base::Result<runtime::ExecRequest> ParseLine(std::string_view text) {
  base::Result<api::Any> doc = api::FromJson(text);
  if (!doc.ok()) return base::Error("malformed request: " + doc.error().message());
  if (doc->kind() != api::Kind::Map) {
    return base::Error(
        "malformed request: want a JSON object with payload, entity_id, "
        "timestamp and headers");
  }
  runtime::ExecRequest req;
  bool has_time = false;
  for (const auto& [key, v] : doc->map().entries()) {
    if (key == "payload") {
      req.Payload = v;
    } else if (key == "entity_id") {
      if (v.kind() != api::Kind::String)
        return base::Error("malformed request: entity_id wants a string");
      req.EntityID = v.string_value();
    } else if (key == "timestamp") {
      if (v.kind() != api::Kind::String) {
        return base::Error("malformed request: timestamp wants an RFC 3339 string");
      }
      base::Result<base::Time> t = ParseTimestamp("malformed request: timestamp", v.string_value());
      if (!t.ok()) return t.error();
      req.Timestamp = *t;
      has_time = true;
    } else if (key == "headers") {
      if (v.is_none()) continue;
      if (v.kind() != api::Kind::Map) {
        return base::Error(
            "malformed request: headers wants an object of strings or lists of strings");
      }
      req.Headers = std::make_shared<runtime::HeaderMap>();
      for (const auto& [name, hv] : v.map().entries()) {
        api::Slice<std::string>& values = (*req.Headers)[name];
        if (hv.kind() == api::Kind::String) {
          values.Append(hv.string_value());
          continue;
        }
        if (hv.kind() != api::Kind::List) {
          return base::Error("malformed request: header " + name +
                             " wants a string or a list of strings");
        }
        const api::List& list = hv.list();
        for (int64_t i = 0; i < list.len(); ++i) {
          if (list[i].kind() != api::Kind::String) {
            return base::Error("malformed request: header " + name +
                               " wants a string or a list of strings");
          }
          values.Append(list[i].string_value());
        }
      }
    } else {
      return base::Error("malformed request: unknown field \"" + key +
                         "\" (want payload, entity_id, timestamp, headers)");
    }
  }
  if (!has_time) req.Timestamp = base::Time::Now();
  return req;
}

// The part of an error that names the failure, for grouping: the last line
// of a backtrace (its message), or the whole text.
std::string FailureKey(const std::string& message) {
  size_t nl = message.find_last_of('\n');
  return nl == std::string::npos ? message : message.substr(nl + 1);
}

// The progress line on standard error: counts, rate, errors, and a bar when
// the number of lines is known.
class Progress {
 public:
  Progress(bool enabled, int64_t total) : enabled_(enabled), total_(total) {}

  void Update(int64_t lines, int64_t requests, int64_t failed, bool force = false) {
    if (!enabled_) return;
    auto now = Clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    double secs = std::chrono::duration<double>(now - start_).count();
    double rate = secs > 0 ? static_cast<double>(requests) / secs : 0;
    std::string bar;
    if (total_ > 0) {
      constexpr int kWidth = 30;
      int filled = static_cast<int>(kWidth * std::min<int64_t>(lines, total_) / total_);
      bar = "[" + std::string(static_cast<size_t>(filled), '#') +
            std::string(static_cast<size_t>(kWidth - filled), '.') + "] ";
      bar += std::to_string(lines * 100 / total_) + "% ";
    }
    std::fprintf(stderr, "\r\033[K%s%lld requests  %.0f/s  %lld errors", bar.c_str(),
                 static_cast<long long>(requests), rate, static_cast<long long>(failed));
    std::fflush(stderr);
    shown_ = true;
  }
  // Clears the line so the summary starts on a clean one.
  void Done() {
    if (shown_) std::fprintf(stderr, "\r\033[K");
  }

 private:
  bool enabled_;
  int64_t total_;
  bool shown_ = false;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_{};
};

// Where the program's log records go during a replay: its print output to
// standard error, marked with the request's line; the failure records are
// left out, since each failure is in the output and the summary already.
class ReplaySink : public base::LogSink {
 public:
  ReplaySink(const int64_t* line, bool tty) : line_(line), tty_(tty) {}
  bool Enabled(int level) const override { return level <= 0; }
  void Info(int, std::string_view, std::string_view msg, std::span<const base::LogField>) override {
    // On a terminal, clear the progress line first; the next update redraws it.
    std::fprintf(stderr, "%sline %lld: %.*s\n", tty_ ? "\r\033[K" : "",
                 static_cast<long long>(*line_), static_cast<int>(msg.size()), msg.data());
  }
  void Error(const base::Error*, std::string_view, std::string_view,
             std::span<const base::LogField>) override {}

 private:
  const int64_t* line_;
  bool tty_;
};

// The number of lines in a regular file (0 when it is not one), for the bar.
int64_t CountLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  int64_t n = 0;
  char buf[1 << 16];
  bool pending = false;
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    std::streamsize got = in.gcount();
    n += std::count(buf, buf + got, '\n');
    pending = buf[got - 1] != '\n';
  }
  return n + (pending ? 1 : 0);
}

}  // namespace

int Replay(const std::vector<std::string>& args) {
  Options o;
  o.limits.Timeout = kDefaultTimeout;
  if (auto st = Parse("replay", args,
                      {"--fqn", "--requests", "--features", "--out", "--pretty", "--timeout",
                       "--max-steps", "--max-memory"},
                      true, o)) {
    return *st;
  }
  auto rt = Compile(o);
  if (!rt.ok()) {
    std::fprintf(stderr, "%s\n", rt.error().message().c_str());
    return 1;
  }
  runtime::MemoryEngine engine;
  if (base::Status s = SeedFromFile(o.features_path, engine); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }

  std::ifstream file;
  std::istream* in = &std::cin;
  bool from_stdin = o.requests_path == "-";
  if (!from_stdin) {
    file.open(o.requests_path, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "fenra replay: cannot read %s\n", o.requests_path.c_str());
      return 1;
    }
    in = &file;
  }
  FILE* out = stdout;
  if (!o.out_path.empty() && o.out_path != "-") {
    out = std::fopen(o.out_path.c_str(), "wb");
    if (out == nullptr) {
      std::fprintf(stderr, "fenra replay: cannot write %s\n", o.out_path.c_str());
      return 1;
    }
  }

  runtime::DependencyGetter getter = EngineGetter(engine);
  bool tty = isatty(STDERR_FILENO) == 1;
  Progress progress(tty, tty && !from_stdin ? CountLines(o.requests_path) : 0);

  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;  // no SA_RESTART: a read from a pipe or terminal returns
  sigaction(SIGINT, &sa, nullptr);

  int64_t lineno = 0, requests = 0, failed = 0;
  base::Logger logger(std::make_shared<ReplaySink>(&lineno, tty));
  std::map<std::string, int64_t> failures;
  Latencies lat;
  auto start = Clock::now();
  std::string line, text;
  auto emit = [&](const std::string& json) {
    std::fputs(o.pretty ? Indent(json).c_str() : json.c_str(), out);
    std::fputc('\n', out);
  };
  auto fail = [&](const std::string& message) {
    ++failed;
    ++failures[FailureKey(message)];
    text.clear();
    text += "{\"line\":" + std::to_string(lineno) + ",\"error\":";
    base::AppendJsonString(text, message);
    text += '}';
    emit(text);
  };
  for (LineRead r; !g_interrupted && (r = ReadLine(*in, line)) != LineRead::End;) {
    if (g_interrupted) break;  // the read was cut short
    ++lineno;
    if (r == LineRead::TooLong) {
      ++requests;
      fail("malformed request: line longer than " + std::to_string(kMaxLineBytes >> 20) + " MiB");
      progress.Update(lineno, requests, failed);
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    ++requests;
    base::Result<runtime::ExecRequest> req = ParseLine(line);
    if (!req.ok()) {
      fail(req.error().message());
      progress.Update(lineno, requests, failed);
      continue;
    }
    req->Logger = logger;
    req->DependencyGetter = getter;
    auto t0 = Clock::now();
    // Exec, then the response as JSON, then the instructions: a response JSON
    // cannot hold fails its line before the engine sees any of its writes.
    auto resp = (*rt)->Exec(*std::move(req));
    base::Status s;
    text.clear();
    if (!resp.ok()) {
      s = resp.error();
    } else {
      s = AppendResponse(text, **resp, JsonStyle::Replay, lineno);
      if (s.ok()) s = runtime::ApplyInstructions(nullptr, (*resp)->Instructions, &engine);
    }
    lat.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    if (s.ok()) {
      emit(text);
    } else {
      std::string note = LimitNote(s.error(), o);
      fail(note.empty() ? s.error().message() : s.error().message() + " " + note);
    }
    progress.Update(lineno, requests, failed);
  }
  progress.Update(lineno, requests, failed, true);
  progress.Done();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  bool write_failed = std::fflush(out) != 0 || std::ferror(out) != 0;
  if (out != stdout) write_failed = std::fclose(out) != 0 || write_failed;
  if (g_interrupted) {
    std::fprintf(stderr, "interrupted after line %lld\n", static_cast<long long>(lineno));
  } else if (in->bad()) {
    std::fprintf(stderr, "fenra replay: error reading %s\n", o.requests_path.c_str());
    return 1;
  }

  std::fprintf(stderr, "requests: %lld (%lld ok, %lld failed) in %.2fs, %.0f requests/s\n",
               static_cast<long long>(requests), static_cast<long long>(requests - failed),
               static_cast<long long>(failed), secs, secs > 0 ? requests / secs : 0.0);
  if (!failures.empty()) {
    std::vector<std::pair<std::string, int64_t>> sorted(failures.begin(), failures.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::fprintf(stderr, "failures:\n");
    for (const auto& [message, count] : sorted) {
      std::fprintf(stderr, "  %6lld  %s\n", static_cast<long long>(count), message.c_str());
    }
  }
  if (lat.count() > 0) {
    std::fprintf(stderr, "time per request: p50 %s, p99 %s, mean %s\n",
                 HumanDuration(static_cast<double>(lat.Percentile(0.50))).c_str(),
                 HumanDuration(static_cast<double>(lat.Percentile(0.99))).c_str(),
                 HumanDuration(lat.mean()).c_str());
  }
  if (write_failed) {
    std::fprintf(stderr, "fenra replay: error writing %s\n",
                 o.out_path.empty() ? "standard output" : o.out_path.c_str());
    return 1;
  }
  if (g_interrupted) return 130;  // as a shell reports an interrupted command
  return failed > 0 ? 1 : 0;
}

}  // namespace fenra::cli
