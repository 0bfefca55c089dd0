// fenra run, deps, check and bench: feature programs from the command line,
// with the in-memory engine standing in for the feature store.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "api/api.h"
#include "base/log.h"
#include "base/time.h"
#include "runtime/runtime.h"
#include "tools/fenra/commands.h"

namespace fenra::cli {

namespace {

// The options these commands share.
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
};

int Fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

// Parses args; returns an exit status when they are unusable.
std::optional<int> Parse(const char* cmd, const std::vector<std::string>& args, Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    bool ok = true;
    if (a == "--fqn") {
      ok = value(&o.fqn);
      o.has_fqn = true;
    } else if (a == "--payload") {
      ok = value(&o.payload);
      o.has_payload = true;
    } else if (a == "--payload-file") {
      ok = value(&v);
      if (ok && !ReadFile(v, &o.payload)) return Fail("fenra " + std::string(cmd) + ": cannot read " + v);
      o.has_payload = true;
    } else if (a == "--entity-id") {
      ok = value(&o.entity_id);
    } else if (a == "--timestamp") {
      ok = value(&o.timestamp);
    } else if (a == "--header") {
      ok = value(&v);
      size_t eq = v.find('=');
      if (ok && eq == std::string::npos) return Fail("fenra: --header wants NAME=VALUE, got " + v);
      if (ok) o.headers.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--features") {
      ok = value(&o.features_path);
    } else if (a == "-n") {
      ok = value(&v);
      if (ok) {
        o.n = std::atoll(v.c_str());
        if (o.n <= 0) return Fail("fenra: -n wants a positive count");
      }
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "fenra %s: unknown flag %s\n", cmd, a.c_str());
      return 2;
    } else if (o.program_path.empty()) {
      o.program_path = a;
    } else {
      std::fprintf(stderr, "fenra %s: unexpected argument %s\n", cmd, a.c_str());
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "fenra %s: %s needs a value\n", cmd, a.c_str());
      return 2;
    }
  }
  if (o.program_path.empty() || !o.has_fqn) {
    if (!o.has_fqn) std::fprintf(stderr, "fenra %s: --fqn FQN is required\n", cmd);
    std::fprintf(stderr, "usage: fenra %s --fqn FQN PROGRAM ...\n", cmd);
    return 2;
  }
  return std::nullopt;
}

base::Result<std::shared_ptr<const runtime::Runtime>> Compile(const Options& o) {
  std::string src;
  if (!ReadFile(o.program_path, &src)) return base::Error("cannot read " + o.program_path);
  return runtime::New(src, o.fqn, runtime::ExecLimits{}, o.program_path);
}

// Seeds the engine from a JSON object mapping FQNs to values.
base::Status Seed(const Options& o, runtime::MemoryEngine& engine) {
  if (o.features_path.empty()) return {};
  std::string text;
  if (!ReadFile(o.features_path, &text)) return base::Error("cannot read " + o.features_path);
  base::Result<api::Any> doc = api::FromJson(text);
  if (!doc.ok()) return base::Error(o.features_path + ": " + doc.error().message());
  if (doc->kind() != api::Kind::Map) return base::Error(o.features_path + ": want a JSON object");
  for (const auto& [fqn, v] : doc->map().entries()) {
    engine.Put(fqn, "", api::Value{v, base::Time(), true});
  }
  return {};
}

