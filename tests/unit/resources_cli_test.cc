// `fenra crds` and `fenra connector resolve` run as the real binary in a
// process of its own, the latter against a TLS server on loopback that
// answers like an API server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "resources/internal/base64.h"
#include "tls_test_server.h"

// Runs the built binary as a child process and checks its exit status, both output streams, the
// files it writes and the requests it sends. The fixture gives a test a scratch directory and a
// filtered environment, and Fenra hands both the arguments and that environment to RunCli, which
// returns an Outcome. In the resolve test Cluster plays the API server, and the server's growing
// request log shows which credentials a run used. The manifest test needs no server: it compares
// the command's output with the files in the source tree.
extern char** environ;

namespace fenra::resources {
namespace {

using namespace testserver;

// A run that could not be started keeps status -1 and empty streams, so it cannot pass for one of
// the statuses 0, 1 or 2 that the tests expect.
struct Outcome {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs the fenra binary with `args` and `env` as its whole environment,
// collecting both output streams until it exits.
Outcome RunCli(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Outcome run;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 puts on
  // descriptors 1 and 2 do not inherit the flag, so the child's output still reaches the pipes.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> argv_s = {FENRA_CLI_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // posix_spawn wants arrays of mutable char pointers that end in a null pointer. The pointers
  // refer into argv_s and env_s, so both vectors must be complete before their addresses are taken
  // and must live until the spawn returns.
  std::vector<char*> argv, envp;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, FENRA_CLI_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its own write ends. While it held them the pipes would still have a
  // writer, read would never report the end of the stream, and the loop below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawn returns the error number instead of setting errno, so the message is built from
  // rc.
  if (rc != 0) {
    ADD_FAILURE() << "cannot run " << FENRA_CLI_PATH << ": " << strerror(rc);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return run;
  }
  // Both pipes are watched together. Draining stdout to its end first could deadlock with a child
  // that is blocked on a full stderr pipe.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    // There is no timeout, and a failed poll, for example one interrupted by a signal, is simply
    // tried again.
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; i++) {
      // A hang-up also sets revents without POLLIN being set, so the test is for any event. The
      // read then returns what is left in the pipe and, after that, 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // The end of the stream, or an error other than an interrupted read, finishes this pipe.
        // poll skips entries with a negative descriptor, so the slot can stay in the array while
        // the other stream is still read.
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  int wstatus = 0;
  // The child is reaped only after both streams have ended, so it cannot be stuck on a full pipe
  // while the parent waits here. A wait interrupted by a signal is repeated.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

// Reads in binary mode so that comparisons see the exact bytes. A file that cannot be opened gives
// an empty string, not an error.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time, in one process or
    // several, out of each other's files.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("fenra_cli_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The caller's environment without anything that names a kubeconfig:
    // the command reads only what the test gives it.
    for (char** e = environ; *e != nullptr; e++) {
      std::string var = *e;
      // The equals sign is part of the prefix, so only these two variables are dropped and not
      // others whose names merely begin the same way.
      if (var.starts_with("KUBECONFIG=") || var.starts_with("HOME=")) continue;
      env_.push_back(var);
    }
    // HOME is set again, to the scratch directory, so a lookup below the home directory stays
    // among the test's own files.
    env_.push_back("HOME=" + dir_.string());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  Outcome Fenra(const std::vector<std::string>& args) { return RunCli(args, env_); }

  std::filesystem::path dir_;
  std::vector<std::string> env_;
};

// The secret's values, and the tokens the server accepts; none may show
// unless asked for.
constexpr const char* kPassword = "pa55-w0rd";
constexpr const char* kUser = "svc-kafka";
// The three tokens share the prefix "tok-", which the loop over the secrets uses to tell them from
// the values of the secret. Cluster accepts the first two and answers 401 to the third.
constexpr const char* kGoodToken = "tok-good-81f2";
constexpr const char* kFileToken = "tok-file-77c0";
constexpr const char* kStaleToken = "tok-stale-0d3e";

Response Json(int status, std::string body) { return Response{status, std::move(body)}; }

// The text goes into a JSON string as it is, so a caller must already have escaped any quotes in
// it.
Response NotFound(const std::string& what) {
  return Json(404, R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":")" + what +
                       R"( not found","reason":"NotFound","code":404})");
}

// Namespace data holds the connector kafka, whose entries are a plain value
// that needs escaping and two keys of the secret db, and the connector broken,
// which names a key db does not have.
Response Cluster(const Request& r) {
  // A request without the header is treated like one with a wrong token and gets the 401 below.
  std::string auth = r.headers.count("authorization") ? r.headers.at("authorization") : "";
  if (auth != std::string("Bearer ") + kGoodToken && auth != std::string("Bearer ") + kFileToken) {
    return Json(401, R"({"kind":"Status","apiVersion":"v1","status":"Failure",)"
                     R"("message":"Unauthorized","reason":"Unauthorized","code":401})");
  }
  const std::string dcs = "/apis/fenra.dev/v1alpha1/namespaces/data/dataconnectors/";
  // The entries arrive as comma-separated JSON objects and are placed between the brackets of the
  // config array, so the caller must not add a trailing comma.
  auto connector = [](const std::string& name, const std::string& config) {
    return Json(200, R"({"apiVersion":"fenra.dev/v1alpha1","kind":"DataConnector",)"
                     R"("metadata":{"name":")" + name + R"(","namespace":"data"},)"
                     R"("spec":{"kind":"kafka","config":[)" + config + "]}}");
  };
  if (r.target == dcs + "kafka") {
    return connector("kafka",
                     R"({"name":"brokers","value":"b1:9092,b2:9092"},)"
                     R"({"name":"note","value":"say \"hi\"\n"},)"
                     R"({"name":"password","secretKeyRef":{"name":"db","key":"password"}},)"
                     R"({"name":"user","secretKeyRef":{"name":"db","key":"user"}})");
  }
  if (r.target == dcs + "broken") {
    return connector("broken",
                     R"({"name":"password","secretKeyRef":{"name":"db","key":"pw"}})");
  }
  if (r.target == "/api/v1/namespaces/data/secrets/db") {
    // As in the real API, the values under data are Base64. This is also the form in which the
    // command prints them when asked to show secrets.
    return Json(200, R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"db",)"
                     R"("namespace":"data"},"type":"Opaque","data":{"password":")" +
                         internal::EncodeBase64(kPassword) + R"(","user":")" +
                         internal::EncodeBase64(kUser) + R"("}})");
  }
  // Any other target ends here, whatever its kind, and is reported by its last path segment. For a
  // target ending in /missing the decoded message reads: dataconnectors.fenra.dev "missing" not
  // found.
  std::string name = r.target.substr(r.target.rfind('/') + 1);
  return NotFound("dataconnectors.fenra.dev \\\"" + name + "\\\"");
}

