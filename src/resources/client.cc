#include "resources/client.h"

#include <curl/curl.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/duration.h"
#include "resources/internal/json.h"

namespace fenra::resources {

namespace {

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A DNS label as the cluster names namespaces: 1 to 63 of [a-z0-9-],
// starting and ending with a letter or digit.
bool IsDNSLabel(std::string_view s) {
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

base::Result<std::string> ReadFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error(base::Format("cannot read the %s file %s", what, path.c_str()));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Error(base::Format("cannot read the %s file %s", what, path.c_str()));
  return ss.str();
}

// The token file's text without surrounding whitespace. The token itself
// never appears in an error.
base::Result<std::string> ReadToken(const std::string& path) {
  base::Result<std::string> text = ReadFile(path, "token");
  if (!text.ok()) return text.error();
  std::string_view t = *text;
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
  if (t.empty()) return base::Error(base::Format("the token file %s is empty", path.c_str()));
  return std::string(t);
}

struct Body {
  std::string data;
  size_t limit;
  bool too_large = false;
};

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

base::Error ServerError(long code, const std::string& body) {
  auto e = std::make_shared<APIError>();
  e->code = code;
  std::string message;
  // The server explains failures with a Status object; use its message and reason when it has one.
  base::Result<internal::JsonValue> doc = internal::ParseJson(body);
  if (doc.ok() && doc->type == internal::JsonValue::Type::kObject) {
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

struct CurlEasy {
  CURL* h = curl_easy_init();
  ~CurlEasy() {
    if (h) curl_easy_cleanup(h);
  }
};

struct CurlMulti {
  CURLM* h = curl_multi_init();
  ~CurlMulti() {
    if (h) curl_multi_cleanup(h);
  }
};

struct CurlHeaders {
  curl_slist* list = nullptr;
  ~CurlHeaders() { curl_slist_free_all(list); }
  bool Add(const std::string& h) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

bool IsNotFound(const base::Error& e) {
  for (const base::ErrorData* d = e.data(); d != nullptr; d = d->cause.get()) {
    if (auto* api = dynamic_cast<const APIError*>(d)) {
      if (api->code == 404) return true;
    }
  }
  return false;
}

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
  InitCurl();
  return std::unique_ptr<ClusterClient>(new ClusterClient(std::move(options)));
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
  options.token_file = account_dir + "/token";
  options.ca_file = account_dir + "/ca.crt";
  return New(std::move(options));
}

base::Status ClusterClient::Get(std::stop_token stop, const ObjectKey& key, Object& obj) {
  auto* secret = dynamic_cast<Secret*>(&obj);
  if (secret == nullptr) return base::Error("the cluster client can read only secrets");
  if (!IsDNSLabel(key.Namespace)) {
    return base::Error(base::Format("invalid namespace %s: it must be a DNS label",
                                    base::QuoteForError(key.Namespace).c_str()));
  }
  if (!IsDNSSubdomain(key.Name)) {
    return base::Error(base::Format("invalid secret name %s: it must be a DNS subdomain",
                                    base::QuoteForError(key.Name).c_str()));
  }
  if (stop.stop_requested()) return base::Error("the read was cancelled");

  // The names were checked above; the segments are escaped all the same so
  // that nothing in them could reach another path.
  boost::urls::url url(options_.server);
  // A trailing slash on the base would leave an empty segment before ours.
  while (!url.segments().empty() && url.segments().back().empty()) url.segments().pop_back();
  for (std::string_view seg :
       {std::string_view("api"), std::string_view("v1"), std::string_view("namespaces"),
        std::string_view(key.Namespace), std::string_view("secrets"), std::string_view(key.Name)}) {
    url.segments().push_back(seg);
  }
  std::string target(url.buffer());

  CurlHeaders headers;
  bool headers_ok = headers.Add("Accept: application/json");
  if (!options_.token_file.empty()) {
    base::Result<std::string> token = ReadToken(options_.token_file);
    if (!token.ok()) return token.error();
    headers_ok = headers_ok && headers.Add("Authorization: Bearer " + *token);
  }
  CurlEasy easy;
  CurlMulti multi;
  if (!headers_ok || easy.h == nullptr || multi.h == nullptr) {
    return base::Error("cannot set up an HTTP request");
  }
  Body body{std::string(), options_.max_response_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "fenra");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (curl_multi_add_handle(multi.h, h) != CURLM_OK) {
    return base::Error("cannot set up an HTTP request");
  }

  // A stop request wakes the wait below at once.
  CURLM* m = multi.h;
  std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) break;
    int queued;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (stop.stop_requested()) break;
    if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(m, h);
  if (!done) {
    if (stop.stop_requested()) return base::Error("the read was cancelled");
    return base::Error("the HTTP request failed");
  }
  if (body.too_large) {
    return base::Error(
        base::Format("the server's answer is larger than %zu bytes", options_.max_response_bytes));
  }
  if (result != CURLE_OK) {
    return base::Error(base::Format("cannot reach the API server: %s",
                                    errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result)));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return ServerError(code, body.data);
  Secret read;
  base::Status st = DecodeJson(body.data, &read);
  if (!st.ok())
    return base::Error::Wrap("cannot read the server's answer: " + st.error().message(),
                             st.error());
  *secret = std::move(read);
  return {};
}

}  // namespace fenra::resources
