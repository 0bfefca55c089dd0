// fenra run, deps, check and bench: feature programs from the command line,
// with the in-memory engine standing in for the feature store; and the
// pieces that replay and repl share with them.
#include "tools/fenra/program.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "base/log.h"
#include "tools/fenra/commands.h"

namespace fenra::cli {

namespace {

// Reports a failure of the work itself and gives status 1; UsageError gives 2 for a bad command
// line. Both return the status so that callers can write "return Fail(...)".
int Fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

int UsageError(const char* cmd, const std::string& msg) {
  std::fprintf(stderr, "fenra %s: %s\n(fenra %s --help shows the usage)\n", cmd, msg.c_str(), cmd);
  return 2;
}

// A failure with the note of the limit that caused it, if any.
int FailRun(const base::Error& e, const Options& o) {
  // The note goes on its own line below the runtime's message and is empty for errors that no
  // limit caused.
  std::string note = LimitNote(e, o);
  return Fail(note.empty() ? e.message() : e.message() + "\n" + note);
}

// Builds the request for Run from the parsed flags. Logger and DependencyGetter are left for the
// caller to set. Bench does not use this, because it makes the time and headers once and passes
// the payload as text.
base::Result<runtime::ExecRequest> Request(const Options& o) {
  runtime::ExecRequest req;
  // The flag, not the text, decides: --payload "" still goes to the JSON parser, while without a
  // payload flag req.Payload keeps its initial value.
  if (o.has_payload) {
    base::Result<api::Any> p = api::FromJson(o.payload);
    if (!p.ok()) return base::Error("failed to unmarshal payload: " + p.error().message());
    req.Payload = *p;
  }
  req.EntityID = o.entity_id;
  if (o.timestamp.empty()) {
    req.Timestamp = base::Time::Now();
  } else {
    base::Result<base::Time> t = ParseTimestamp("--timestamp", o.timestamp);
    if (!t.ok()) return t.error();
    req.Timestamp = *t;
  }
  if (!o.headers.empty()) {
    req.Headers = std::make_shared<runtime::HeaderMap>();
    // A repeated name appends to the same entry, so --header A=1 --header A=2 gives A two values
    // in command-line order.
    for (const auto& [name, value] : o.headers) (*req.Headers)[name].Append(value);
  }
  return req;
}

// Wraps the time as an api::Any so that timestamps take the same JSON path as every other value,
// errors included.
base::Status AppendTime(std::string& out, const base::Time& t) {
  return api::AppendJson(out, api::Any::Time(t));
}

}  // namespace

// Fills o from the command line. An empty result means go on; a number is the exit status to
// return at once, with the message already printed. Each command passes the flags it accepts, so
// one set of branches serves them all. When a flag is repeated the last value wins, except for
// --header, which collects.
std::optional<int> Parse(const char* cmd, const std::vector<std::string>& args,
                         const std::vector<std::string>& allowed, bool needs_program, Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is not a flag by this test.
    bool is_flag = a.size() > 1 && a[0] == '-';
    // Checked before the value is looked at, so a flag that belongs to another command is reported
    // as unknown and never reaches a branch below.
    if (is_flag && std::find(allowed.begin(), allowed.end(), a) == allowed.end()) {
      return UsageError(cmd, "unknown flag " + a);
    }
    if (!is_flag) {
      if (!needs_program || !o.program_path.empty()) {
        return UsageError(cmd, "unexpected argument " + a);
      }
      o.program_path = a;
      continue;
    }
    if (a == "--pretty") {
      o.pretty = true;
      continue;
    }
    // From here on each flag takes a value. The next argument is consumed whatever it looks like,
    // which lets "--requests -" work.
    if (i + 1 >= args.size()) return UsageError(cmd, a + " needs a value");
    const std::string& v = args[++i];
    if (a == "--fqn") {
      o.fqn = v;
      o.has_fqn = true;
    } else if (a == "--payload") {
      o.payload = v;
      o.has_payload = true;
    } else if (a == "--payload-file") {
      // Read during parsing into the same field as --payload, so the later of the two flags wins.
      // An unreadable file is status 1, not a usage error.
      if (!ReadFile(v, &o.payload)) return Fail("fenra " + std::string(cmd) + ": cannot read " + v);
      o.has_payload = true;
    } else if (a == "--entity-id") {
      o.entity_id = v;
    } else if (a == "--timestamp") {
      o.timestamp = v;
    } else if (a == "--header") {
      // Splits at the first equals sign: "A=b=c" is name A with value "b=c", and "A=" is an empty
      // value. An empty name is refused.
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0)
        return UsageError(cmd, "--header wants NAME=VALUE, got " + v);
      o.headers.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--features") {
      o.features_path = v;
    } else if (a == "--requests") {
      o.requests_path = v;
    } else if (a == "--out") {
      o.out_path = v;
    } else if (a == "-n") {
      char* end = nullptr;
      o.n = std::strtoll(v.c_str(), &end, 10);
      // The end pointer must reach the terminator, so "10x" is refused. Bench divides by this
      // count, so zero is refused as well.
      if (v.empty() || *end != '\0' || o.n <= 0)
        return UsageError(cmd, "-n wants a positive count, got " + v);
    } else if (a == "--timeout") {
      base::Result<int64_t> d = base::ParseDuration(v);
      if (!d.ok())
        return UsageError(cmd, "--timeout: " + d.error().message() + " (want e.g. 500ms, 2s, 1m)");
      if (*d < 0) return UsageError(cmd, "--timeout must not be negative, got " + v);
      o.limits.Timeout = std::chrono::nanoseconds(*d);
      // Lets LimitNote tell a timeout the user chose from the default.
      o.has_timeout = true;
    } else if (a == "--max-steps") {
      char* end = nullptr;
      // strtoull reports overflow through errno and leaves it alone on success, so an earlier
      // error has to be cleared first.
      errno = 0;
      unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      // The minus sign needs its own test because strtoull accepts it and wraps: "-1" would become
      // the largest count.
      if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0) {
        return UsageError(cmd, "--max-steps wants a count, got " + v);
      }
      o.limits.MaxSteps = n;
    } else if (a == "--max-memory") {
      base::Result<uint64_t> b = ParseBytes(v);
      if (!b.ok()) return UsageError(cmd, "--max-memory: " + b.error().message());
      o.limits.MaxMemory = static_cast<size_t>(*b);
    }
  }
  if (needs_program && !o.has_fqn) return UsageError(cmd, "--fqn FQN is required");
  if (needs_program && o.program_path.empty()) return UsageError(cmd, "PROGRAM is required");
  return std::nullopt;
}

