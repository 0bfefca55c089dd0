// An HTTPS server on loopback that answers like a Kubernetes API server, and
// the self-signed certificates it and its clients use. Shared by the tests of
// the cluster client and of the commands that use it.
#pragma once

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
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fenra::resources::testserver {

// A key and a self-signed certificate for the names in `san`, usable as its own CA.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  explicit Identity(const char* san = "IP:127.0.0.1,DNS:localhost", const char* cn = "fenra test") {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] :
         {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
          std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
          std::pair{NID_subject_alt_name, san}, std::pair{NID_subject_key_identifier, "hash"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  void WritePem(const std::string& path) const {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert);
    fclose(f);
  }

  std::string CertPem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    return Drain(b);
  }
  std::string KeyPem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    return Drain(b);
  }

 private:
  static std::string Drain(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }
};

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string client_cn;  // the common name of the client's certificate, if it sent one
};

struct Response {
  int status = 200;
  std::string body;
  bool hang = false;  // never answer; wait until the client goes away
  bool drop = false;  // close the connection without an answer
  std::chrono::milliseconds delay{0};  // answer this much later
  std::vector<std::pair<std::string, std::string>> headers{};
};

// Serves HTTPS on 127.0.0.1 like an API server: each connection on a thread
// of its own, kept alive for as many requests as the client sends. Counts
// TLS handshakes and open connections. With `client_ca`, asks clients for a
// certificate and verifies the ones they send against it.
class TlsServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  TlsServer(const Identity& id, Handler handler, const Identity* client_ca = nullptr)
      : handler_(std::move(handler)) {
    signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, id.cert);
    SSL_CTX_use_PrivateKey(ctx_, id.key);
    if (client_ca != nullptr) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), client_ca->cert);
      SSL_CTX_add_client_CA(ctx_, client_ca->cert);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 256);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { Serve(); });
  }

  ~TlsServer() {
    char c = 'x';
    (void)!write(wake_[1], &c, 1);
    thread_.join();
    for (std::thread& t : conns_) t.join();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
    SSL_CTX_free(ctx_);
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  int handshakes() const { return handshakes_.load(); }
  int max_open() const { return max_open_.load(); }

  // Set once a request has been read, before it is answered.
  std::promise<void>& received() { return received_; }

 private:
  // Waits for `fd` to be readable or `ms` to pass; false when the server is stopping.
  bool WaitReadable(int fd, int ms = -1) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (poll(fds, 2, ms) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  void Serve() {
    while (WaitReadable(listen_fd_)) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      conns_.emplace_back([this, fd] {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
          handshakes_++;
          int now = ++open_;
          for (int m = max_open_.load(); now > m && !max_open_.compare_exchange_weak(m, now);) {
          }
          std::string in;  // bytes read past the end of the last request
          while (Handle(ssl, fd, in)) {
          }
          open_--;
        }
        SSL_free(ssl);
        close(fd);
      });
    }
  }

  // Answers one request; false when the connection is done.
  bool Handle(SSL* ssl, int fd, std::string& in) {
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      if (SSL_pending(ssl) == 0 && !WaitReadable(fd)) return false;
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, n);
    }
    size_t head_end = in.find("\r\n\r\n");
    std::string head = in.substr(0, head_end + 2);
    in.erase(0, head_end + 4);
    Request req;
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      std::string h = head.substr(pos, end - pos);
      size_t colon = h.find(':');
      std::string name = h.substr(0, colon);
      for (char& c : name) c = static_cast<char>(tolower(c));
      req.headers[name] = h.substr(h.find_first_not_of(' ', colon + 1));
      pos = end + 2;
    }
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char cn[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      req.client_cn = cn;
      X509_free(peer);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    Response resp = handler_(req);
    if (!received_set_.exchange(true)) received_.set_value();
    if (resp.hang) {
      // The client closing its end makes the socket readable.
      WaitReadable(fd);
      return false;
    }
    if (resp.delay.count() > 0 && !WaitReadable(wake_[0], static_cast<int>(resp.delay.count()))) {
      return false;
    }
    if (resp.drop) return false;
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\n" +
                      "Content-Type: application/json\r\nContent-Length: " +
                      std::to_string(resp.body.size()) + "\r\n";
    for (const auto& [name, value] : resp.headers) out += name + ": " + value + "\r\n";
    out += "\r\n" + resp.body;
    return SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0;
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::vector<std::thread> conns_;  // only the accepting thread adds to it
  std::mutex mu_;
  std::vector<Request> requests_;
  std::promise<void> received_;
  std::atomic<bool> received_set_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<int> open_{0};
  std::atomic<int> max_open_{0};
};

}  // namespace fenra::resources::testserver
