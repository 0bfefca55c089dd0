#include "resources/client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/duration.h"
#include "resources/internal/credential.h"
#include "resources/internal/json.h"

namespace fenra::resources {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl, loaded when the first client is made rather than linked: linking
// it would load it, and the two dozen libraries it needs (TLS, Kerberos,
// LDAP, ...), into every process that uses fenra, at start-up, which costs
// every command and every host a few milliseconds whether or not it ever
// reads a cluster.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* h, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* h, CURLINFO info, ...);
  CURLHcode (*easy_header)(CURL* h, const char* name, size_t index, unsigned int origin,
                           int request, struct curl_header** hout);
  void (*easy_reset)(CURL* h);
  void (*easy_cleanup)(CURL* h);
  const char* (*easy_strerror)(CURLcode code);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM* m, CURL* h);
  CURLMcode (*multi_remove_handle)(CURLM* m, CURL* h);
  CURLMcode (*multi_perform)(CURLM* m, int* running);
  CURLMsg* (*multi_info_read)(CURLM* m, int* queued);
  CURLMcode (*multi_poll)(CURLM* m, struct curl_waitfd* fds, unsigned int nfds, int timeout_ms,
                          int* numfds);
  CURLMcode (*multi_wakeup)(CURLM* m);
  CURLMcode (*multi_cleanup)(CURLM* m);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

const CurlApi* curl = nullptr;  // set once, by LoadCurl