// Splits the text into leading digits and a unit that must match exactly, case included. "512k" is
// 512 * 1024 = 524288, "512kB" is 512000. Signs, spaces and fractions are refused.
base::Result<uint64_t> ParseBytes(std::string_view s) {
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0)
    return base::Error("want a byte count such as 1048576, 512k or 64MiB, got \"" + std::string(s) +
                       "\"");
  std::string unit(s.substr(digits));
  struct Unit {
    const char* name;
    uint64_t factor;
  };
  static constexpr Unit kUnits[] = {
      {"", 1},
      {"B", 1},
      {"k", 1ull << 10},
      {"K", 1ull << 10},
      {"KiB", 1ull << 10},
      {"kB", 1000},
      {"KB", 1000},
      {"M", 1ull << 20},
      {"m", 1ull << 20},
      {"MiB", 1ull << 20},
      {"MB", 1000000},
      {"G", 1ull << 30},
      {"g", 1ull << 30},
      {"GiB", 1ull << 30},
      {"GB", 1000000000},
  };
  const Unit* found = nullptr;
  for (const Unit& u : kUnits) {
    if (unit == u.name) found = &u;
  }
  // A real unit is told from no match by the pointer; the empty unit is a table entry, so plain
  // "65536" passes.
  if (found == nullptr) {
    return base::Error("unknown unit \"" + unit +
                       "\" (want B, k, KiB, kB, M, MiB, MB, G, GiB or GB)");
  }
  uint64_t n = 0;
  for (size_t i = 0; i < digits; ++i) {
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161 a next digit 5 gives exactly UINT64_MAX and passes; a 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return base::Error("byte count too large: " + std::string(s));
    n = n * 10 + d;
  }
  // Bounded by SIZE_MAX rather than UINT64_MAX, so the cast to size_t in Parse loses nothing on a
  // narrower platform.
  if (found->factor != 0 && n > SIZE_MAX / found->factor) {
    return base::Error("byte count too large: " + std::string(s));
  }
  return n * found->factor;
}

