// Client options from a kubeconfig, and the credential plugins a kubeconfig
// can name.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "base/duration.h"
#include "resources/client.h"
#include "resources/internal/base64.h"
#include "resources/internal/credential.h"
#include "resources/internal/json.h"

// Builds client options from one or more kubeconfig files and runs the credential plugins that
// such a file can name. LoadKubeconfig picks the paths, parses each file and passes them in order
// to FromFiles, which follows the context to its cluster and user and copies their settings into
// ClientOptions. Order matters, since the first file to name an entry wins, and each entry keeps
// its file's directory so that relative paths resolve there. A plugin is only recorded in the
// options here; RunExecPlugin starts one separately, reads its standard output under a deadline
// and a size limit, and turns the JSON into an ExecCredential.
extern char** environ;

namespace fenra::resources {

namespace internal {

namespace {

// Plugin output beyond this is refused: a credential is a few kilobytes.
constexpr size_t kMaxPluginOutput = 1 << 20;

// Relies on keys and items being parallel arrays. The first of duplicate keys wins, and a value
// that is not an object gives null just as a missing key does. The pointer leads into obj, so it
// is good only while obj lives unchanged.
const JsonValue* Member(const JsonValue& obj, std::string_view key) {
  if (obj.type != JsonValue::Type::kObject) return nullptr;
  for (size_t i = 0; i < obj.keys.size(); i++) {
    if (obj.keys[i] == key) return &obj.items[i];
  }
  return nullptr;
}

// Accepts null so that it can wrap Member directly. A missing field and one of the wrong type both
// become an empty string, so callers need to test only for empty.
std::string Text(const JsonValue* v) {
  return v != nullptr && v->type == JsonValue::Type::kString ? v->text : std::string();
}

}  // namespace

// Runs in three stages: spawn with stdout on a pipe, read until end of file, stop, deadline or
// size limit, then reap the child and check what it printed. The output is parsed only after an
// exit status of 0.
base::Result<ExecCredential> RunExecPlugin(const ExecConfig& config, std::stop_token stop,
                                           std::chrono::steady_clock::time_point deadline) {
  const char* cmd = config.command.c_str();
  std::string api_version =
      config.api_version.empty() ? "client.authentication.k8s.io/v1" : config.api_version;
  // The plugin learns what is asked of it from KUBERNETES_EXEC_INFO; it may
  // not prompt, since nobody could answer.
  std::string info = "KUBERNETES_EXEC_INFO={\"kind\":\"ExecCredential\",\"apiVersion\":\"" +
                     api_version + "\",\"spec\":{\"interactive\":false}}";
  // Owns the strings that envp points into. Pointers are taken only after the last push_back,
  // because growing the vector can move the strings and leave earlier pointers dangling.
  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view kv = *e;
    std::string_view name = kv.substr(0, kv.find('='));
    // An inherited variable is left out when the plugin's config sets the same name, so with
    // PATH=/x in config.env the inherited PATH=/bin is not passed on. An entry without '=' is
    // compared whole.
    bool replaced = name == "KUBERNETES_EXEC_INFO";
    for (const auto& [n, v] : config.env) replaced = replaced || name == n;
    if (!replaced) env_store.emplace_back(kv);
  }
  for (const auto& [n, v] : config.env) env_store.push_back(n + "=" + v);
  env_store.push_back(info);
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // By convention argv[0] is the command itself, so the configured arguments start at index 1.
  std::vector<std::string> arg_store{config.command};
  arg_store.insert(arg_store.end(), config.args.begin(), config.args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the plugin. The copy that dup2 makes on descriptor 1
  // does not carry the flag, so it stays open as the plugin's stdout.
  if (pipe2(out, O_CLOEXEC) != 0) return base::Error("cannot start the credential plugin");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A plugin that tries to read its input gets end of file at once instead of waiting on this
  // process's stdin.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cmd, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading: while it stays open, the pipe never reports
  // end of file and the loop below would run until the deadline.
  close(out[1]);
  // posix_spawnp returns the error number rather than setting errno, so rc is what strerror gets.
  // No child exists on this path, so there is nothing to reap.
  if (rc != 0) {
    close(out[0]);
    return base::Error(base::Format("cannot run the credential plugin %s: %s", cmd, strerror(rc)));
  }
  std::string output;
  bool too_large = false, timed_out = false;
  char buf[4096];
  while (true) {
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // Waits at most 100 ms at a time, so a silent plugin cannot hold off the stop and deadline
    // checks at the top of the loop.
    int n = poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 is end of file. It is also how a hang-up ends the loop, since poll returns a
    // positive count for that too.
    if (got <= 0) break;
    // Checked before appending, so output never grows past the limit: exactly 1048576 bytes are
    // accepted, one more is refused.
    if (output.size() + static_cast<size_t>(got) > kMaxPluginOutput) {
      too_large = true;
      break;
    }
    output.append(buf, static_cast<size_t>(got));
  }
  close(out[0]);
  // SIGKILL cannot be caught or ignored, so a plugin abandoned midway cannot stall the waitpid
  // below by handling the signal.
  if (timed_out || too_large) kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child on every path after a successful spawn, so that no zombie is left; a wait
  // interrupted by a signal is repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    // A stop request and a passed deadline both set timed_out, so the token is asked again to
    // choose the message.
    if (stop.stop_requested()) return base::Error("the read was cancelled");
    return base::Error(base::Format("the credential plugin %s did not finish in time", cmd));
  }
  if (too_large) {
    return base::Error(base::Format("the credential plugin %s printed more than %zu bytes", cmd,
                                    kMaxPluginOutput));
  }
  // A plugin ended by a signal has no exit code and is reported as status -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Error(base::Format("the credential plugin %s failed with status %d", cmd,
                                    WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  // The output holds the credential, so no part of it goes into an error.
  base::Result<JsonValue> doc = ParseJson(output);
  if (!doc.ok() || doc->type != JsonValue::Type::kObject) {
    return base::Error(base::Format("the credential plugin %s did not print JSON", cmd));
  }
  if (Text(Member(*doc, "kind")) != "ExecCredential") {
    return base::Error(
        base::Format("the credential plugin %s did not print an ExecCredential", cmd));
  }
  // Compared with the version sent in KUBERNETES_EXEC_INFO, which is the default when the config
  // names none.
  if (Text(Member(*doc, "apiVersion")) != api_version) {
    return base::Error(base::Format("the credential plugin %s answered with another apiVersion "
                                    "than %s",
                                    cmd, api_version.c_str()));
  }
  const JsonValue* st = Member(*doc, "status");
  ExecCredential c;
  // A missing status is not an error by itself: the fields stay empty and the check before the
  // return refuses the credential.
  if (st != nullptr) {
    c.token = Text(Member(*st, "token"));
    // Taken as printed, with no Base64 step, unlike the client-certificate-data and
    // client-key-data fields of a kubeconfig.
    c.cert_data = Text(Member(*st, "clientCertificateData"));
    c.key_data = Text(Member(*st, "clientKeyData"));
    std::string expiry = Text(Member(*st, "expirationTimestamp"));
    if (!expiry.empty()) {
      base::Result<Time> t = ParseRFC3339(expiry);
      if (!t.ok()) {
        return base::Error(base::Format(
            "the credential plugin %s gave an expirationTimestamp that is not RFC 3339", cmd));
      }
      // Expiries beyond what the clock can count are clamped to its ends.
      using SysClock = std::chrono::system_clock;
      // Converting seconds to the clock's own unit multiplies them and could overflow. With a
      // 64-bit nanosecond clock this limit is 9223372035, so an expiry in the year 9999, about
      // 253402300799 seconds, becomes time_point::max(). The 1 taken off allows for the fraction
      // lost in rounding to seconds.
      const int64_t max_seconds =
          std::chrono::duration_cast<std::chrono::seconds>(SysClock::time_point::max() -
                                                           SysClock::time_point())
              .count() -
          1;
      int64_t secs = t->UnixSeconds();
      c.expiry = secs >= max_seconds    ? SysClock::time_point::max()
                 : secs <= -max_seconds ? SysClock::time_point::min()
                                        : SysClock::time_point(std::chrono::seconds(secs));
    }
  }
  // A token is enough alone, but a certificate counts only together with its key.
  if (c.token.empty() && (c.cert_data.empty() || c.key_data.empty())) {
    return base::Error(base::Format(
        "the credential plugin %s gave neither a token nor a client certificate and key", cmd));
  }
  return c;
}

}  // namespace internal