TEST_F(CliTest, ConnectorResolvePrintsTheConfigurationAndKeepsSecretsBack) {
  Identity id;
  // The server must exist before the kubeconfigs are written, because its URL goes into them. Its
  // certificate is self-signed, so the same PEM text serves as the CA file and as the inline CA.
  TlsServer server(id, Cluster);
  id.WritePem((dir_ / "ca.crt").string());
  // The file ends in a newline, while the expected Authorization value has none, so the cases that
  // use this token also check that the newline is removed.
  Write("token", std::string(kFileToken) + "\n");
  // The current context names the CA inline and a token; the others a CA
  // file and a token file, a token the server refuses, and a missing user.
  std::string kubeconfig = Write("config", R"(apiVersion: v1
kind: Config
current-context: main
clusters:
- name: inline-ca
  cluster:
    server: )" + server.url() + R"(
    certificate-authority-data: )" + internal::EncodeBase64(id.CertPem()) + R"(
- name: file-ca
  cluster:
    server: )" + server.url() + R"(
    certificate-authority: ca.crt
users:
- name: good
  user:
    token: )" + kGoodToken + R"(
- name: from-file
  user:
    tokenFile: token
- name: stale
  user:
    token: )" + kStaleToken + R"(
contexts:
- name: main
  context: {cluster: inline-ca, user: good}
- name: files
  context: {cluster: file-ca, user: from-file}
- name: stale
  context: {cluster: inline-ca, user: stale}
- name: no-user
  context: {cluster: file-ca, user: nobody}
)");
  // A kubeconfig that is not YAML but carries a token, and one whose only
  // context points at a cluster it does not define.
  std::string garbled = Write("garbled", std::string("users: [{name: u, user: {token: ") +
                                             kGoodToken + "}]\ncontexts: {{{\n");
  std::string dangling = Write("dangling", R"(apiVersion: v1
kind: Config
current-context: c
users:
- name: u
  user: {token: )" + std::string(kGoodToken) + R"(}
contexts:
- name: c
  context: {cluster: gone, user: u}
)");

  // Builds the whole of stdout, so the order of the keys, the indentation and the final newline
  // all count. The note holds quotes and a newline once decoded, and they must come out escaped
  // again.
  auto printed = [](const std::string& password, const std::string& user) {
    return "{\n"
           "  \"_fqn\": \"kafka.data\",\n"
           "  \"brokers\": \"b1:9092,b2:9092\",\n"
           "  \"note\": \"say \\\"hi\\\"\\n\",\n"
           "  \"password\": \"" + password + "\",\n"
           "  \"user\": \"" + user + "\"\n"
           "}\n";
  };
  const std::string redacted = printed("REDACTED", "REDACTED");
  // Shown values are the Base64 text and not the plain password and user.
  const std::string shown =
      printed(internal::EncodeBase64(kPassword), internal::EncodeBase64(kUser));
  const std::string good = std::string("Bearer ") + kGoodToken;
  const std::string file = std::string("Bearer ") + kFileToken;
  const std::string stale = std::string("Bearer ") + kStaleToken;

  struct Case {
    const char* name;
    std::vector<std::string> args;  // after `fenra connector resolve`
    int status;
    std::string out;      // all of stdout
    std::string err_has;  // a part of stderr; empty: stderr is empty
    std::string auth;     // sent with every request; empty: no request is made
    bool secrets_shown = false;
  };
  // Status 2 goes with a malformed command line and a usage text, status 1 with a well-formed
  // command that fails. The target data/a/b belongs to the second group: the error names a/b, so
  // the target is divided at its first slash and the rest is refused as a name.
  std::vector<Case> cases = {
      {"current context", {"data/kafka", "--kubeconfig", kubeconfig}, 0, redacted, "", good},
      {"shown on request",
       {"--show-secrets", "data/kafka", "--kubeconfig", kubeconfig},
       0, shown, "", good, true},
      {"another context",
       {"data/kafka", "--kubeconfig", kubeconfig, "--context", "files"}, 0, redacted, "", file},
      {"another context, shown",
       {"data/kafka", "--context", "files", "--kubeconfig", kubeconfig, "--show-secrets"},
       0, shown, "", file, true},
      {"a refused token",
       {"data/kafka", "--kubeconfig", kubeconfig, "--context", "stale"},
       1, "", "cannot read the data connector data/kafka", stale},
      {"an unknown context",
       {"data/kafka", "--kubeconfig", kubeconfig, "--context", "nowhere"}, 1, "", "nowhere", ""},
      {"a context without its user",
       {"data/kafka", "--kubeconfig", kubeconfig, "--context", "no-user"}, 1, "", "nobody", ""},
      {"a missing connector",
       {"data/missing", "--kubeconfig", kubeconfig},
       1, "", R"(cannot read the data connector data/missing: dataconnectors.fenra.dev "missing" not found)",
       good},
      {"a missing secret key",
       {"data/broken", "--kubeconfig", kubeconfig}, 1, "", "secret db does not have key pw", good},
      {"a missing kubeconfig",
       {"data/kafka", "--kubeconfig", (dir_ / "none").string()}, 1, "", "none", ""},
      {"a kubeconfig that is not YAML", {"data/kafka", "--kubeconfig", garbled}, 1, "", "garbled",
       ""},
      {"a context naming an undefined cluster",
       {"data/kafka", "--kubeconfig", dangling}, 1, "", "gone", ""},
      {"no namespace", {"kafka", "--kubeconfig", kubeconfig}, 2, "", "usage: fenra connector", ""},
      {"an empty namespace", {"/kafka", "--kubeconfig", kubeconfig}, 2, "", "usage:", ""},
      {"an empty name", {"data/", "--kubeconfig", kubeconfig}, 2, "", "usage:", ""},
      {"a name with a slash",
       {"data/a/b", "--kubeconfig", kubeconfig}, 1, "", R"(invalid object name "a/b")", ""},
      {"no target", {"--kubeconfig", kubeconfig}, 2, "", "usage:", ""},
      {"two targets", {"data/kafka", "data/other", "--kubeconfig", kubeconfig}, 2, "", "usage:", ""},
      {"a flag without its value", {"data/kafka", "--kubeconfig"}, 2, "", "usage:", ""},
      {"an unknown flag", {"data/kafka", "--kubeconfig", kubeconfig, "--verbose"}, 2, "", "usage:",
       ""},
  };
  // Both the plain and the encoded forms are listed, since either one in the output would give the
  // value away.
  const std::vector<std::string> secrets = {kPassword,
                                            kUser,
                                            internal::EncodeBase64(kPassword),
                                            internal::EncodeBase64(kUser),
                                            kGoodToken,
                                            kFileToken,
                                            kStaleToken};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves all the cases and its log keeps growing, so the requests of this run are
    // those from index before onwards.
    size_t before = server.requests().size();
    std::vector<std::string> args = {"connector", "resolve"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome run = Fenra(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    if (c.err_has.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
      EXPECT_TRUE(run.err.ends_with("\n"));
    }
    for (const std::string& s : secrets) {
      // With --show-secrets the values of the secret may appear and are skipped, but anything
      // beginning with "tok-" is still looked for, so the tokens stay hidden in every case.
      if (c.secrets_shown && s.find("tok-") != 0) continue;
      EXPECT_EQ(run.out.find(s), std::string::npos) << s << " in stdout:\n" << run.out;
      EXPECT_EQ(run.err.find(s), std::string::npos) << s << " in stderr:\n" << run.err;
    }
    std::vector<Request> requests = server.requests();
    if (c.auth.empty()) {
      EXPECT_EQ(requests.size(), before);
    } else {
      // Without this check a run that sent nothing would pass, because the loop below would have
      // no requests to look at.
      ASSERT_GT(requests.size(), before);
      for (size_t i = before; i < requests.size(); i++) {
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].headers["authorization"], c.auth) << requests[i].target;
      }
    }
  }
}

