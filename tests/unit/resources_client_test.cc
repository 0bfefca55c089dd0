// The cluster client against a TLS server on loopback that the test runs
// itself, with a self-signed certificate made for the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "resources/client.h"
#include "resources/internal/base64.h"
#include "resources/resources.h"
#include "tls_test_server.h"

namespace fenra::resources {
namespace {

using namespace std::chrono_literals;
using namespace testserver;

// Exercises ClusterClient over real TLS connections, from construction through Get to the values
// that ParseConfig builds from the secrets it reads. A test starts a TlsServer with a handler that
// makes the answers, points ClientOptions at it, and then checks both the returned status and the
// server's record of requests and handshakes. The fixture's CA and token files are shared by the
// clients of one test, so rewriting a file affects clients that already exist. KubeconfigTest
// builds on the same fixture and gets its options from kubeconfig text, including credentials that
// a plugin prints.
constexpr const char* kSecretJson =
    R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"db","namespace":"data"},)"
    R"("data":{"password":"aGk="},"type":"Opaque"})";

class ClusterClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("fenra_client_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // InCluster is later given this directory in place of the service account's, and it finds the
    // CA and the token under these two file names.
    ca_ = (dir_ / "ca.crt").string();
    token_ = (dir_ / "token").string();
    id_.WritePem(ca_);
    // The newline is deliberate: the expected header is "Bearer tok-123", so the client has to
    // strip it.
    WriteFile(token_, "tok-123\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // The options carry the paths of the token and CA files, not their contents. A test may change
  // the copy it gets before it builds a client.
  ClientOptions Options(const TlsServer& server) {
    ClientOptions o;
    o.server = server.url();
    o.token_file = token_;
    o.ca_file = ca_;
    return o;
  }

  // Returns null when construction fails, after recording the failure. ASSERT macros cannot be
  // used in a function that returns a value, so each caller checks for null itself before it uses
  // the client.
  std::unique_ptr<ClusterClient> Client(ClientOptions o) {
    base::Result<std::unique_ptr<ClusterClient>> c = ClusterClient::New(std::move(o));
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(c.value()) : nullptr;
  }

  Identity id_;
  std::filesystem::path dir_;
  std::string ca_;
  std::string token_;
};

TEST_F(ClusterClientTest, ReadsASecretWithTheBearerToken) {
  TlsServer server(id_, [](const Request&) { return Response{200, kSecretJson}; });
  auto client = Client(Options(server));
  ASSERT_NE(client, nullptr);
  Secret secret;
  base::Status st = client->Get({}, ObjectKey{"data", "db"}, secret);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The server sends "aGk=", which is Base64 for "hi", so Get hands out decoded data.
  EXPECT_EQ(secret.Data.at("password"), "hi");
  EXPECT_EQ(secret.ObjectMeta.Namespace, "data");
  ASSERT_EQ(server.requests().size(), 1u);
  Request req = server.requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/v1/namespaces/data/secrets/db");
  EXPECT_EQ(req.headers["authorization"], "Bearer tok-123");
  EXPECT_EQ(req.headers["accept"], "application/json");

  // The same read through ParseConfig.
  DataConnector dc;
  dc.ObjectMeta.Name = "kafka";
  dc.ObjectMeta.Namespace = "data";
  ConfigVar pw;
  pw.Name = "pw";
  pw.SecretKeyRef = SecretKeySelector();
  pw.SecretKeyRef->Name = "db";
  pw.SecretKeyRef->Key = "password";
  // Two entries with different names refer to the same key, and both must appear in the result.
  dc.Spec.Config = std::vector<ConfigVar>{pw, pw};
  (*dc.Spec.Config)[1].Name = "pw2";
  base::Result<ParsedConfig> config = dc.ParseConfig({}, *client);
  ASSERT_TRUE(config.ok()) << config.error().message();
  // ParseConfig yields the Base64 form "aGk=" although Get stores "hi". The extra entry _fqn joins
  // the name and the namespace of the connector with a dot.
  EXPECT_EQ(*config, (ParsedConfig{{"_fqn", "kafka.data"}, {"pw", "aGk="}, {"pw2", "aGk="}}));
}

TEST_F(ClusterClientTest, ServerPathPrefixIsKept) {
  TlsServer server(id_, [](const Request&) { return Response{200, kSecretJson}; });
  ClientOptions o = Options(server);
  // The prefix ends in a slash and the API path begins with one. The target expected below has
  // just one slash where they meet.
  o.server += "/proxy/k8s/";
  o.token_file.clear();  // no token: no Authorization header
  auto client = Client(o);
  ASSERT_NE(client, nullptr);
  Secret secret;
  // Dashes and inner dots are valid in names, so this key must pass the check that refuses the
  // keys in the path test further down.
  ASSERT_TRUE(client->Get({}, ObjectKey{"ns-1", "a.b-c"}, secret).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/proxy/k8s/api/v1/namespaces/ns-1/secrets/a.b-c");
  EXPECT_EQ(server.requests()[0].headers.count("authorization"), 0u);
}

TEST_F(ClusterClientTest, ServerErrorsBecomeErrorValues) {
  struct Case {
    const char* name;
    Response response;
    std::string want;
    bool not_found;
  };
  // The first case takes its message from the Status object in the body, and the second has to
  // fall back to the HTTP status. The last two arrive with status 200 and still fail, because the
  // body cannot be read as a secret.
  std::vector<Case> cases = {
      {"not found with a Status object",
       {404, R"({"kind":"Status","status":"Failure","message":"secrets \"db\" not found",)"
             R"("reason":"NotFound","code":404})"},
       R"(secrets "db" not found)",
       true},
      {"forbidden without a body", {403, ""}, "the server answered HTTP status 403", false},
      {"an answer that is not a secret", {200, "[1,2]"}, "cannot read the server's answer", false},
      {"an answer that is not JSON", {200, "<html>"}, "cannot read the server's answer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the answers apart. The handler refers to c, which outlives
    // the server.
    TlsServer server(id_, [&](const Request&) { return c.response; });
    auto client = Client(Options(server));
    ASSERT_NE(client, nullptr);
    Secret secret;
    base::Status st = client->Get({}, ObjectKey{"data", "db"}, secret);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    EXPECT_EQ(IsNotFound(st.error()), c.not_found);
  }

  TlsServer server(id_, [](const Request&) {
    // This answer has only a message and a reason, without kind or code, and that must be enough
    // to recognise it as not found.
    return Response{404, R"({"message":"secrets \"db\" not found","reason":"NotFound"})"};
  });
  auto client = Client(Options(server));
  ASSERT_NE(client, nullptr);
  DataConnector dc;
  dc.ObjectMeta.Namespace = "data";
  ConfigVar v;
  v.Name = "pw";
  v.SecretKeyRef = SecretKeySelector();
  // The selector's Key stays unset, as the read fails before a key could be looked up.
  v.SecretKeyRef->Name = "db";
  dc.Spec.Config = std::vector<ConfigVar>{v};
  base::Result<ParsedConfig> r = dc.ParseConfig({}, *client);
  ASSERT_FALSE(r.ok());
  // ParseConfig puts its own text in front of the message, and the error must still count as not
  // found afterwards, so callers can tell a missing secret from other failures.
  EXPECT_EQ(r.error().message(), R"(failed to get secret db: secrets "db" not found)");
  EXPECT_TRUE(IsNotFound(r.error()));
}

TEST_F(ClusterClientTest, NamesThatCouldChangeThePathAreRefusedBeforeAnyRequest) {
  TlsServer server(id_, [](const Request&) { return Response{200, kSecretJson}; });
  auto client = Client(Options(server));
  ASSERT_NE(client, nullptr);
  // The keys cover path traversal, separators, percent escapes, query and fragment marks, upper
  // case, and empty parts. The last two are one character too long: a namespace is a DNS label of
  // at most 63 characters, and a secret's name a DNS subdomain of at most 253.
  std::vector<ObjectKey> keys = {
      {"..", "db"},
      {"a/b", "db"},
      {"Data", "db"},
      {"", "db"},
      {"data", ""},
      {"data", ".."},
      {"data", "a/../x"},
      {"data", "a b"},
      {"data", "x%2f"},
      {"data", "-a"},
      {"data", "a..b"},
      {"data", "db?x=1"},
      {"data", "db#frag"},
      {std::string(64, 'a'), "db"},
      {"data", std::string(254, 'a')},
  };
  for (const ObjectKey& k : keys) {
    SCOPED_TRACE(k.String());
    Secret secret;
    base::Status st = client->Get({}, k, secret);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("invalid"), std::string::npos);
  }
  // Checked once after the loop, this shows that none of the keys caused a request, not merely
  // that each read returned an error.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClusterClientTest, PeerIsAlwaysVerified) {
  TlsServer server(id_, [](const Request&) { return Response{200, kSecretJson}; });
  // A CA that did not sign the server's certificate.
  Identity other;
  std::string other_ca = (dir_ / "other.crt").string();
  other.WritePem(other_ca);
  ClientOptions o = Options(server);
  o.ca_file = other_ca;
  // Building the client succeeds with the wrong CA, since the peer is judged only when a
  // connection is made. The error therefore has to come from Get.
  auto client = Client(o);
  ASSERT_NE(client, nullptr);
  Secret secret;
  base::Status st = client->Get({}, ObjectKey{"data", "db"}, secret);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("cannot reach the API server"), std::string::npos)
      << st.error().message();

  // Without a CA file the system's authorities do not know the test CA either.
  o.ca_file.clear();
  client = Client(o);
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->Get({}, ObjectKey{"data", "db"}, secret).ok());
  // The handshakes failed before any HTTP was exchanged, so neither the request nor its token
  // reached the server.
  EXPECT_TRUE(server.requests().empty());

  // A certificate signed by the trusted CA but for another name fails too.
  Identity elsewhere("DNS:elsewhere.example");
  std::string elsewhere_ca = (dir_ / "elsewhere.crt").string();
  elsewhere.WritePem(elsewhere_ca);
  TlsServer wrong_name(elsewhere, [](const Request&) { return Response{200, kSecretJson}; });
  ClientOptions by_name = Options(wrong_name);
  // The client trusts this very certificate, which leaves the name as the only ground for refusing
  // the connection.
  by_name.ca_file = elsewhere_ca;
  client = Client(by_name);
  ASSERT_NE(client, nullptr);
  st = client->Get({}, ObjectKey{"data", "db"}, secret);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(wrong_name.requests().empty());
}