// The limits are handed over here and not with each request, so the options must be complete
// before compiling. The path goes along with the source text.
base::Result<std::shared_ptr<const runtime::Runtime>> Compile(const Options& o) {
  std::string src;
  if (!ReadFile(o.program_path, &src)) return base::Error("cannot read " + o.program_path);
  return runtime::New(src, o.fqn, o.limits, o.program_path);
}

// Reads one line of any length while storing at most max bytes of it. An overlong line is still
// consumed to its end, so the next call starts at the following line; line is then left empty. A
// last line without a line end counts as a line, and an empty line gives Line, not End.
LineRead ReadLine(std::istream& in, std::string& line, size_t max) {
  line.clear();
  bool any = false, too_long = false;
  char buf[1 << 14];
  for (;;) {
    in.getline(buf, sizeof buf);
    auto got = static_cast<size_t>(in.gcount());
    if (got > 0) any = true;
    // The buffer filled before the line end (failbit without eof): read on.
    bool full = in.fail() && !in.eof() && !in.bad();
    // gcount counts the line end when getline consumed it.
    size_t len = in.good() && got > 0 ? got - 1 : got;
    // Checked before appending, so line never grows past max. The swap releases the storage, which
    // clear() would keep.
    if (!too_long && line.size() + len > max) {
      too_long = true;
      std::string().swap(line);
    }
    if (!too_long) line.append(buf, len);
    if (!full) break;
    // A full buffer sets failbit, and getline reads nothing until it is cleared.
    in.clear();
  }
  // An empty line still counts its line end in gcount, so any stays false only when nothing at all
  // was left to read.
  if (!any) return LineRead::End;
  return too_long ? LineRead::TooLong : LineRead::Line;
}

// what names the source of the text and opens the error message: a flag such as --timestamp, or a
// file and record number.
base::Result<base::Time> ParseTimestamp(std::string_view what, std::string_view text) {
  base::Result<base::Time> t = base::ParseTime(base::kRFC3339, text);
  if (!t.ok()) {
    return base::Error(
        std::string(what) +
        ": want an RFC 3339 time such as 2024-05-01T12:00:00Z: " + t.error().message());
  }
  return t;
}

// Loads --features into the engine. An empty path means the flag was not given and succeeds
// without touching the engine. The JSON kind at the top selects the format: an object for plain
// values, an array for records with entity and time.
base::Status SeedFromFile(const std::string& path, runtime::MemoryEngine& engine) {
  if (path.empty()) return {};
  std::string text;
  if (!ReadFile(path, &text)) return base::Error("cannot read " + path);
  base::Result<api::Any> doc = api::FromJson(text);
  if (!doc.ok()) return base::Error(path + ": " + doc.error().message());
  if (doc->kind() == api::Kind::Map) {
    for (const auto& [fqn, v] : doc->map().entries()) {
      // The object form has no entity or time, so each value is stored under the empty entity id
      // with a default time.
      engine.Put(fqn, "", api::Value{v, base::Time(), true});
    }
    return {};
  }
  if (doc->kind() != api::Kind::List) {
    return base::Error(path + ": want a JSON object (FQN to value) or an array of records");
  }
  // Check every record before seeding any, so a bad file seeds nothing.
  struct Seed {
    std::string fqn, entity_id;
    api::Value value;
  };
  std::vector<Seed> seeds;
  const api::List& list = doc->list();
  for (int64_t i = 0; i < list.len(); ++i) {
    std::string at = path + ": record " + std::to_string(i);
    const api::Any& rec = list[i];
    if (rec.kind() != api::Kind::Map) {
      return base::Error(at + ": want an object with fqn, entity_id, value and timestamp");
    }
    Seed s;
    s.value.Fresh = true;
    bool has_fqn = false;
    for (const auto& [key, v] : rec.map().entries()) {
      // These three fields share the string check; value may be of any kind, and an unknown key is
      // an error so that a misspelt field is noticed. Records are numbered from 0 in the messages.
      if (key == "fqn" || key == "entity_id" || key == "timestamp") {
        if (v.kind() != api::Kind::String) return base::Error(at + ": " + key + " wants a string");
        if (key == "fqn") {
          s.fqn = v.string_value();
          has_fqn = true;
        } else if (key == "entity_id") {
          s.entity_id = v.string_value();
        } else {
          base::Result<base::Time> t = ParseTimestamp(at + ": timestamp", v.string_value());
          if (!t.ok()) return t.error();
          s.value.Timestamp = *t;
        }
      } else if (key == "value") {
        s.value.Value = v;
      } else {
        return base::Error(at + ": unknown field \"" + key +
                           "\" (want fqn, entity_id, value, timestamp)");
      }
    }
    // A missing fqn and an empty one are both refused. The other fields may be left out and keep
    // their defaults.
    if (!has_fqn || s.fqn.empty()) return base::Error(at + ": fqn is required");
    seeds.push_back(std::move(s));
  }
  // Stored in file order, after the loop above has accepted every record.
  for (Seed& s : seeds) engine.Put(s.fqn, s.entity_id, std::move(s.value));
  return {};
}

