// fenra crds and fenra connector: installing the platform's kinds in a
// cluster and resolving a data connector's configuration from it.
#include "tools/fenra/resources.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "resources/client.h"
#include "resources/crd.h"
#include "resources/resources.h"

namespace fenra::cli {

namespace {

// Prints the message and gives exit status 1, so a caller can report and leave in one return
// statement. Status 1 means the work itself failed; a badly formed command line gives 2 through
// UsageError.
int Fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

int UsageError(const char* usage) {
  std::fprintf(stderr, "usage: %s\n", usage);
  return 2;
}

constexpr const char* kCrdsUsage = "fenra crds [--out DIR]";
constexpr const char* kResolveUsage =
    "fenra connector resolve NAMESPACE/NAME [--kubeconfig FILE] [--context NAME] [--show-secrets]";

// Shown instead of a secret's value.
constexpr const char* kRedacted = "REDACTED";

}  // namespace

int Crds(const std::vector<std::string>& args) {
  std::string out_dir;
  for (size_t i = 0; i < args.size(); i++) {
    // The flag counts only with a value after it, so a trailing --out falls through to the usage
    // error.
    if (args[i] == "--out" && i + 1 < args.size()) {
      out_dir = args[++i];
    } else {
      return UsageError(kCrdsUsage);
    }
  }
  if (out_dir.empty()) {
    std::fputs(resources::CRDManifestsYAML().c_str(), stdout);
    return 0;
  }
  for (const resources::CRDManifest& m : resources::CRDManifests()) {
    std::string path = out_dir + "/" + m.file_name;
    std::ofstream f(path, std::ios::binary);
    f << m.yaml;
    // DIR is not created here: a missing one makes the open fail, which shows up in this check.
    // The first failure ends the loop, and the files already written stay in place.
    if (!f.good()) return Fail("cannot write " + path);
  }
  return 0;
}

int Connector(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "resolve") return UsageError(kResolveUsage);
  std::string target, kubeconfig, context;
  bool show_secrets = false;
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--kubeconfig" && i + 1 < args.size()) {
      kubeconfig = args[++i];
    } else if (a == "--context" && i + 1 < args.size()) {
      context = args[++i];
    } else if (a == "--show-secrets") {
      show_secrets = true;
    } else if (target.empty() && !a.empty() && a[0] != '-') {
      // Only the first bare argument becomes the target. A second one, an unknown flag, or a flag
      // lacking its value ends in the usage error.
      target = a;
    } else {
      return UsageError(kResolveUsage);
    }
  }
  size_t slash = target.find('/');
  // Both halves must be non-empty: "prod/db" has its slash at 4 and splits into "prod" and "db",
  // while "/db" and "prod/" are refused. A missing target has no slash and is refused too.
  if (slash == std::string::npos || slash == 0 || slash + 1 == target.size()) {
    return UsageError(kResolveUsage);
  }
  resources::ObjectKey key{target.substr(0, slash), target.substr(slash + 1)};

  auto client = resources::ClusterClient::FromKubeconfig(kubeconfig, context);
  if (!client.ok()) return Fail(client.error().message());
  resources::DataConnector dc;
  base::Status st = (*client)->Get({}, key, dc);
  if (!st.ok()) {
    return Fail("cannot read the data connector " + target + ": " + st.error().message());
  }
  base::Result<resources::ParsedConfig> config = dc.ParseConfig({}, **client);
  if (!config.ok()) return Fail(config.error().message());

  // The keys whose values come from secrets, as ParseConfig resolves them.
  std::set<std::string> secret_keys;
  if (dc.Spec.Config) {
    for (const resources::ConfigVar& v : *dc.Spec.Config) {
      // A variable with a literal value is not counted as secret even if it also carries a secret
      // reference.
      if (!v.Name.empty() && v.Value.empty() && v.SecretKeyRef) secret_keys.insert(v.Name);
    }
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : *config) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    base::AppendJsonString(out, k);
    out += ": ";
    base::AppendJsonString(out, show_secrets || secret_keys.count(k) == 0 ? v : kRedacted);
  }
  // With no entries, first is still true and the output is "{}"; otherwise the closing brace goes
  // on its own line.
  out += first ? "}\n" : "\n}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace fenra::cli