TEST_F(ClusterClientTest, OnlyHttpsServerUrlsAreAccepted) {
  // The list holds other schemes, a URL with user and password, a query, a fragment, a missing
  // host, plain text and an empty string. A server URL is a base to which API paths are added, so
  // a query or fragment has no place in it.
  for (const char* bad : {"http://127.0.0.1:1", "ftp://h/", "https://user:pw@h/", "https://h/?q=1",
                          "https://h/#f", "https:///path", "not a url", ""}) {
    SCOPED_TRACE(bad);
    ClientOptions o;
    o.server = bad;
    base::Result<std::unique_ptr<ClusterClient>> c = ClusterClient::New(o);
    ASSERT_FALSE(c.ok());
    // One of the URLs contains the password "pw", and the error must not repeat it.
    EXPECT_EQ(c.error().message().find("pw"), std::string::npos);
  }
  ClientOptions ok;
  // The scheme is compared without regard to case. Nothing listens for this client in the test, so
  // its construction cannot depend on reaching the host.
  ok.server = "HTTPS://kubernetes.default.svc:443";
  EXPECT_TRUE(ClusterClient::New(ok).ok());
}

TEST_F(ClusterClientTest, TokenFileProblemsStopTheRequestWithoutShowingTheToken) {
  TlsServer server(id_, [](const Request&) { return Response{200, kSecretJson}; });
  auto client = Client(Options(server));
  ASSERT_NE(client, nullptr);
  Secret secret;
  // A carriage return and newline inside the token would start a new header line, and a space
  // would split the header's value. An empty file and one with just a newline leave no token at
  // all, which must be an error and not a request without credentials.
  for (const char* token : {"tok-123\r\nX-Injected: 1", "tok 123", "", "\n"}) {
    SCOPED_TRACE(token);
    WriteFile(token_, token);
    base::Status st = client->Get({}, ObjectKey{"data", "db"}, secret);
    ASSERT_FALSE(st.ok());
    for (const char* secret_text : {"tok-123", "tok 123", "X-Injected"}) {
      EXPECT_EQ(st.error().message().find(secret_text), std::string::npos) << st.error().message();
    }
  }
  std::filesystem::remove(token_);
  EXPECT_FALSE(client->Get({}, ObjectKey{"data", "db"}, secret).ok());
  EXPECT_TRUE(server.requests().empty());

  // A rotated token is picked up by the next request.
  WriteFile(token_, "rotated\n");
  // The same client object succeeds now, so the token file is read again and not only once at
  // construction. Index 0 is right because none of the earlier attempts reached the server.
  ASSERT_TRUE(client->Get({}, ObjectKey{"data", "db"}, secret).ok());
  EXPECT_EQ(server.requests().at(0).headers["authorization"], "Bearer rotated");
}