// The getter holds a reference, so the engine must outlive it and every request that carries it.
// Reads see the engine's state at the moment of the call; the time argument is ignored.
runtime::DependencyGetter EngineGetter(runtime::MemoryEngine& engine) {
  return [&engine](std::string_view fqn, std::string_view id,
                   const base::Time&) -> base::Result<api::Value> {
    base::Result<api::GetResult> r = engine.Get(nullptr, fqn, id);
    if (!r.ok()) return r.error();
    return std::move(r->value);
  };
}

// Recognises the limit by the wording of the runtime's message, so these phrases must change
// together with the runtime's. Returns an empty string for any other error.
std::string LimitNote(const base::Error& e, const Options& o) {
  const std::string& m = e.message();
  if (m.find("execution exceeded its deadline") != std::string::npos) {
    std::string d = base::FormatDuration(o.limits.Timeout.count());
    return o.has_timeout ? "(stopped by --timeout " + d + ")"
                         : "(stopped by the default timeout of " + d +
                               " per request; --timeout sets another, 0 none)";
  }
  if (m.find("execution exceeded its budget of") != std::string::npos) {
    return "(stopped by --max-steps)";
  }
  // The memory note appears only when the options carry a limit, so it does not blame a flag that
  // was never given.
  if (m.find("execution exceeded its memory budget") != std::string::npos) {
    return o.limits.MaxMemory ? "(stopped by --max-memory)" : "";
  }
  return "";
}

// Appends one instruction as compact JSON with lower-case keys. On an error out keeps the part
// written so far, so the caller must discard it. The same holds for AppendResponse.
base::Status AppendInstruction(std::string& out, const runtime::Instruction& in) {
  out += "{\"op\":";
  base::AppendJsonString(out, runtime::String(in.Operation));
  out += ",\"fqn\":";
  base::AppendJsonString(out, in.FQN);
  out += ",\"entity_id\":";
  base::AppendJsonString(out, in.EntityID);
  out += ",\"value\":";
  if (base::Status s = api::AppendJson(out, in.Value); !s.ok()) {
    return base::Error::Wrap("value: " + s.error().message(), s.error());
  }
  out += ",\"timestamp\":";
  if (base::Status s = AppendTime(out, in.Timestamp); !s.ok()) {
    return base::Error::Wrap("timestamp: " + s.error().message(), s.error());
  }
  out += '}';
  return {};
}

