// What the commands that run feature programs share: their options, the
// compiled program, the seeded in-memory engine, responses as JSON, and
// per-request latencies.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"
#include "base/base.h"
#include "base/time.h"
#include "runtime/runtime.h"

namespace fenra::cli {

// The limit of wall-clock time per request for run, replay and repl when no
// --timeout is given: long enough for any sensible program, short enough that
// a runaway loop ends with an error instead of hanging the terminal.
inline constexpr std::chrono::seconds kDefaultTimeout{10};

// The options of the commands that run programs. Each command accepts the
// flags its usage lists (see Parse).
struct Options {
  std::string fqn;
  bool has_fqn = false;
  std::string program_path;
  std::string payload;  // JSON text
  bool has_payload = false;
  std::string entity_id;
  std::string timestamp;  // RFC 3339
  std::vector<std::pair<std::string, std::string>> headers;
  std::string features_path;
  long long n = 10000;
  bool pretty = false;
  std::string requests_path = "-";
  std::string out_path;
  runtime::ExecLimits limits;
  bool has_timeout = false;
};

// Parses args for the command `cmd`; `allowed` lists its flags (every flag
// not listed is a usage error) and `needs_program` whether it takes --fqn and
// PROGRAM. Returns an exit status when the arguments are unusable (2 for a
// usage error, 1 for an unreadable --payload-file).
std::optional<int> Parse(const char* cmd, const std::vector<std::string>& args,
                         const std::vector<std::string>& allowed, bool needs_program, Options& o);

// Parses a byte count: digits with an optional unit, "64MiB", "512k", "1GB"
// (k, M, G, KiB, MiB, GiB are powers of 1024; kB, MB, GB powers of 1000).
base::Result<uint64_t> ParseBytes(std::string_view s);

// Compiles PROGRAM for --fqn with the options' limits.
base::Result<std::shared_ptr<const runtime::Runtime>> Compile(const Options& o);

// Seeds the engine from a features file: either a JSON object mapping FQNs to
// values (every entity, the zero time), or a JSON array of records
// {"fqn", "entity_id", "value", "timestamp"} (entity_id and timestamp
// optional: no entity id seeds every entity, no timestamp is the zero time).
base::Status SeedFromFile(const std::string& path, runtime::MemoryEngine& engine);

// The engine's reads as a dependency getter.
runtime::DependencyGetter EngineGetter(runtime::MemoryEngine& engine);

// The longest input line replay and repl take: a longer one is skipped and
// reported, so input without line ends cannot exhaust memory.
inline constexpr size_t kMaxLineBytes = size_t{64} << 20;

// What ReadLine found.
enum class LineRead { Line, TooLong, End };
// Reads one line without its line end into `line`; a line longer than `max`
// bytes is read to its end and dropped (TooLong, `line` empty).
LineRead ReadLine(std::istream& in, std::string& line, size_t max = kMaxLineBytes);

// Parses an RFC 3339 time, naming what it is for in the error.
base::Result<base::Time> ParseTimestamp(std::string_view what, std::string_view text);

// A note for a failure that a limit caused, naming the flag that sets it;
// empty for other failures.
std::string LimitNote(const base::Error& e, const Options& o);

// How responses and instructions are written.
enum class JsonStyle {
  Run,     // {"Value","Timestamp","EntityID","Instructions":[{"Operation":"set",...}]}
  Replay,  // {"value","timestamp","entity_id","instructions":[{"op":"set",...}]}
};
// Appends a response as one JSON object with the operations named. With
// `line` > 0 (the replay style), the object starts with "line".
base::Status AppendResponse(std::string& out, const runtime::ExecResponse& r, JsonStyle style,
                            int64_t line = 0);
// Appends one instruction in the replay style:
// {"op","fqn","entity_id","value","timestamp"}.
base::Status AppendInstruction(std::string& out, const runtime::Instruction& in);
// Re-indents compact JSON text with two spaces per level.
std::string Indent(std::string_view json);

// Per-request latencies in constant memory: log-linear buckets (64 per power
// of two), so a percentile is exact to within 1.6% however many requests run.
class Latencies {
 public:
  void Add(int64_t ns);
  int64_t count() const { return count_; }
  double mean() const { return count_ ? static_cast<double>(sum_) / count_ : 0; }
  // The latency below which the fraction q of requests fall (0 when empty).
  int64_t Percentile(double q) const;

 private:
  static constexpr int kSub = 64;
  std::array<int64_t, 64 * kSub> buckets_{};
  int64_t count_ = 0;
  int64_t sum_ = 0;
};

// A duration in nanoseconds as text with a fitting unit: "850ns", "12.3µs",
// "4.56ms", "1.20s".
std::string HumanDuration(double ns);

}  // namespace fenra::cli