TEST_F(ClusterClientTest, OtherKindsAndOversizedAnswersAreRefused) {
  // The body is 5000 spaces against a limit of 1000 bytes, so the size is what must be reported,
  // before anything is said about the JSON.
  TlsServer server(id_, [](const Request&) { return Response{200, std::string(5000, ' ')}; });
  ClientOptions o = Options(server);
  o.max_response_bytes = 1000;
  auto client = Client(o);
  ASSERT_NE(client, nullptr);
  // The client does not read this kind of object, so the call has to fail whatever the server
  // would answer.
  Feature feature;
  EXPECT_FALSE(client->Get({}, ObjectKey{"data", "db"}, feature).ok());
  Secret secret;
  base::Status st = client->Get({}, ObjectKey{"data", "db"}, secret);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("larger than 1000 bytes"), std::string::npos);
}

TEST_F(ClusterClientTest, StopEndsAReadInFlight) {
  TlsServer server(id_, [](const Request&) {
    Response r;
    r.hang = true;
    return r;
  });
  auto client = Client(Options(server));
  ASSERT_NE(client, nullptr);
  std::stop_source stop;
  // The future is taken before the read starts, so the canceller can wait until the request has
  // reached the server. Stopping earlier would test a read that never got under way.
  std::future<void> received = server.received().get_future();
  // The thread is declared after the stop source and the future it uses. Locals are destroyed in
  // reverse order, so it is joined while both still exist.
  std::jthread canceller([&] {
    received.wait();
    stop.request_stop();
  });
  Secret secret;
  base::Status st = client->Get(stop.get_token(), ObjectKey{"data", "db"}, secret);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "the read was cancelled");

  // An already cancelled read does not start.
  EXPECT_FALSE(client->Get(stop.get_token(), ObjectKey{"data", "db"}, secret).ok());
  // Still one request, so the second read ended before it sent anything.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ClusterClientTest, InClusterUsesTheServiceAccount) {
  TlsServer server(id_, [](const Request&) { return Response{200, kSecretJson}; });
  const char* old_host = getenv("KUBERNETES_SERVICE_HOST");
  const char* old_port = getenv("KUBERNETES_SERVICE_PORT");
  // The values are copied because later calls to setenv may invalidate the pointers that getenv
  // returned. After this the old pointers serve only to tell a variable that was unset from one
  // that was set.
  std::string saved_host = old_host ? old_host : "", saved_port = old_port ? old_port : "";

  // Without the host variable the process does not appear to run in a cluster, so construction
  // must fail even though the token and CA files are there.
  unsetenv("KUBERNETES_SERVICE_HOST");
  EXPECT_FALSE(ClusterClient::InCluster(dir_.string()).ok());

  setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
  setenv("KUBERNETES_SERVICE_PORT", std::to_string(server.port()).c_str(), 1);
  base::Result<std::unique_ptr<ClusterClient>> c = ClusterClient::InCluster(dir_.string());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->options().server, server.url());
  Secret secret;
  base::Status st = (*c)->Get({}, ObjectKey{"data", "db"}, secret);
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(server.requests().at(0).headers["authorization"], "Bearer tok-123");

  setenv("KUBERNETES_SERVICE_HOST", "::1", 1);
  c = ClusterClient::InCluster(dir_.string());
  ASSERT_TRUE(c.ok());
  // An IPv6 address needs brackets in a URL, as its colons would otherwise run into the one before
  // the port.
  EXPECT_EQ((*c)->options().server, "https://[::1]:" + std::to_string(server.port()));
  // Each of these would change the meaning of the URL if it were pasted in: a slash starts a path,
  // an at sign ends user information, and a colon in something that is not an IPv6 address starts
  // a port.
  for (const char* bad_host : {"a/b", "h@x", "h:1"}) {
    setenv("KUBERNETES_SERVICE_HOST", bad_host, 1);
    EXPECT_FALSE(ClusterClient::InCluster(dir_.string()).ok()) << bad_host;
  }
  setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
  setenv("KUBERNETES_SERVICE_PORT", "80/x", 1);
  EXPECT_FALSE(ClusterClient::InCluster(dir_.string()).ok());

  // A variable that was not set before is removed and not set to an empty string, since the two
  // can mean different things to code that runs later in this process.
  auto restore = [](const char* name, const char* old, const std::string& saved) {
    if (old) {
      setenv(name, saved.c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  restore("KUBERNETES_SERVICE_HOST", old_host, saved_host);
  restore("KUBERNETES_SERVICE_PORT", old_port, saved_port);
}

// Real clusters: pooling, retries, kubeconfigs, credential plugins ----------

// A secret named `name` in namespace data, whose key "k" holds the name.
Response SecretNamed(const std::string& name) {
  return Response{200, R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":")" + name +
                           R"(","namespace":"data"},"data":{"k":")" +
                           internal::EncodeBase64(name) + R"("}})"};
}