TEST_F(CliTest, CrdsMatchTheCheckedInManifests) {
  const std::filesystem::path checked_in = std::filesystem::path(FENRA_SOURCE_DIR) / "deploy/crds";
  std::vector<std::string> want;
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  for (const auto& e : std::filesystem::directory_iterator(checked_in)) {
    want.push_back(e.path().filename().string());
  }
  std::sort(want.begin(), want.end());
  // The exact count guards against an empty or partial directory, for which the comparisons below
  // could pass with little to compare. It has to change when a manifest is added or removed.
  ASSERT_EQ(want.size(), 3u);

  // To stdout: the same documents, each after a "---" line.
  Outcome run = Fenra({"crds"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> docs;
  // Splits stdout at its separator lines. For "---\na: 1\n---\nb: 2\n" the first document starts
  // at 4, the newline before the next separator is at 8, so end becomes 9 and the document is "a:
  // 1\n". The next round starts at 9, exactly on "---". The last document runs to the end of the
  // output.
  for (size_t pos = 0; pos < run.out.size();) {
    ASSERT_EQ(run.out.compare(pos, 4, "---\n"), 0) << "at " << pos;
    pos += 4;
    size_t end = run.out.find("\n---\n", pos);
    end = end == std::string::npos ? run.out.size() : end + 1;
    docs.push_back(run.out.substr(pos, end - pos));
    pos = end;
  }
  std::vector<std::string> files;
  for (const std::string& name : want) files.push_back(ReadFile(checked_in / name));
  // Sorting both sides by content leaves the order in which the command prints the documents open.
  std::sort(docs.begin(), docs.end());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(docs, files);

  // To a directory: a file of the same name and text for each.
  const std::filesystem::path out = dir_ / "crds";
  // The directory is made beforehand because the command does not create it: the first failure
  // case below expects an error for one that does not exist.
  std::filesystem::create_directories(out);
  run = Fenra({"crds", "--out", out.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  std::vector<std::string> written;
  for (const auto& e : std::filesystem::directory_iterator(out)) {
    written.push_back(e.path().filename().string());
  }
  std::sort(written.begin(), written.end());
  // Comparing the full lists of names also catches an extra file, which the loop below would not
  // notice.
  EXPECT_EQ(written, want);
  for (const std::string& name : want) {
    EXPECT_EQ(ReadFile(out / name), ReadFile(checked_in / name)) << name;
  }

  // Failures.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err_has;
  };
  // The first message ends in a slash after the directory, so it must name a path inside it and
  // not just the directory. The other two are mistakes in the command line and give status 2.
  std::vector<Case> cases = {
      {"a directory that does not exist", {"crds", "--out", (dir_ / "none").string()}, 1,
       "cannot write " + (dir_ / "none").string() + "/"},
      {"--out without a directory", {"crds", "--out"}, 2, "usage: fenra crds"},
      {"an unknown argument", {"crds", "all"}, 2, "usage: fenra crds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Fenra(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace fenra::resources
