#include "base/http.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace http {

namespace {

constexpr const char* kUserAgent = "Tallowmere/1.1";

void global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) throw util::Error(curl_easy_strerror(rc));
}

struct Easy {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct Slist {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The body as it arrives, never past the limit. Answering less than was
// handed over makes libcurl end the transfer; nothing may throw through it.
struct Sink {
  std::string body;
  size_t limit = 0;
  bool over = false;
};

size_t collect(char* data, size_t size, size_t count, void* out) noexcept {
  auto* sink = static_cast<Sink*>(out);
  const size_t n = size * count;
  if (n > sink->limit - sink->body.size()) {
    sink->over = true;
    return 0;
  }
  try {
    sink->body.append(data, n);
  } catch (...) {
    sink->over = true;
    return 0;
  }
  return n;
}

std::string size_text(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " bytes";
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// A path of plain characters only: nothing that could end the authority
// early, start a query or read differently to another URL parser.
bool plain_path(std::string_view s) {
  for (char ch : s) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '/' ||
              ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (!ok) return false;
  }
  return true;
}

// "https://" + loopback host + optional ":port" + optional plain path.
bool loopback_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!plain_path(path)) return false;
  for (std::string_view host : {"127.0.0.1", "[::1]", "localhost"}) {
    if (!authority.starts_with(host)) continue;
    std::string_view port = authority.substr(host.size());
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    port.remove_prefix(1);
    return digits(port) && port.size() <= 5 && std::stoul(std::string(port)) <= 65535;
  }
  return false;
}

// A setting libcurl refuses is a client that can't be built.
template <class T>
void set(CURL* h, CURLoption option, T value) {
  CURLcode rc = curl_easy_setopt(h, option, value);
  if (rc != CURLE_OK) throw util::Error(curl_easy_strerror(rc));
}

}  // namespace

Client::Client(std::chrono::seconds timeout, size_t max_answer) : timeout_(timeout), max_answer_(max_answer) {
  global_init();
  std::unique_ptr<CURL, Easy> probe(curl_easy_init());
  if (!probe) throw util::Error("The HTTP client could not be started");
}

Response Client::send(const Request& r) const {
  std::unique_ptr<CURL, Easy> h(curl_easy_init());
  if (!h) throw util::Error("The HTTP client could not be started");
  CURL* e = h.get();
  char error[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.limit = max_answer_;

  set(e, CURLOPT_ERRORBUFFER, error);
  set(e, CURLOPT_URL, r.url.c_str());
  // HTTPS only. Every request carries a secret (a key, a token in its
  // address, the books' figures), so a redirect is never followed: it would
  // hand them to whatever host the answer names.
  set(e, CURLOPT_PROTOCOLS_STR, "https");
  set(e, CURLOPT_FOLLOWLOCATION, 0L);
  set(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(e, CURLOPT_SSL_VERIFYPEER, 1L);
  set(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Tests trust their own authority as well; the system's stay trusted.
  if (const char* ca = std::getenv("TLW_TEST_CA_FILE"); ca && *ca) set(e, CURLOPT_CAINFO, ca);
  set(e, CURLOPT_USERAGENT, kUserAgent);
  set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count() * 1000));
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_WRITEFUNCTION, collect);
  set(e, CURLOPT_WRITEDATA, &sink);
  // A declared length past the limit is refused before any of it is read.
  set(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_answer_));

  if (r.method == "POST") {
    const std::string& data = r.body ? *r.body : std::string();
    set(e, CURLOPT_POST, 1L);
    set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    set(e, CURLOPT_COPYPOSTFIELDS, data.c_str());
  } else if (r.method != "GET") {
    set(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.body) {
      set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      set(e, CURLOPT_COPYPOSTFIELDS, r.body->c_str());
    }
  }

  if (r.basic) {
    set(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(e, CURLOPT_USERNAME, r.basic->first.c_str());
    set(e, CURLOPT_PASSWORD, r.basic->second.c_str());
  } else if (r.bearer) {
    set(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    set(e, CURLOPT_XOAUTH2_BEARER, r.bearer->c_str());
  }

  std::unique_ptr<curl_slist, Slist> headers;
  for (const auto& [name, value] : r.headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) throw util::Error("The HTTP client could not be started");
    (void)headers.release();
    headers.reset(grown);
  }
  if (headers) set(e, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(e);
  Response out;
  if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status) != CURLE_OK) out.status = 0;
  if (rc != CURLE_OK) {
    if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
      throw Unexpected("the answer is larger than " + size_text(max_answer_));
    // A status line came, so the service answered and the answer broke off.
    if (out.status != 0) throw Unexpected("the answer broke off before its end");
    throw NoAnswer(error[0] ? error : curl_easy_strerror(rc));
  }
  if (out.status >= 300 && out.status <= 399)
    throw Unexpected("the answer was a redirect (" + std::to_string(out.status) + ")");
  char* type = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) out.content_type = type;
  out.body = std::move(sink.body);
  return out;
}

std::string base_url(std::string_view production, const char* test_env) {
  std::string chosen(production);
  if (const char* v = std::getenv(test_env); v && loopback_https(v)) chosen = v;
  while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
  return chosen;
}

std::string excerpt(std::string_view text) {
  constexpr size_t kChars = 200;
  size_t chars = 0, end = 0;
  while (end < text.size() && chars < kChars) {
    // A lead byte and at most three continuation bytes make one character;
    // any other byte counts as one.
    const bool lead = static_cast<unsigned char>(text[end++]) >= 0xC0;
    for (int k = 0;
         lead && k < 3 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++k)
      ++end;
    ++chars;
  }
  std::string out = util::utf8_lossy(text.substr(0, end));
  if (end < text.size()) out += "\u2026";
  return out;
}

}  // namespace http