namespace {

namespace fs = std::filesystem;

// One kubeconfig file as read, with the directory its relative paths start from.
struct ConfigFile {
  YAML::Node root;
  fs::path dir;
};

// The named entries of a list such as "clusters", from the first file naming each.
struct Named {
  // The mapping under the entry's inner key, such as "cluster", not the list entry that holds the
  // name.
  YAML::Node node;
  fs::path dir;
};

// Expects n to be a mapping, which callers check first. Indexing through the const reference does
// not add the key, and a missing, null or nested value gives an empty string.
std::string Scalar(const YAML::Node& n, const char* key) {
  YAML::Node v = n[key];
  return v && v.IsScalar() ? v.Scalar() : std::string();
}

// Empty stays empty, so an unset path does not turn into the directory itself. With dir
// /home/u/.kube, "certs/ca.pem" becomes /home/u/.kube/certs/ca.pem.
std::string Resolve(const fs::path& dir, const std::string& p) {
  if (p.empty() || fs::path(p).is_absolute()) return p;
  return (dir / p).string();
}

base::Result<std::string> DecodeData(const std::string& text, const char* what) {
  base::Result<std::string> d = internal::DecodeBase64(text);
  // The value is a credential or a certificate: only its field is named.
  if (!d.ok()) return base::Error(base::Format("%s is not valid Base64", what));
  return d;
}

// Indexes one list across the files by name. Entries with no name or no inner mapping are skipped,
// so a later lookup reports them as not found.
std::map<std::string, Named> Collect(const std::vector<ConfigFile>& files, const char* list,
                                     const char* inner) {
  std::map<std::string, Named> out;
  for (const ConfigFile& f : files) {
    YAML::Node entries = f.root[list];
    if (!entries || !entries.IsSequence()) continue;
    for (const YAML::Node& e : entries) {
      if (!e.IsMap()) continue;
      std::string name = Scalar(e, "name");
      YAML::Node body = e[inner];
      if (name.empty() || !body || !body.IsMap()) continue;
      out.emplace(name, Named{body, f.dir});  // the first file naming it wins
    }
  }
  return out;
}

// Context, cluster and user are looked up across all the files separately, so one context may join
// a cluster from one file with a user from another. Without a chosen name, the first file with a
// non-empty current-context decides.
base::Result<ClientOptions> FromFiles(const std::vector<ConfigFile>& files,
                                      const std::string& chosen, std::string* ns) {
  std::string name = chosen;
  for (const ConfigFile& f : files) {
    if (!name.empty()) break;
    name = Scalar(f.root, "current-context");
  }
  if (name.empty()) return base::Error("the kubeconfig has no current context; choose one");
  auto contexts = Collect(files, "contexts", "context");
  auto it = contexts.find(name);
  if (it == contexts.end()) {
    return base::Error(base::Format("the kubeconfig has no context %s",
                                    base::QuoteForError(name).c_str()));
  }
  const YAML::Node& ctx = it->second.node;
  std::string cluster_name = Scalar(ctx, "cluster"), user_name = Scalar(ctx, "user");
  // Written as soon as the context is found, so the caller's string may change even if a later
  // step fails. It becomes empty when the context sets no namespace.
  if (ns != nullptr) *ns = Scalar(ctx, "namespace");
  auto clusters = Collect(files, "clusters", "cluster");
  auto cl = clusters.find(cluster_name);
  if (cl == clusters.end()) {
    return base::Error(base::Format("the kubeconfig has no cluster %s for context %s",
                                    base::QuoteForError(cluster_name).c_str(),
                                    base::QuoteForError(name).c_str()));
  }
  ClientOptions o;
  const YAML::Node& c = cl->second.node;
  o.server = Scalar(c, "server");
  if (o.server.empty()) return base::Error("the kubeconfig's cluster has no server");
  std::string skip = Scalar(c, "insecure-skip-tls-verify");
  if (skip == "true" || skip == "True" || skip == "TRUE") {
    return base::Error(
        "the kubeconfig's cluster asks to skip TLS verification, which this client never does");
  }
  o.ca_file = Resolve(cl->second.dir, Scalar(c, "certificate-authority"));
  if (std::string data = Scalar(c, "certificate-authority-data"); !data.empty()) {
    base::Result<std::string> pem = DecodeData(data, "certificate-authority-data");
    if (!pem.ok()) return pem.error();
    o.ca_data = std::move(*pem);
  }
  // A context without a user is valid and gives options with no credentials, while a user that is
  // named but not found is an error.
  if (user_name.empty()) return o;
  auto users = Collect(files, "users", "user");
  auto us = users.find(user_name);
  if (us == users.end()) {
    return base::Error(base::Format("the kubeconfig has no user %s for context %s",
                                    base::QuoteForError(user_name).c_str(),
                                    base::QuoteForError(name).c_str()));
  }
  const YAML::Node& u = us->second.node;
  const fs::path& dir = us->second.dir;
  // Presence alone counts, so even a password key with no value is refused rather than passed over
  // in silence.
  if (u["auth-provider"] || u["username"] || u["password"]) {
    return base::Error(
        "the kubeconfig's user authenticates with an auth provider or a password, which this "
        "client does not support; use a token, a client certificate or an exec plugin");
  }
  o.token = Scalar(u, "token");
  o.token_file = Resolve(dir, Scalar(u, "tokenFile"));
  o.cert_file = Resolve(dir, Scalar(u, "client-certificate"));
  o.key_file = Resolve(dir, Scalar(u, "client-key"));
  // Pairs each key with the option it fills, so both go through the same decoding and an error
  // names the right key.
  for (auto [key, field] : {std::pair{"client-certificate-data", &o.cert_data},
                            std::pair{"client-key-data", &o.key_data}}) {
    if (std::string data = Scalar(u, key); !data.empty()) {
      base::Result<std::string> pem = DecodeData(data, key);
      if (!pem.ok()) return pem.error();
      *field = std::move(*pem);
    }
  }
  if (YAML::Node e = u["exec"]; e && e.IsMap()) {
    ExecConfig x;
    x.command = Scalar(e, "command");
    if (x.command.empty()) return base::Error("the kubeconfig's exec plugin has no command");
    // A relative path with a directory in it starts from the kubeconfig's directory.
    if (x.command.find('/') != std::string::npos) x.command = Resolve(dir, x.command);
    x.api_version = Scalar(e, "apiVersion");
    if (YAML::Node args = e["args"]; args && args.IsSequence()) {
      // An argument that is not a scalar becomes an empty string instead of being dropped, so the
      // ones after it keep their positions.
      for (const YAML::Node& a : args) x.args.push_back(a.IsScalar() ? a.Scalar() : "");
    }
    if (YAML::Node env = e["env"]; env && env.IsSequence()) {
      for (const YAML::Node& v : env) {
        if (v.IsMap()) x.env.emplace_back(Scalar(v, "name"), Scalar(v, "value"));
      }
    }
    o.exec = std::move(x);
  }
  return o;
}

}  // namespace