// A target ending in /secrets/s7 gives "s7". Without a slash rfind returns npos, adding 1 wraps it
// to 0, and the whole string comes back.
std::string LastSegment(const std::string& target) { return target.substr(target.rfind('/') + 1); }

TEST_F(ClusterClientTest, ResolvingManySecretsReusesAFewConnections) {
  TlsServer server(id_, [](const Request& r) { return SecretNamed(LastSegment(r.target)); });
  auto client = Client(Options(server));
  ASSERT_NE(client, nullptr);
  constexpr int kEntries = 200;
  DataConnector dc;
  dc.ObjectMeta.Name = "kafka";
  dc.ObjectMeta.Namespace = "data";
  // Config is optional, so an empty vector has to be created in it before entries can be appended.
  dc.Spec.Config.emplace();
  for (int i = 0; i < kEntries; i++) {
    ConfigVar v;
    v.Name = "e" + std::to_string(i);
    v.SecretKeyRef = SecretKeySelector();
    // Every entry names a different secret, so a client that remembers earlier reads could not
    // lower the number of requests, and 200 entries need 200 of them.
    v.SecretKeyRef->Name = "s" + std::to_string(i);
    v.SecretKeyRef->Key = "k";
    dc.Spec.Config->push_back(v);
  }
  base::Result<ParsedConfig> config = dc.ParseConfig({}, *client);
  ASSERT_TRUE(config.ok()) << config.error().message();
  // The entry beyond the 200 is _fqn, which ParseConfig adds itself.
  ASSERT_EQ(config->size(), kEntries + 1u);
  EXPECT_EQ(config->at("e7"), internal::EncodeBase64("s7"));
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(kEntries));
  const int handshakes = server.handshakes();
  const int connections = server.max_open();
  std::printf("resolution of %d secret-backed entries: %d TLS handshakes, at most %d connections\n",
              kEntries, handshakes, connections);
  // The lower bound makes sure the counter works at all. A counter stuck at zero would satisfy the
  // upper bounds.
  EXPECT_GE(handshakes, 1);
  EXPECT_LE(handshakes, static_cast<int>(client->options().max_connections));
  EXPECT_LE(connections, static_cast<int>(client->options().max_connections));

  // A second resolution runs on the connections kept alive from the first.
  ASSERT_TRUE(dc.ParseConfig({}, *client).ok());
  // The handshake count must not move, although the second resolution reads all the secrets again.
  EXPECT_EQ(server.handshakes(), handshakes);

  // For comparison: a connection of its own for every read, as a client
  // without a pool makes. The counters see one handshake per read.
  struct FreshPerRead : Reader {
    ClientOptions options;
    base::Status Get(std::stop_token stop, const ObjectKey& key, Object& obj) override {
      // Each Get builds its own client and destroys it on return, so no connection is left for the
      // next read and every one pays for a handshake.
      base::Result<std::unique_ptr<ClusterClient>> c = ClusterClient::New(options);
      if (!c.ok()) return c.error();
      return (*c)->Get(stop, key, obj);
    }
  };
  TlsServer unpooled_server(id_, [](const Request& r) { return SecretNamed(LastSegment(r.target)); });
  FreshPerRead unpooled;
  unpooled.options = Options(unpooled_server);
  ASSERT_TRUE(dc.ParseConfig({}, unpooled).ok());
  std::printf("without a pool: %d TLS handshakes, at most %d connections\n",
              unpooled_server.handshakes(), unpooled_server.max_open());
  EXPECT_EQ(unpooled_server.handshakes(), kEntries);

  // A smaller pool is a smaller bound.
  ClientOptions two = Options(server);
  two.max_connections = 2;
  auto small = Client(two);
  ASSERT_NE(small, nullptr);
  ASSERT_TRUE(dc.ParseConfig({}, *small).ok());
  // The counter covers the server's whole life, so the handshakes made by the first client are
  // subtracted. The second client may add no more than its pool of two.
  EXPECT_LE(server.handshakes() - handshakes, 2);
}