// Loads libcurl and initialises it, once; the failure names what is missing.
base::Status LoadCurl() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    // The library's ABI name, as Debian's libcurl4 installs it.
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      failure =
          std::string("cannot load libcurl (libcurl.so.4), which the cluster client needs: ") +
          (why != nullptr ? why : "not found");
      return;
    }
    static CurlApi api;
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      void* sym = dlsym(lib, name);
      if (sym == nullptr) {
        ok = false;
        if (failure.empty()) failure = std::string("libcurl lacks ") + name;
      }
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
    bind(api.global_init, "curl_global_init");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_header, "curl_easy_header");
    bind(api.easy_reset, "curl_easy_reset");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.multi_init, "curl_multi_init");
    bind(api.multi_add_handle, "curl_multi_add_handle");
    bind(api.multi_remove_handle, "curl_multi_remove_handle");
    bind(api.multi_perform, "curl_multi_perform");
    bind(api.multi_info_read, "curl_multi_info_read");
    bind(api.multi_poll, "curl_multi_poll");
    bind(api.multi_wakeup, "curl_multi_wakeup");
    bind(api.multi_cleanup, "curl_multi_cleanup");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    if (!ok) return;  // the library stays loaded; nothing uses it
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      failure = "libcurl failed to initialise";
      return;
    }
    curl = &api;
  });
  if (curl == nullptr) return base::Error(failure);
  return {};
}

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A DNS label as the cluster names namespaces: 1 to 63 of [a-z0-9-],
// starting and ending with a letter or digit.
bool IsDNSLabel(std::string_view s) {
  // The empty test comes first because front() and back() are undefined on an empty view.
  if (s.empty() || s.size() > 63 || !IsLowerAlnum(s.front()) || !IsLowerAlnum(s.back())) {
    return false;
  }
  for (char c : s) {
    if (!IsLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

// A DNS subdomain as the cluster names most objects: at most 253 bytes of
// dot-separated labels (each of [a-z0-9-], starting and ending with a
// letter or digit). Neither "." nor ".." nor "/" can appear as a segment.
bool IsDNSSubdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  // Each pass checks one label and moves past its dot. For "a..b" the first label is "a", then
  // start is 2 and the next dot is also at 2, so the label is empty and the name is refused. A
  // trailing dot fails the same way, with start equal to the size. Labels have no 63-byte cap
  // here, unlike in IsDNSLabel.
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || !IsLowerAlnum(label.front()) || !IsLowerAlnum(label.back())) return false;
    for (char c : label) {
      if (!IsLowerAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

namespace internal {

// Reads the whole file in binary mode, so bytes arrive unchanged. `what` appears just in the error
// text, which names the path and not the contents. An empty file is a success with an empty
// string, so callers must test for that themselves.
base::Result<std::string> ReadFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error(base::Format("cannot read the %s file %s", what, path.c_str()));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Error(base::Format("cannot read the %s file %s", what, path.c_str()));
  return ss.str();
}

}  // namespace internal

namespace {

using internal::ReadFile;

// Only visible ASCII can go into a header without changing the request.
bool IsHeaderSafe(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    // Bytes above 0x7e fail whether char is signed or not: as a signed char they are negative and
    // so below 0x21. Spaces and line breaks fail too; a line break would end the header early.
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// The token file's text without surrounding whitespace. The token itself
// never appears in an error.
base::Result<std::string> ReadToken(const std::string& path) {
  base::Result<std::string> text = ReadFile(path, "token");
  if (!text.ok()) return text.error();
  std::string_view t = *text;
  // Token files often end in a newline, which would otherwise fail the character check below. Tabs
  // are not trimmed and so make the token invalid.
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' '))
    t.remove_suffix(1);
  while (!t.empty() && (t.front() == '\n' || t.front() == '\r' || t.front() == ' ')) {
    t.remove_prefix(1);
  }
  for (char c : t) {
    // Only visible ASCII can go into a header without changing the request.
    if (c < 0x21 || c > 0x7e) {
      return base::Error(
          base::Format("the token file %s holds characters a token cannot have", path.c_str()));
    }
  }
  // Reached by an empty file and by one of nothing but spaces and line breaks, since the loop
  // above then has no characters to refuse.
  if (t.empty()) return base::Error(base::Format("the token file %s is empty", path.c_str()));
  return std::string(t);
}

// Where WriteBody gathers one response. It lives on Run's stack, so it has to outlast the
// transfer.
struct Body {
  std::string data;
  size_t limit;
  bool too_large = false;
};

// Curl calls this once per chunk, so the size is checked against the running total before each
// append and data never grows past the limit. With a limit of 10 and 8 bytes held, a chunk of 2 is
// taken and a chunk of 3 is refused. The too_large flag lets Run tell this apart from other write
// failures.
size_t WriteBody(char* ptr, size_t size, size_t n, void* userdata) {
  auto* body = static_cast<Body*>(userdata);
  size_t len = size * n;
  if (body->data.size() + len > body->limit) {
    body->too_large = true;
    return 0;  // makes curl end the transfer
  }
  body->data.append(ptr, len);
  return len;
}

// A short, printable excerpt of a server's text for an error message.
std::string Excerpt(std::string_view s) {
  constexpr size_t kMax = 256;
  std::string out;
  for (size_t i = 0; i < s.size() && out.size() < kMax; i++) {
    char c = s[i];
    out += (c >= 0x20 && c <= 0x7e) ? c : '?';
  }
  return out;
}

// Builds the error for an answer other than 200. It is an APIError so that IsNotFound can find the
// status later by its type. A body that is not a JSON object, such as a proxy's HTML page, is no
// failure here: the message then falls back to the status number.
base::Error ServerError(long code, const std::string& body) {
  auto e = std::make_shared<APIError>();
  e->code = code;
  std::string message;
  // The server explains failures with a Status object; use its message and reason when it has one.
  base::Result<internal::JsonValue> doc = internal::ParseJson(body);
  if (doc.ok() && doc->type == internal::JsonValue::Type::kObject) {
    // The keys and items arrays run in parallel, so index i names and holds the same member.
    for (size_t i = 0; i < doc->keys.size(); i++) {
      const internal::JsonValue& v = doc->items[i];
      if (v.type != internal::JsonValue::Type::kString) continue;
      if (doc->keys[i] == "message") message = Excerpt(v.text);
      if (doc->keys[i] == "reason") e->reason = Excerpt(v.text);
    }
  }
  if (message.empty()) message = base::Format("the server answered HTTP status %ld", code);
  e->message = message;
  return base::Error(std::shared_ptr<const base::ErrorData>(std::move(e)));
}

struct CurlHeaders {
  curl_slist* list = nullptr;
  ~CurlHeaders() { curl->slist_free_all(list); }
  bool Add(const std::string& h) {
    curl_slist* next = curl->slist_append(list, h.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// One pooled connection: an easy handle and the multi handle it is always
// run in. The multi handle owns the connection cache, so keeping the pair
// together keeps the connection (and its TLS session) alive between reads.
struct Conn {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~Conn() {
    if (easy) curl->easy_cleanup(easy);
    if (multi) curl->multi_cleanup(multi);
  }
};

// The path of the object `obj` is, under the server's base URL; empty for
// kinds the client cannot read.
std::vector<std::string_view> PathOf(const Object& obj, const ObjectKey& key) {
  // The returned views point into `key`, so the key must outlive the path.
  auto ns = std::string_view(key.Namespace), name = std::string_view(key.Name);
  if (dynamic_cast<const Secret*>(&obj) != nullptr) {
    // For namespace "prod" and name "db" this gives api/v1/namespaces/prod/secrets/db.
    return {"api", "v1", "namespaces", ns, "secrets", name};
  }
  std::string_view plural;
  if (dynamic_cast<const DataConnector*>(&obj) != nullptr) plural = "dataconnectors";
  if (dynamic_cast<const Feature*>(&obj) != nullptr) plural = "features";
  if (dynamic_cast<const FeatureSet*>(&obj) != nullptr) plural = "featuresets";
  if (plural.empty()) return {};
  return {"apis", kGroup, kVersion, "namespaces", ns, plural, name};
}

// Decodes into a fresh T and assigns at the end, so a body that fails to decode leaves the
// caller's object untouched. The static_cast is valid because Get picks T by a dynamic_cast on the
// same object.
template <typename T>
base::Status DecodeInto(const std::string& body, Object& obj) {
  T read;
  base::Status st = DecodeJson(body, &read);
  if (!st.ok()) {
    return base::Error::Wrap("cannot read the server's answer: " + st.error().message(),
                             st.error());
  }
  static_cast<T&>(obj) = std::move(read);
  return {};
}

// Connection-level failures that another try may cure. A timeout is not among them, because each
// attempt is given all the time the read has left. Certificate failures are not retried either.
bool RetryableCurl(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

bool RetryableStatus(long code) {
  return code == 429 || code == 500 || code == 502 || code == 503 || code == 504;
}

}  // namespace

// Walks the chain of causes, so a 404 is still found after the error has been wrapped. The raw
// pointers stay valid because `e` owns the chain.
bool IsNotFound(const base::Error& e) {
  for (const base::ErrorData* d = e.data(); d != nullptr; d = d->cause.get()) {
    if (auto* api = dynamic_cast<const APIError*>(d)) {
      if (api->code == 404) return true;
    }
  }
  return false;
}

struct ClusterClient::Impl {
  // Set once in New and not changed afterwards, which is why threads read it without a lock.
  ClientOptions options;

  // The connection pool: idle connections, and how many exist in all.
  std::mutex pool_mu;
  // The _any variant is needed for the wait that takes a stop_token.
  std::condition_variable_any pool_cv;
  std::vector<std::unique_ptr<Conn>> idle;  // guarded by pool_mu
  // Counts idle and borrowed connections together. It grows in Acquire and never shrinks, so a
  // connection that was not returned would use up its slot for good.
  size_t open = 0;                          // guarded by pool_mu

  // The credential plugin's last answer, reused until it expires.
  std::mutex cred_mu;  // held while the plugin runs, so it runs once for many readers
  std::optional<internal::ExecCredential> cred;  // guarded by cred_mu

  ~Impl() {
    // Every read has ended and returned its connection by now.
    idle.clear();
  }

  // A connection to run one attempt on, or null when `stop` or the deadline
  // came first.
  std::unique_ptr<Conn> Acquire(std::stop_token stop, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(pool_mu);
    bool ready = pool_cv.wait_until(lock, stop, deadline, [&] {
      return !idle.empty() || open < std::max<size_t>(options.max_connections, 1);
    });
    if (!ready) return nullptr;
    if (!idle.empty()) {
      std::unique_ptr<Conn> c = std::move(idle.back());
      idle.pop_back();
      return c;
    }
    auto c = std::make_unique<Conn>();
    c->easy = curl->easy_init();
    c->multi = curl->multi_init();
    if (c->easy == nullptr || c->multi == nullptr) return nullptr;
    open++;
    return c;
  }

  void Release(std::unique_ptr<Conn> c) {
    // Keeps the live connection, its TLS session and the DNS cache.
    curl->easy_reset(c->easy);
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      idle.push_back(std::move(c));
    }
    pool_cv.notify_one();
  }

  // The plugin's credential, running it when there is none or it has expired.
  base::Result<internal::ExecCredential> PluginCredential(std::stop_token stop,
                                                          Clock::time_point deadline,
                                                          bool refresh) {
    std::lock_guard<std::mutex> lock(cred_mu);
    // A credential about to expire is renewed rather than sent.
    auto now = std::chrono::system_clock::now() + std::chrono::seconds(10);
    // Since `now` is ten seconds ahead, a credential expiring at 12:00:00 is reused at 11:59:45
    // but renewed at 11:59:51. One without an expiry is kept until a caller asks for a refresh.
    if (cred && !refresh && (!cred->expiry || *cred->expiry > now)) return *cred;
    base::Result<internal::ExecCredential> c =
        internal::RunExecPlugin(*options.exec, stop, deadline);
    // A failed run leaves the earlier credential in the cache.
    if (!c.ok()) return c.error();
    cred = *c;
    return *c;
  }

  // The answer of one attempt.
  struct Attempt {
    // Stays CURLE_OK when an attempt fails before curl runs; RetryableCurl then says no, so Get
    // returns such errors without another try.
    CURLcode result = CURLE_OK;
    long code = 0;
    std::string body;
    // Set when the server sent Retry-After as a plain number of seconds.
    std::optional<std::chrono::milliseconds> retry_after;
    base::Error error;  // set when the attempt failed before or outside HTTP
    bool cancelled = false;
  };

  Attempt Run(std::stop_token stop, Clock::time_point deadline, const std::string& url,
              const internal::ExecCredential* plugin) {
    Attempt a;
    std::string token;
    if (plugin != nullptr && !plugin->token.empty()) {
      token = plugin->token;
    } else if (!options.token.empty()) {
      token = options.token;
    } else if (!options.token_file.empty()) {
      base::Result<std::string> t = ReadToken(options.token_file);
      if (!t.ok()) {
        a.error = t.error();
        return a;
      }
      token = *t;
    }
    if (!token.empty() && !IsHeaderSafe(token)) {
      a.error = base::Error("the bearer token holds characters a token cannot have");
      return a;
    }
    CurlHeaders headers;
    bool headers_ok = headers.Add("Accept: application/json");
    if (!token.empty()) headers_ok = headers_ok && headers.Add("Authorization: Bearer " + token);
    if (!headers_ok) {
      a.error = base::Error("cannot set up an HTTP request");
      return a;
    }
    std::unique_ptr<Conn> conn = Acquire(stop, deadline);
    if (conn == nullptr) {
      if (stop.stop_requested()) {
        a.cancelled = true;
      } else {
        a.error = base::Error("no connection to the API server became free in time");
      }
      return a;
    }
    long remaining = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (remaining <= 0) {
      Release(std::move(conn));
      a.error = base::Error("the read timed out");
      return a;
    }
    Body body{std::string(), options.max_response_bytes};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = conn->easy;
    curl->easy_setopt(h, CURLOPT_URL, url.c_str());
    curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_blob ca_blob{options.ca_data.data(), options.ca_data.size(), CURL_BLOB_NOCOPY};
    if (!options.ca_data.empty()) {
      curl->easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca_blob);
    } else if (!options.ca_file.empty()) {
      curl->easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    }
    const std::string& cert_data =
        plugin != nullptr && !plugin->cert_data.empty() ? plugin->cert_data : options.cert_data;
    const std::string& key_data =
        plugin != nullptr && !plugin->key_data.empty() ? plugin->key_data : options.key_data;
    curl_blob cert_blob{const_cast<char*>(cert_data.data()), cert_data.size(), CURL_BLOB_NOCOPY};
    curl_blob key_blob{const_cast<char*>(key_data.data()), key_data.size(), CURL_BLOB_NOCOPY};
    if (!cert_data.empty()) {
      curl->easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert_blob);
      curl->easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    } else if (!options.cert_file.empty()) {
      curl->easy_setopt(h, CURLOPT_SSLCERT, options.cert_file.c_str());
    }
    if (!key_data.empty()) {
      curl->easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key_blob);
      curl->easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    } else if (!options.key_file.empty()) {
      curl->easy_setopt(h, CURLOPT_SSLKEY, options.key_file.c_str());
    }
    curl->easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, remaining);
    curl->easy_setopt(h, CURLOPT_USERAGENT, "fenra");
    curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl->easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    CURLM* m = conn->multi;
    if (curl->multi_add_handle(m, h) != CURLM_OK) {
      Release(std::move(conn));
      a.error = base::Error("cannot set up an HTTP request");
      return a;
    }
    bool done = false;
    {
      // A stop request wakes the wait below at once.
      std::stop_callback wake(stop, [m] { curl->multi_wakeup(m); });
      while (!done) {
        int running = 0;
        if (curl->multi_perform(m, &running) != CURLM_OK) break;
        int queued;
        while (CURLMsg* msg = curl->multi_info_read(m, &queued)) {
          if (msg->msg == CURLMSG_DONE) {
            a.result = msg->data.result;
            done = true;
          }
        }
        if (done || running == 0) break;
        if (stop.stop_requested()) break;
        if (curl->multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
      }
    }
    curl->multi_remove_handle(m, h);
    if (done && a.result == CURLE_OK) {
      curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.code);
      curl_header* ra = nullptr;
      if (curl->easy_header(h, "Retry-After", 0, CURLH_HEADER, -1, &ra) == CURLHE_OK) {
        std::string_view v = ra->value;
        if (!v.empty() && v.size() <= 6 && v.find_first_not_of("0123456789") == v.npos) {
          a.retry_after = std::chrono::seconds(std::stol(std::string(v)));
        }
      }
    }
    Release(std::move(conn));
    if (!done) {
      if (stop.stop_requested()) {
        a.cancelled = true;
      } else {
        a.error = base::Error("the HTTP request failed");
      }
      return a;
    }
    if (body.too_large) {
      a.error = base::Error(
          base::Format("the server's answer is larger than %zu bytes", options.max_response_bytes));
      return a;
    }
    if (a.result != CURLE_OK) {
      a.error =
          base::Error(base::Format("cannot reach the API server: %s",
                                   errbuf[0] != '\0' ? errbuf : curl->easy_strerror(a.result)));
      return a;
    }
    a.body = std::move(body.data);
    return a;
  }
};

ClusterClient::ClusterClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
ClusterClient::~ClusterClient() = default;

const ClientOptions& ClusterClient::options() const { return impl_->options; }

base::Result<std::unique_ptr<ClusterClient>> ClusterClient::New(ClientOptions options) {
  // The URL is not repeated in errors: it could hold credentials.
  auto parsed = boost::urls::parse_absolute_uri(options.server);
  if (!parsed) {
    return base::Error(
        base::Format("the server URL is not a URL: %s", parsed.error().message().c_str()));
  }
  boost::urls::url_view u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::https) {
    return base::Error("the server URL must use https");
  }
  if (!u.has_authority() || u.host().empty() || u.has_userinfo() || u.has_query() ||
      u.has_fragment()) {
    return base::Error("the server URL must have a host and no user, query or fragment");
  }
  if (options.exec && options.exec->command.empty()) {
    return base::Error("the credential plugin has no command");
  }
  if (base::Status s = LoadCurl(); !s.ok()) return s.error();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  return std::unique_ptr<ClusterClient>(new ClusterClient(std::move(impl)));
}