// The first source that is set wins: the given path, then the KUBECONFIG list, then .kube/config
// under HOME. The sources are not merged with each other; only the files within KUBECONFIG are.
base::Result<ClientOptions> LoadKubeconfig(const std::string& path, const std::string& context,
                                           std::string* ns) {
  std::vector<std::string> paths;
  bool must_exist = true;
  if (!path.empty()) {
    paths.push_back(path);
  } else if (const char* env = std::getenv("KUBECONFIG"); env != nullptr && *env != '\0') {
    std::string_view list = env;
    while (!list.empty()) {
      size_t colon = list.find(':');
      std::string_view p = list.substr(0, colon);
      // Empty parts are dropped, so "/a::/b" gives /a and /b, and a trailing colon adds nothing.
      if (!p.empty()) paths.emplace_back(p);
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    must_exist = false;  // kubectl skips the listed files that do not exist
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    paths.push_back(std::string(home) + "/.kube/config");
  }
  std::vector<ConfigFile> files;
  for (const std::string& p : paths) {
    std::error_code ec;
    // Only the KUBECONFIG list gets this leniency. A listed file that is found but cannot be read
    // or parsed still fails the whole load.
    if (!must_exist && !fs::exists(p, ec)) continue;
    base::Result<std::string> text = internal::ReadFile(p, "kubeconfig");
    if (!text.ok()) return text.error();
    ConfigFile f;
    try {
      f.root = YAML::Load(*text);
    } catch (const YAML::Exception& e) {
      // The parser's message names the problem and its place, not the text.
      return base::Error(base::Format("cannot read the kubeconfig %s: line %d, column %d: %s",
                                      p.c_str(), e.mark.line + 1, e.mark.column + 1,
                                      e.msg.c_str()));
    }
    // An empty file parses as null and is refused here; the lookups by key in FromFiles need a
    // mapping at the root.
    if (!f.root.IsMap()) {
      return base::Error(base::Format("the kubeconfig %s is not a YAML mapping", p.c_str()));
    }
    // Made absolute first, because a bare "config" has an empty parent path, and so that resolved
    // paths do not depend on a later change of working directory.
    f.dir = fs::absolute(fs::path(p), ec).parent_path();
    files.push_back(std::move(f));
  }
  if (files.empty()) return base::Error("no kubeconfig found: set KUBECONFIG or --kubeconfig");
  // yaml-cpp can also throw while nodes are being accessed, after parsing has succeeded, so the
  // walk needs its own handler to turn that into an error result.
  try {
    return FromFiles(files, context, ns);
  } catch (const YAML::Exception& e) {
    return base::Error(base::Format("cannot read the kubeconfig: %s", e.msg.c_str()));
  }
}

}  // namespace fenra::resources