TEST_F(ClusterClientTest, RetriesThrottledAndFailedReadsWithinTheDeadline) {
  using Hdr = std::vector<std::pair<std::string, std::string>>;
  Response ok = SecretNamed("db");
  // The fields of Response are filled by position up to the headers, so a change in their order
  // has to be carried over here.
  Response throttled{429, R"({"reason":"TooManyRequests"})", false, false, {}, Hdr{{"Retry-After", "1"}}};
  Response unavailable{503, ""};
  Response dropped;
  dropped.drop = true;
  // The answer takes 3 seconds, and its case allows 300 milliseconds, so the deadline passes while
  // the client is waiting.
  Response slow = ok;
  slow.delay = 3000ms;
  Response far_retry = throttled;
  far_retry.headers = Hdr{{"Retry-After", "30"}};
  struct Case {
    const char* name;
    std::vector<Response> answers;  // in order; the last one repeats
    int max_retries;
    std::chrono::milliseconds timeout;
    size_t requests;
    const char* error;  // empty: the read succeeds
    std::chrono::milliseconds at_least;
  };
  // max_retries counts the attempts after the first, so a limit of 2 gives 3 requests. A wait of
  // 30 seconds cannot fit into a deadline of 1 second, so that case gives up after a single
  // request. The lower bound of 900ms for a Retry-After of one second leaves a little room in the
  // timing.
  std::vector<Case> cases = {
      {"throttled once, Retry-After honoured", {throttled, ok}, 5, 10s, 2, "", 900ms},
      {"503 twice", {unavailable, unavailable, ok}, 5, 10s, 3, "", 0ms},
      {"connection closed without an answer", {dropped, ok}, 5, 10s, 2, "", 0ms},
      {"not found is final", {Response{404, ""}}, 5, 10s, 1, "HTTP status 404", 0ms},
      {"retries run out", {unavailable}, 2, 10s, 3, "HTTP status 503", 0ms},
      {"Retry-After past the deadline", {far_retry}, 5, 1s, 1, "gave up after 1 attempt", 0ms},
      {"a slow answer ends at the deadline", {slow}, 5, 300ms, 1, "cannot reach the API server",
       0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler runs on the server's side while the test thread is inside Get, so the counter is
    // atomic.
    std::atomic<size_t> n{0};
    TlsServer server(id_, [&](const Request&) {
      size_t i = n++;
      // Request number i gets answer i, and later requests get the last one. With {throttled, ok}
      // request 0 is throttled and requests 1, 2 and so on succeed.
      return c.answers[std::min(i, c.answers.size() - 1)];
    });
    ClientOptions o = Options(server);
    o.retry.max_retries = c.max_retries;
    // A short first backoff keeps the retry cases quick. The wait in the first case comes from the
    // Retry-After header instead.
    o.retry.initial_backoff = 10ms;
    o.timeout = c.timeout;
    auto client = Client(o);
    ASSERT_NE(client, nullptr);
    Secret secret;
    auto start = std::chrono::steady_clock::now();
    base::Status st = client->Get({}, ObjectKey{"data", "db"}, secret);
    auto took = std::chrono::steady_clock::now() - start;
    if (*c.error == '\0') {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(secret.Data.at("k"), "db");
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
      // The extra two seconds allow for a slow machine and still catch a client that goes on well
      // past its deadline.
      EXPECT_LT(took, c.timeout + 2s);
    }
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_GE(took, c.at_least);
  }
}

class KubeconfigTest : public ClusterClientTest {
 protected:
  // The files go into the fixture's directory next to ca.crt and token, so kubeconfigs written
  // here can name those by relative paths.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    WriteFile(path, text);
    return path;
  }
};