base::Result<runtime::ExecRequest> Request(const Options& o) {
  runtime::ExecRequest req;
  if (o.has_payload) {
    base::Result<api::Any> p = api::FromJson(o.payload);
    if (!p.ok()) return base::Error("failed to unmarshal payload: " + p.error().message());
    req.Payload = *p;
  }
  req.EntityID = o.entity_id;
  if (o.timestamp.empty()) {
    req.Timestamp = base::Time::Now();
  } else {
    base::Result<base::Time> t = base::ParseTime(base::kRFC3339, o.timestamp);
    if (!t.ok()) return t.error();
    req.Timestamp = *t;
  }
  if (!o.headers.empty()) {
    req.Headers = std::make_shared<runtime::HeaderMap>();
    for (const auto& [name, value] : o.headers) (*req.Headers)[name].Append(value);
  }
  return req;
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  Options o;
  if (auto st = Parse("run", args, o)) return *st;
  auto rt = Compile(o);
  if (!rt.ok()) return Fail(rt.error().message());
  runtime::MemoryEngine engine;
  if (base::Status s = Seed(o, engine); !s.ok()) return Fail(s.error().message());
  auto req = Request(o);
  if (!req.ok()) return Fail(req.error().message());
  req->Logger = base::Logger(base::NewLineSink([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }));
  api::Context ctx;
  req->DependencyGetter = [&ctx, &engine](std::string_view fqn, std::string_view id,
                                          const base::Time&) -> base::Result<api::Value> {
    base::Result<api::GetResult> r = engine.Get(&ctx, fqn, id);
    if (!r.ok()) return r.error();
    return std::move(r->value);
  };
  auto resp = (*rt)->Exec(*std::move(req));
  if (!resp.ok()) return Fail(resp.error().message());
  // The response is written out before the engine sees any instruction, so
  // that a value JSON cannot hold is reported with nothing written.
  std::string out;
  if (base::Status s = runtime::AppendJson(out, **resp); !s.ok()) return Fail(s.error().message());
  if (base::Status s = runtime::ApplyInstructions(&ctx, (*resp)->Instructions, &engine); !s.ok()) {
    return Fail(s.error().message());
  }
  std::printf("%s\n", out.c_str());
  return 0;
}

int Deps(const std::vector<std::string>& args) {
  Options o;
  if (auto st = Parse("deps", args, o)) return *st;
  auto rt = Compile(o);
  if (!rt.ok()) return Fail(rt.error().message());
  auto deps = (*rt)->DiscoverDependencies();
  if (!deps.ok()) return Fail(deps.error().message());
  std::sort(deps->begin(), deps->end());
  for (const std::string& d : *deps) std::printf("%s\n", d.c_str());
  return 0;
}

int Check(const std::vector<std::string>& args) {
  Options o;
  if (auto st = Parse("check", args, o)) return *st;
  auto rt = Compile(o);
  if (!rt.ok()) return Fail(rt.error().message());
  return 0;
}

int Bench(const std::vector<std::string>& args) {
  Options o;
  if (auto st = Parse("bench", args, o)) return *st;
  if (!o.has_payload) return Fail("fenra bench: --payload-file is required");
  auto rt = Compile(o);
  if (!rt.ok()) return Fail(rt.error().message());
  runtime::MemoryEngine engine;
  if (base::Status s = Seed(o, engine); !s.ok()) return Fail(s.error().message());
  base::Time now = base::Time::Now();
  runtime::DependencyGetter getter = [&engine](std::string_view fqn, std::string_view id,
                                               const base::Time&) -> base::Result<api::Value> {
    base::Result<api::GetResult> r = engine.Get(nullptr, fqn, id);
    if (!r.ok()) return r.error();
    return std::move(r->value);
  };
  // One request's whole path: decode the payload, build the request, execute,
  // write the response as JSON.
  size_t bytes = 0;
  auto once = [&]() -> base::Status {
    base::Result<api::Any> payload = api::FromJson(o.payload);
    if (!payload.ok()) return base::Error("failed to unmarshal payload: " + payload.error().message());
    runtime::ExecRequest req;
    req.Payload = *std::move(payload);
    req.EntityID = o.entity_id;
    req.Timestamp = now;
    req.DependencyGetter = getter;
    auto resp = (*rt)->Exec(std::move(req));
    if (!resp.ok()) return resp.error();
    std::string out;
    if (base::Status s = runtime::AppendJson(out, **resp); !s.ok()) return s;
    bytes += out.size();
    return {};
  };
  if (base::Status s = once(); !s.ok()) return Fail(s.error().message());
  auto start = std::chrono::steady_clock::now();
  for (long long i = 0; i < o.n; ++i) {
    if (base::Status s = once(); !s.ok()) return Fail(s.error().message());
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  std::printf("requests: %lld\n", o.n);
  std::printf("total: %.3f s\n", ns / 1e9);
  std::printf("response bytes: %zu\n", bytes / static_cast<size_t>(o.n + 1));
  std::printf("ns/request: %lld\n", static_cast<long long>(ns / static_cast<double>(o.n)));
  return 0;
}

}  // namespace fenra::cli