base::Result<std::unique_ptr<ClusterClient>> ClusterClient::FromKubeconfig(
    const std::string& path, const std::string& context) {
  // No namespace pointer is passed, so the context's default namespace is not kept; callers of Get
  // name one themselves.
  base::Result<ClientOptions> o = LoadKubeconfig(path, context);
  if (!o.ok()) return o.error();
  return New(std::move(*o));
}

base::Result<std::unique_ptr<ClusterClient>> ClusterClient::InCluster(std::string account_dir) {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (host == nullptr || *host == '\0' || port == nullptr || *port == '\0') {
    return base::Error(
        "not running in a cluster: KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT are unset");
  }
  boost::urls::url u;
  u.set_scheme_id(boost::urls::scheme::https);
  std::string_view h = host;
  // An IPv6 address needs brackets in a URL.
  if (h.find(':') != std::string_view::npos) {
    auto ip = boost::urls::parse_ipv6_address(h);
    if (!ip) return base::Error("KUBERNETES_SERVICE_HOST is not a host");
    u.set_host_ipv6(*ip);
  } else {
    if (h.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
        std::string_view::npos) {
      return base::Error("KUBERNETES_SERVICE_HOST is not a host");
    }
    u.set_host(h);
  }
  std::string_view p = port;
  if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::Error("KUBERNETES_SERVICE_PORT is not a port number");
  }
  u.set_port(p);
  ClientOptions options;
  options.server = std::string(u.buffer());
  // Neither file is opened here, so a missing token file shows up as an error from the first read.
  options.token_file = account_dir + "/token";
  options.ca_file = account_dir + "/ca.crt";
  return New(std::move(options));
}