TEST_F(KubeconfigTest, ContextsPickTheServerAndTheCredentials) {
  Identity user("DNS:user.example", "fenra-user");
  // The last argument makes the server take client certificates issued by this identity. They are
  // not required, since the contexts with a token connect without one.
  TlsServer server(id_, [](const Request&) { return SecretNamed("db"); }, &user);
  Write("user.crt", user.CertPem());
  Write("user.key", user.KeyPem());
  std::string ca_data = internal::EncodeBase64(id_.CertPem());
  std::string kubeconfig = Write("config", R"(apiVersion: v1
kind: Config
current-context: by-token
clusters:
- name: local
  cluster:
    server: )" + server.url() + R"(
    certificate-authority: ca.crt
- name: local-data
  cluster:
    server: )" + server.url() + R"(
    certificate-authority-data: )" + ca_data + R"(
users:
- name: token-user
  user:
    token: tok-abc
- name: file-cert-user
  user:
    client-certificate: user.crt
    client-key: user.key
- name: data-cert-user
  user:
    client-certificate-data: )" + internal::EncodeBase64(user.CertPem()) + R"(
    client-key-data: )" + internal::EncodeBase64(user.KeyPem()) + R"(
- name: token-file-user
  user:
    tokenFile: token
contexts:
- name: by-token
  context: {cluster: local, user: token-user, namespace: data}
- name: by-cert-file
  context: {cluster: local, user: file-cert-user}
- name: by-cert-data
  context: {cluster: local-data, user: data-cert-user}
- name: by-token-file
  context: {cluster: local-data, user: token-file-user}
)");
  struct Case {
    const char* context;
    const char* authorization;  // empty: none sent
    const char* client_cn;      // empty: no certificate sent
  };
  // The empty context selects current-context, which is by-token. Between them the cases cover
  // certificates and a CA given as files and as inline data, a token in the text and a token in a
  // file.
  std::vector<Case> cases = {
      {"", "Bearer tok-abc", ""},
      {"by-cert-file", "", "fenra-user"},
      {"by-cert-data", "", "fenra-user"},
      {"by-token-file", "Bearer tok-123", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    size_t before = server.requests().size();
    base::Result<std::unique_ptr<ClusterClient>> client =
        ClusterClient::FromKubeconfig(kubeconfig, c.context);
    ASSERT_TRUE(client.ok()) << client.error().message();
    Secret secret;
    base::Status st = (*client)->Get({}, ObjectKey{"data", "db"}, secret);
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_EQ(server.requests().size(), before + 1);
    Request req = server.requests().back();
    // Looking up a missing header with [] yields an empty string, so the same comparison also
    // checks the cases in which no Authorization header may be sent.
    EXPECT_EQ(req.headers["authorization"], c.authorization);
    EXPECT_EQ(req.client_cn, c.client_cn);
  }

  // KUBECONFIG lists files; missing ones are skipped, and the context's namespace is given.
  const char* old = getenv("KUBECONFIG");
  std::string saved = old ? old : "";
  // The variable holds a list of paths separated by colons, and the first one does not exist.
  setenv("KUBECONFIG", ((dir_ / "missing").string() + ":" + kubeconfig).c_str(), 1);
  std::string ns;
  base::Result<ClientOptions> o = LoadKubeconfig("", "", &ns);
  // The variable is restored before the first assertion, because a failed ASSERT leaves the
  // function and would leave the changed value to later tests.
  if (old) {
    setenv("KUBECONFIG", saved.c_str(), 1);
  } else {
    unsetenv("KUBECONFIG");
  }
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(ns, "data");
  EXPECT_EQ(o->token, "tok-abc");
  // The file says just ca.crt, so a relative path is taken from the kubeconfig's directory and not
  // from the working directory.
  EXPECT_EQ(o->ca_file, ca_);
}

TEST_F(KubeconfigTest, BadKubeconfigsFailClearlyWithoutShowingCredentials) {
  const std::string head = "apiVersion: v1\nkind: Config\ncurrent-context: c\n";
  const std::string users = "users:\n- name: u\n  user: {token: tok-hidden}\n";
  const std::string ctx = "contexts:\n- name: c\n  context: {cluster: k, user: u}\n";
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // Each text contains tok-hidden somewhere, so the check for leaks means something in all the
  // cases. The exclamation marks are outside the Base64 alphabet. For the broken YAML the message
  // must give a line number but not quote the line.
  std::vector<Case> cases = {
      {"skips TLS verification",
       head + "clusters:\n- name: k\n  cluster: {server: 'https://h', insecure-skip-tls-verify: true}\n" +
           users + ctx,
       "skip TLS verification"},
      {"no such context", head + users, "has no context"},
      {"no such cluster", head + users + ctx, "has no cluster"},
      {"not YAML", head + "clusters: [\n  tok-hidden: {", "line "},
      {"bad certificate data",
       head + "clusters:\n- name: k\n  cluster: {server: 'https://h'}\n" +
           "users:\n- name: u\n  user: {client-key-data: 'tok-hidden!!'}\n" + ctx,
       "client-key-data is not valid Base64"},
      {"password users", head + "clusters:\n- name: k\n  cluster: {server: 'https://h'}\n" +
                             "users:\n- name: u\n  user: {username: a, password: tok-hidden}\n" + ctx,
       "does not support"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<ClientOptions> o = LoadKubeconfig(Write("bad", c.text));
    ASSERT_FALSE(o.ok());
    EXPECT_NE(o.error().message().find(c.want), std::string::npos) << o.error().message();
    EXPECT_EQ(o.error().message().find("tok-hidden"), std::string::npos) << o.error().message();
  }
  EXPECT_FALSE(LoadKubeconfig((dir_ / "none").string()).ok());
}

TEST_F(KubeconfigTest, ExecPluginsRunAsKubectlRunsThem) {
  TlsServer server(id_, [](const Request&) { return SecretNamed("db"); });
  std::string count = (dir_ / "runs").string();
  // The script adds a line to COUNT_FILE on every run, so runs can be counted from outside. It
  // exits with 3 if its argument is missing and with 5 unless KUBERNETES_EXEC_INFO says the call
  // is not interactive. With FAIL set it prints a token and then fails, to show whether the output
  // of a failed plugin finds its way into the error.
  Write("plugin.sh", R"(#!/bin/sh
echo run >> "$COUNT_FILE"
[ "$1" = "--flag" ] || exit 3
case "$KUBERNETES_EXEC_INFO" in *'"interactive":false'*) ;; *) exit 5 ;; esac
if [ "$FAIL" = yes ]; then echo '{"status":{"token":"tok-leak"}}'; exit 1; fi
printf '{"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",'
printf '"status":{"token":"plugin-tok","expirationTimestamp":"%s"}}' "$EXPIRY"
)");
  // The command is executed directly and not handed to a shell, so the file needs the execute
  // permission that a plain write does not give it.
  std::filesystem::permissions(dir_ / "plugin.sh", std::filesystem::perms::owner_all);
  // The command ./plugin.sh is relative and the script lies beside the kubeconfig, so it is found
  // only if the path is taken from that directory. Each call overwrites the same config file.
  auto config = [&](const char* expiry, const char* fail) {
    return Write("config", R"(apiVersion: v1
kind: Config
current-context: c
clusters:
- name: k
  cluster: {server: ')" + server.url() + R"(', certificate-authority: ca.crt}
users:
- name: u
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: ./plugin.sh
      args: [--flag]
      env:
      - {name: COUNT_FILE, value: ')" + count + R"('}
      - {name: EXPIRY, value: ')" + expiry + R"('}
      - {name: FAIL, value: ')" + fail + R"('}
contexts:
- name: c
  context: {cluster: k, user: u}
)");
  };
  // Counts the lines of the count file, one for each run of the plugin. If the file does not exist
  // yet the result is 0.
  auto runs = [&] {
    std::ifstream in(count);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n++;
    return n;
  };
  struct Case {
    const char* name;
    const char* expiry;
    const char* fail;
    int runs_after_two_reads;
  };
  // An expiry in 2999 lets the second read use the first credential again, which makes one run. An
  // expiry in 2000 is past as soon as it is issued, so both reads run the plugin.
  std::vector<Case> cases = {
      {"a valid credential is reused", "2999-01-01T00:00:00Z", "no", 1},
      {"an expired credential is renewed", "2000-01-01T00:00:00Z", "no", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count starts from nothing for each case, as the plugin only ever appends.
    std::filesystem::remove(count);
    auto client = ClusterClient::FromKubeconfig(config(c.expiry, c.fail));
    ASSERT_TRUE(client.ok()) << client.error().message();
    Secret secret;
    // Both reads go through the same client, which is what keeps the credential between them.
    for (int i = 0; i < 2; i++) {
      base::Status st = (*client)->Get({}, ObjectKey{"data", "db"}, secret);
      ASSERT_TRUE(st.ok()) << st.error().message();
    }
    EXPECT_EQ(server.requests().back().headers["authorization"], "Bearer plugin-tok");
    EXPECT_EQ(runs(), c.runs_after_two_reads);
  }

  // Loading the kubeconfig succeeds and the failure appears in Get, so the plugin's result is
  // first needed when a request is to be sent.
  auto failing = ClusterClient::FromKubeconfig(config("", "yes"));
  ASSERT_TRUE(failing.ok());
  Secret secret;
  base::Status st = (*failing)->Get({}, ObjectKey{"data", "db"}, secret);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("failed with status 1"), std::string::npos)
      << st.error().message();
  // The error gives the exit status but must not quote the plugin's output, which can contain a
  // credential even when the run failed.
  EXPECT_EQ(st.error().message().find("tok-leak"), std::string::npos);
}

}  // namespace
}  // namespace fenra::resources
