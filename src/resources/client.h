// A read-only client of the cluster's API server, over HTTPS with the peer
// always verified, authenticated with a bearer token, a client certificate
// or a credential plugin; configured in-cluster or from a kubeconfig.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/base.h"
#include "resources/meta.h"
#include "resources/resources.h"

namespace fenra::resources {

// A credential plugin run the way kubectl runs it: the command prints an
// ExecCredential (group client.authentication.k8s.io) on standard output.
struct ExecConfig {
  std::string command;  // a program name looked up in PATH, or a path
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to the process's environment
  std::string api_version;  // "client.authentication.k8s.io/v1" or ".../v1beta1"
};

// How failed reads are tried again: on 429, 5xx and connection failures,
// with capped exponential backoff and jitter, or after the server's
// Retry-After, as long as the read's deadline allows.
struct RetryPolicy {
  int max_retries = 5;
  std::chrono::milliseconds initial_backoff{100};
  std::chrono::milliseconds max_backoff{5000};
};

// Where and how to reach the API server.
struct ClientOptions {
  // The server's base URL: https, a host, an optional port and path prefix;
  // no user, query or fragment.
  std::string server;
  // A bearer token. Never shown in errors.
  std::string token;
  // A file holding the bearer token; it is read again for every request so
  // that rotated tokens are picked up. Used when `token` is empty; empty
  // too: no token is sent.
  std::string token_file;
  // The certificate authorities that sign the server's certificate, as a
  // PEM file or PEM text. Both empty: the system's authorities.
  std::string ca_file;
  std::string ca_data;
  // The client certificate and its key, each as a PEM file or PEM text.
  std::string cert_file;
  std::string cert_data;
  std::string key_file;
  std::string key_data;
  // A credential plugin giving a token or a client certificate.
  std::optional<ExecConfig> exec;
  // The longest one read may take, connections and retries included.
  std::chrono::milliseconds timeout{30000};
  // Responses larger than this are refused.
  size_t max_response_bytes = 16 << 20;
  RetryPolicy retry;
  // The most connections the client keeps open at once; reads beyond this
  // wait for a free connection. Connections are kept alive and reused.
  size_t max_connections = 8;
};

// Reads a kubeconfig into client options: the files `path` names, or else
// those in KUBECONFIG (separated by ':'), or else ~/.kube/config. Several
// files merge as kubectl merges them: the first file to name a cluster, user
// or context wins, and the first current-context set is the current one.
// `context` picks a context; empty: the current one. Relative file paths are
// read from the directory of the file that names them. The default namespace
// of the context goes to *ns when `ns` is given.
base::Result<ClientOptions> LoadKubeconfig(const std::string& path = "",
                                           const std::string& context = "",
                                           std::string* ns = nullptr);

// The body of an error the API server answered with.
struct APIError : base::ErrorData {
  long code = 0;       // the HTTP status
  std::string reason;  // the reason of the server's Status object ("NotFound", ...)
};

// True when `e` (or one of its causes) is the API server saying the object does not exist.
bool IsNotFound(const base::Error& e);

// Reads objects from the API server: secrets
// (GET /api/v1/namespaces/{namespace}/secrets/{name}) and the platform's
// kinds (GET /apis/fenra.dev/v1alpha1/namespaces/{namespace}/{plural}/{name}).
// Safe to use from several threads at once; the threads share one pool of
// kept-alive connections.
class ClusterClient final : public Reader {
 public:
  // A client for `options`; fails on a server URL that is not https.
  static base::Result<std::unique_ptr<ClusterClient>> New(ClientOptions options);
  // A client for the cluster the process runs in: the server from
  // KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT, the token and CA
  // from the service account's files under `account_dir`.
  static base::Result<std::unique_ptr<ClusterClient>> InCluster(
      std::string account_dir = "/var/run/secrets/kubernetes.io/serviceaccount");

  // A client for a kubeconfig (see LoadKubeconfig).
  static base::Result<std::unique_ptr<ClusterClient>> FromKubeconfig(
      const std::string& path = "", const std::string& context = "");
  ~ClusterClient() override;

  // Reads the object `key` names into `obj`, which must be a Secret, a
  // Feature, a FeatureSet or a DataConnector. The namespace must be a DNS
  // label and the name a DNS subdomain, as the cluster requires. Requesting
  // `stop` ends a read in flight and the waits between its attempts.
  base::Status Get(std::stop_token stop, const ObjectKey& key, Object& obj) override;

  const ClientOptions& options() const;

 private:
  struct Impl;
  explicit ClusterClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fenra::resources