base::Status ClusterClient::Get(std::stop_token stop, const ObjectKey& key, Object& obj) {
  // Chooses the path by the dynamic type of `obj`; its contents do not matter.
  std::vector<std::string_view> path = PathOf(obj, key);
  if (path.empty()) {
    return base::Error("the cluster client can read only secrets, features, feature sets and "
                       "data connectors");
  }
  if (!IsDNSLabel(key.Namespace)) {
    return base::Error(base::Format("invalid namespace %s: it must be a DNS label",
                                    base::QuoteForError(key.Namespace).c_str()));
  }
  if (!IsDNSSubdomain(key.Name)) {
    return base::Error(base::Format("invalid %s name %s: it must be a DNS subdomain",
                                    dynamic_cast<Secret*>(&obj) ? "secret" : "object",
                                    base::QuoteForError(key.Name).c_str()));
  }
  if (stop.stop_requested()) return base::Error("the read was cancelled");

  const ClientOptions& options = impl_->options;
  // The names were checked above; the segments are escaped all the same so
  // that nothing in them could reach another path.
  boost::urls::url url(options.server);
  // A trailing slash on the base would leave an empty segment before ours.
  while (!url.segments().empty() && url.segments().back().empty()) url.segments().pop_back();
  for (std::string_view seg : path) url.segments().push_back(seg);
  std::string target(url.buffer());

  const Clock::time_point deadline = Clock::now() + options.timeout;
  // One generator per thread, so concurrent readers need no lock for it.
  thread_local std::minstd_rand jitter(std::random_device{}());
  bool refreshed = false;
  std::condition_variable_any sleeper;
  std::mutex sleep_mu;
  for (int attempt = 0;; attempt++) {
    std::optional<internal::ExecCredential> plugin;
    // Asked for again on each attempt, so a credential that expires during the backoff is renewed;
    // usually this returns the cached one.
    if (options.exec) {
      base::Result<internal::ExecCredential> c = impl_->PluginCredential(stop, deadline, false);
      if (!c.ok()) {
        if (stop.stop_requested()) return base::Error("the read was cancelled");
        return c.error();
      }
      plugin = std::move(*c);
    }
    Impl::Attempt a = impl_->Run(stop, deadline, target, plugin ? &*plugin : nullptr);
    if (a.cancelled) return base::Error("the read was cancelled");
    if (a.error.empty() && a.code == 200) {
      if (dynamic_cast<Secret*>(&obj)) return DecodeInto<Secret>(a.body, obj);
      if (dynamic_cast<DataConnector*>(&obj)) return DecodeInto<DataConnector>(a.body, obj);
      if (dynamic_cast<Feature*>(&obj)) return DecodeInto<Feature>(a.body, obj);
      // FeatureSet is the one kind left, because PathOf has already turned away the others.
      return DecodeInto<FeatureSet>(a.body, obj);
    }
    // A plugin's credential the server refuses is renewed once.
    if (a.error.empty() && a.code == 401 && options.exec && !refreshed) {
      // The flag prevents an endless loop: a second 401 falls through and is returned as the
      // server's error. The renewed credential is cached, and the next pass picks it up without a
      // backoff, though it does count as an attempt.
      refreshed = true;
      base::Result<internal::ExecCredential> c = impl_->PluginCredential(stop, deadline, true);
      if (!c.ok()) return c.error();
      continue;
    }
    bool retry = a.error.empty() ? RetryableStatus(a.code) : RetryableCurl(a.result);
    base::Error failure = a.error.empty() ? ServerError(a.code, a.body) : a.error;
    // `attempt` starts at 0, so the default of 5 retries allows six attempts.
    if (!retry || attempt >= options.retry.max_retries) return failure;
    std::chrono::milliseconds wait;
    if (a.retry_after) {
      // The server's wait is used as it is, without the max_backoff cap; the deadline check below
      // still applies.
      wait = *a.retry_after;
    } else {
      // Capped exponential backoff with jitter: a random wait between half
      // and all of the step, so that many readers do not retry in step.
      auto step = options.retry.initial_backoff * (int64_t{1} << std::min(attempt, 20));
      // With the defaults, attempt 0 has a step of 100 ms and waits 50 to 100 ms; attempt 3 has
      // 800 ms and waits 400 to 800 ms. The shift stops at 20 so that the multiplication stays in
      // range for long retry counts.
      step = std::min(step, options.retry.max_backoff);
      int64_t half = step.count() / 2;
      wait = std::chrono::milliseconds(
          half + (half > 0 ? static_cast<int64_t>(jitter() % static_cast<uint64_t>(half + 1)) : 0));
    }
    // Gives up now rather than sleeping towards a certain timeout: with 30 seconds in all, a
    // Retry-After of 60 ends the read at once. The last failure is kept as the cause, so its
    // status can still be found.
    if (Clock::now() + wait >= deadline) {
      return base::Error::Wrap(
          base::Format("gave up after %d attempt%s, the next one would pass the deadline: %s",
                       attempt + 1, attempt == 0 ? "" : "s", failure.message().c_str()),
          failure);
    }
    std::unique_lock<std::mutex> lock(sleep_mu);
    // Nothing notifies this variable and the predicate is always false, so the sleep ends when the
    // time is up or stop is requested.
    sleeper.wait_until(lock, stop, Clock::now() + wait, [] { return false; });
    if (stop.stop_requested()) return base::Error("the read was cancelled");
  }
}

}  // namespace fenra::resources