// Writes the response in one of two key styles: Run uses names such as EntityID, the other style
// entity_id. The result is compact; Indent spreads it out.
base::Status AppendResponse(std::string& out, const runtime::ExecResponse& r, JsonStyle style,
                            int64_t line) {
  bool run = style == JsonStyle::Run;
  out += '{';
  // The line number belongs to the non-Run style, and a line of 0 or less leaves it out.
  if (!run && line > 0) out += "\"line\":" + std::to_string(line) + ",";
  out += run ? "\"Value\":" : "\"value\":";
  if (base::Status s = api::AppendJson(out, r.Value); !s.ok()) {
    return base::Error::Wrap("Value: " + s.error().message(), s.error());
  }
  out += run ? ",\"Timestamp\":" : ",\"timestamp\":";
  if (base::Status s = AppendTime(out, r.Timestamp); !s.ok()) {
    return base::Error::Wrap("Timestamp: " + s.error().message(), s.error());
  }
  out += run ? ",\"EntityID\":" : ",\"entity_id\":";
  base::AppendJsonString(out, r.EntityID);
  out += run ? ",\"Instructions\":[" : ",\"instructions\":[";
  for (int64_t i = 0; i < r.Instructions.len(); ++i) {
    const runtime::Instruction& in = r.Instructions[i];
    if (i > 0) out += ',';
    base::Status s;
    if (run) {
      out += "{\"Operation\":";
      base::AppendJsonString(out, runtime::String(in.Operation));
      out += ",\"FQN\":";
      base::AppendJsonString(out, in.FQN);
      out += ",\"EntityID\":";
      base::AppendJsonString(out, in.EntityID);
      out += ",\"Timestamp\":";
      s = AppendTime(out, in.Timestamp);
      if (s.ok()) {
        out += ",\"Value\":";
        s = api::AppendJson(out, in.Value);
      }
      out += '}';
    } else {
      s = AppendInstruction(out, in);
    }
    if (!s.ok()) {
      // Adds the index, operation and feature, since the inner message alone would not tell which
      // of several instructions could not be written.
      return base::Error::Wrap(
          base::Format("Instructions: [%lld] %s %s: %s", static_cast<long long>(i),
                       runtime::String(in.Operation).c_str(), in.FQN.c_str(),
                       s.error().message().c_str()),
          s.error());
    }
  }
  out += "]}";
  return {};
}

