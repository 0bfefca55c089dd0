// A read-only client of the cluster's API server, over HTTPS with the peer
// always verified, authenticated with a bearer token.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "base/base.h"
#include "resources/meta.h"
#include "resources/resources.h"

namespace fenra::resources {

// Where and how to reach the API server.
struct ClientOptions {
  // The server's base URL: https, a host, an optional port and path prefix;
  // no user, query or fragment.
  std::string server;
  // A file holding the bearer token; it is read again for every request so
  // that rotated tokens are picked up. Empty: no token is sent.
  std::string token_file;
  // A PEM file of the certificate authorities that sign the server's
  // certificate. Empty: the system's authorities.
  std::string ca_file;
  // The longest a request may take, connection included.
  std::chrono::milliseconds timeout{30000};
  // Responses larger than this are refused.
  size_t max_response_bytes = 16 << 20;
};

// The body of an error the API server answered with.
struct APIError : base::ErrorData {
  long code = 0;       // the HTTP status
  std::string reason;  // the reason of the server's Status object ("NotFound", ...)
};

// True when `e` (or one of its causes) is the API server saying the object does not exist.
bool IsNotFound(const base::Error& e);

// Reads objects from the API server. Only secrets can be read
// (GET /api/v1/namespaces/{namespace}/secrets/{name}). Safe to use from
// several threads at once.
class ClusterClient final : public Reader {
 public:
  // A client for `options`; fails on a server URL that is not https.
  static base::Result<std::unique_ptr<ClusterClient>> New(ClientOptions options);
  // A client for the cluster the process runs in: the server from
  // KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT, the token and CA
  // from the service account's files under `account_dir`.
  static base::Result<std::unique_ptr<ClusterClient>> InCluster(
      std::string account_dir = "/var/run/secrets/kubernetes.io/serviceaccount");

  // Reads the secret `key` names into `obj`, which must be a Secret. The
  // namespace must be a DNS label and the name a DNS subdomain, as the
  // cluster requires. Requesting `stop` ends a read in flight.
  base::Status Get(std::stop_token stop, const ObjectKey& key, Object& obj) override;

  const ClientOptions& options() const { return options_; }

 private:
  explicit ClusterClient(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

}  // namespace fenra::resources