// Re-spaces compact JSON in one pass without parsing it. {"a":[1,2],"b":{}} puts "a", 1, 2 and "b"
// on lines of their own, and {} stays closed. Whitespace already outside strings would be copied,
// so the input should have none.
std::string Indent(std::string_view json) {
  std::string out;
  out.reserve(json.size() * 2);
  int depth = 0;
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(2 * d), ' ');
  };
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    switch (c) {
      case '"': {
        // Strings are copied whole so that braces, commas and colons inside them are not taken for
        // structure. A backslash skips two characters, so an escaped quote does not end the
        // string.
        size_t j = i + 1;
        while (j < json.size() && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
        out.append(json.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        // An empty object or array stays on its line.
        if (i + 1 < json.size() && (json[i + 1] == '}' || json[i + 1] == ']')) {
          out += c;
          out += json[++i];
          break;
        }
        out += c;
        newline(++depth);
        break;
      case '}':
      case ']':
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Counts a latency in a histogram, so memory does not grow with the number of requests. Values
// below kSub have a bucket each; above that, every power of two is split into kSub buckets, which
// keeps the relative error about constant.
void Latencies::Add(int64_t ns) {
  if (ns < 0) ns = 0;
  uint64_t v = static_cast<uint64_t>(ns);
  size_t idx;
  if (v < kSub) {
    idx = v;
  } else {
    int shift = std::bit_width(v) - 7;  // keeps the 7 top bits: 64..127
    // With kSub at 64, 1000 ns has bit width 10, so shift is 3 and 1000 >> 3 is 125; the index is
    // 4 * 64 + 61 = 317, shared by 1000 to 1007. At 64 the shift is 0 and the index 64, so the
    // ranges join without a gap.
    idx = static_cast<size_t>(shift + 1) * kSub + static_cast<size_t>((v >> shift) - kSub);
  }
  buckets_[idx]++;
  count_++;
  sum_ += ns;
}

// Finds the bucket holding the sample of the wanted rank and returns a value standing for that
// bucket. Gives 0 when nothing was added.
int64_t Latencies::Percentile(double q) const {
  if (count_ == 0) return 0;
  // The rank is rounded up: q 0.5 of 5 samples is the third smallest. It is at least 1, because
  // rank 0 would be met by the first bucket even if that were empty.
  int64_t rank =
      std::max<int64_t>(1, static_cast<int64_t>(std::ceil(q * static_cast<double>(count_))));
  int64_t seen = 0;
  for (size_t idx = 0; idx < buckets_.size(); ++idx) {
    seen += buckets_[idx];
    if (seen < rank) continue;
    if (idx < kSub) return static_cast<int64_t>(idx);
    // Undoes the index from Add: 317 gives shift 3 and (61 + 64) << 3 = 1000. Any change to one
    // formula needs the other changed to match.
    int shift = static_cast<int>(idx / kSub) - 1;
    uint64_t low = (static_cast<uint64_t>(idx % kSub) + kSub) << shift;
    // Half the bucket width is added to report its middle, 1004 for that bucket. With shift 0 the
    // width is 1 and nothing is added.
    return static_cast<int64_t>(low + ((uint64_t{1} << shift) >> 1));
  }
  return 0;
}

// Picks the unit by size: 1500 gives "1.5µs", 2500000 gives "2.5ms" and 12.3e9 gives "12.30s".
std::string HumanDuration(double ns) {
  char buf[32];
  if (ns < 1e3) {
    std::snprintf(buf, sizeof buf, "%.0fns", ns);
  } else if (ns < 1e6) {
    std::snprintf(buf, sizeof buf, "%.3gµs", ns / 1e3);
  } else if (ns < 1e9) {
    std::snprintf(buf, sizeof buf, "%.3gms", ns / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.2fs", ns / 1e9);
  }
  return buf;
}

namespace {

const std::vector<std::string> kLimitFlags = {"--timeout", "--max-steps", "--max-memory"};

// Takes the list by value and extends that copy, so each command names only its own flags.
std::vector<std::string> Flags(std::vector<std::string> own, bool limits) {
  if (limits) own.insert(own.end(), kLimitFlags.begin(), kLimitFlags.end());
  return own;
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  Options o;
  // Set before Parse so that --timeout can replace it.
  o.limits.Timeout = kDefaultTimeout;
  if (auto st = Parse("run", args,
                      Flags({"--fqn", "--payload", "--payload-file", "--entity-id", "--timestamp",
                             "--header", "--features", "--pretty"},
                            true),
                      true, o)) {
    return *st;
  }
  auto rt = Compile(o);
  if (!rt.ok()) return Fail(rt.error().message());
  runtime::MemoryEngine engine;
  if (base::Status s = SeedFromFile(o.features_path, engine); !s.ok())
    return Fail(s.error().message());
  auto req = Request(o);
  if (!req.ok()) return Fail(req.error().message());
  // Log lines go to stderr, which leaves standard output to the JSON response.
  req->Logger = base::Logger(base::NewLineSink(
      [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }));
  req->DependencyGetter = EngineGetter(engine);
  auto resp = (*rt)->Exec(*std::move(req));
  if (!resp.ok()) return FailRun(resp.error(), o);
  // The response is written out before the engine sees any instruction, so
  // that a value JSON cannot hold is reported with nothing written.
  std::string out;
  base::Status s =
      o.pretty ? AppendResponse(out, **resp, JsonStyle::Run) : runtime::AppendJson(out, **resp);
  if (!s.ok()) return Fail(s.error().message());
  // Runs before anything is printed, so a failure here gives an error and no response on standard
  // output.
  if (base::Status s = runtime::ApplyInstructions(nullptr, (*resp)->Instructions, &engine);
      !s.ok()) {
    return Fail(s.error().message());
  }
  if (o.pretty) out = Indent(out);
  std::printf("%s\n", out.c_str());
  return 0;
}

int Deps(const std::vector<std::string>& args) {
  Options o;
  if (auto st = Parse("deps", args, {"--fqn"}, true, o)) return *st;
  auto rt = Compile(o);
  if (!rt.ok()) return Fail(rt.error().message());
  auto deps = (*rt)->DiscoverDependencies();
  if (!deps.ok()) return Fail(deps.error().message());
  // Sorted so that the output does not depend on the order in which the program reads its
  // features.
  std::sort(deps->begin(), deps->end());
  for (const std::string& d : *deps) std::printf("%s\n", d.c_str());
  return 0;
}

// Prints nothing on success; the exit status is the answer.
int Check(const std::vector<std::string>& args) {
  Options o;
  if (auto st = Parse("check", args, {"--fqn"}, true, o)) return *st;
  auto rt = Compile(o);
  if (!rt.ok()) return Fail(rt.error().message());
  return 0;
}

// Instructions are never applied to the engine, so every iteration reads the same seeded state and
// does the same work.
int Bench(const std::vector<std::string>& args) {
  Options o;
  if (auto st = Parse("bench", args,
                      Flags({"--fqn", "--payload", "--payload-file", "--entity-id", "--timestamp",
                             "--header", "--features", "-n"},
                            true),
                      true, o)) {
    return *st;
  }
  auto rt = Compile(o);
  if (!rt.ok()) return Fail(rt.error().message());
  runtime::MemoryEngine engine;
  if (base::Status s = SeedFromFile(o.features_path, engine); !s.ok())
    return Fail(s.error().message());
  // Everything but the payload is made once: a host hands the same headers
  // and time to every request as cheaply.
  base::Time when = base::Time::Now();
  if (!o.timestamp.empty()) {
    base::Result<base::Time> t = ParseTimestamp("--timestamp", o.timestamp);
    if (!t.ok()) return Fail(t.error().message());
    when = *t;
  }
  std::shared_ptr<runtime::HeaderMap> headers;
  if (!o.headers.empty()) {
    headers = std::make_shared<runtime::HeaderMap>();
    for (const auto& [name, value] : o.headers) (*headers)[name].Append(value);
  }
  runtime::DependencyGetter getter = EngineGetter(engine);
  // One request's path: decode the payload, build the request, execute. The
  // response stays in memory, as a host's would; it is written out once,
  // outside the timed loop, for its size.
  // The payload is decoded by the execution itself, straight into the
  // program's values, as a server handing over the request body would.
  auto payload_text = std::make_shared<const std::string>(o.payload);
  auto once = [&]() -> base::Result<std::shared_ptr<runtime::ExecResponse>> {
    runtime::ExecRequest req;
    // The text is shared, not copied, per request. Malformed JSON therefore shows up as an error
    // of the execution, where Run reports it while building the request.
    if (o.has_payload) req.PayloadJSON = payload_text;
    req.EntityID = o.entity_id;
    req.Timestamp = when;
    req.Headers = headers;
    req.DependencyGetter = getter;
    return (*rt)->Exec(std::move(req));
  };
  // One untimed request comes first: a failing program is reported before the loop starts, and the
  // first-run costs stay out of the figures.
  auto first = once();
  if (!first.ok()) return FailRun(first.error(), o);
  std::string out;
  if (base::Status s = runtime::AppendJson(out, **first); !s.ok()) return Fail(s.error().message());
  Latencies lat;
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto last = start;
  for (long long i = 0; i < o.n; ++i) {
    auto r = once();
    if (!r.ok()) return FailRun(r.error(), o);
    auto now = Clock::now();
    // Each interval runs from the previous clock reading to this one, so one reading per request
    // is enough and the intervals add up to the total. Releasing a response and recording its time
    // fall into the following interval.
    lat.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count());
    last = now;
  }
  double ns = std::chrono::duration<double, std::nano>(last - start).count();
  std::printf("requests: %lld\n", o.n);
  std::printf("total: %.3f s\n", ns / 1e9);
  std::printf("response bytes: %zu\n", out.size());
  // The mean comes from the total time, so it is exact apart from dropping the fraction; the
  // percentiles below carry the rounding of the histogram buckets.
  std::printf("ns/request: %lld\n", static_cast<long long>(ns / static_cast<double>(o.n)));
  std::printf("p50 ns/request: %lld\n", static_cast<long long>(lat.Percentile(0.50)));
  std::printf("p99 ns/request: %lld\n", static_cast<long long>(lat.Percentile(0.99)));
  return 0;
}

}  // namespace fenra::cli
