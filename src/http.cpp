/*
 * Sends single HTTPS requests through libcurl's easy interface. Building a Client initializes
 * libcurl once per process and checks that a handle can be made. send then builds a fresh handle
 * for each request and limits it, and every redirect, to HTTPS with TLS 1.2 or newer and verified
 * certificates. It applies the method, body, authentication and headers, and collects the body in
 * memory. Transport failures throw NoAnswer, while any HTTP status comes back as a Response, and
 * base_url picks the service root, taking a test override only when it points at this machine.
 */
#include "http.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace http {

namespace {

constexpr const char* kUserAgent = "Tallowmere/1.1";

// rc is static, so a failed initialization is reported again to every later caller rather than
// retried.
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

// Returning the full byte count tells libcurl that all the data was taken; a smaller count would
// make it abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A setting libcurl refuses is a client that can't be built.
template <class T>
void set(CURL* h, CURLoption option, T value) {
  CURLcode rc = curl_easy_setopt(h, option, value);
  if (rc != CURLE_OK) throw util::Error(curl_easy_strerror(rc));
}

}  // namespace

Client::Client(std::chrono::seconds timeout) : timeout_(timeout) {
  global_init();
  // The probe handle is freed at once; it only proves that handles can be made before any request
  // is sent.
  std::unique_ptr<CURL, Easy> probe(curl_easy_init());
  if (!probe) throw util::Error("The HTTP client could not be started");
}

Response Client::send(const Request& r) const {
  std::unique_ptr<CURL, Easy> h(curl_easy_init());
  if (!h) throw util::Error("The HTTP client could not be started");
  CURL* e = h.get();
  // Zeroed so that an empty first byte means libcurl wrote no detail, which the throw after
  // perform checks.
  char error[CURL_ERROR_SIZE] = {0};
  std::string body;

  set(e, CURLOPT_ERRORBUFFER, error);
  set(e, CURLOPT_URL, r.url.c_str());
  // HTTPS only, for the request and for every redirect it is sent on.
  set(e, CURLOPT_PROTOCOLS_STR, "https");
  set(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(e, CURLOPT_FOLLOWLOCATION, 1L);
  set(e, CURLOPT_MAXREDIRS, 10L);
  set(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(e, CURLOPT_SSL_VERIFYPEER, 1L);
  set(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Tests trust their own authority as well; the system's stay trusted.
  if (const char* ca = std::getenv("TLW_TEST_CA_FILE"); ca && *ca) set(e, CURLOPT_CAINFO, ca);
  set(e, CURLOPT_USERAGENT, kUserAgent);
  set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count() * 1000));
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_WRITEFUNCTION, collect);
  set(e, CURLOPT_WRITEDATA, &body);

  // A POST without a body sends an empty one. COPYPOSTFIELDS makes libcurl keep its own copy, and
  // setting the size first lets bodies containing zero bytes go out whole.
  if (r.method == "POST") {
    const std::string& data = r.body ? *r.body : std::string();
    set(e, CURLOPT_POST, 1L);
    set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    set(e, CURLOPT_COPYPOSTFIELDS, data.c_str());
  } else if (r.method != "GET") {
    set(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // Other verbs set a custom request method and send a body only when one is given; GET sends
    // none.
    if (r.body) {
      set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      set(e, CURLOPT_COPYPOSTFIELDS, r.body->c_str());
    }
  }

  // Basic credentials win when both basic and bearer are set.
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
    // curl_slist_append returns the head of the grown list, or null on failure. Releasing before
    // reset keeps the unique_ptr from freeing the old head, which is part of the new list. On
    // failure the old list is still owned and gets freed.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) throw util::Error("The HTTP client could not be started");
    (void)headers.release();
    headers.reset(grown);
  }
  if (headers) set(e, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(e);
  // Prefers libcurl's detailed message from the error buffer over the generic text for the code.
  if (rc != CURLE_OK) throw NoAnswer(error[0] ? error : curl_easy_strerror(rc));

  Response out;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
  char* type = nullptr;
  // content_type stays empty when the server sent no type.
  if (curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) out.content_type = type;
  out.body = std::move(body);
  return out;
}

std::string base_url(std::string_view production, const char* test_env) {
  std::string chosen(production);
  if (const char* v = std::getenv(test_env); v && *v) {
    std::string_view t(v);
    for (std::string_view host : {"https://127.0.0.1", "https://[::1]", "https://localhost"}) {
      if (t.substr(0, host.size()) != host) continue;
      std::string_view rest = t.substr(host.size());
      if (rest.empty() || rest[0] == ':' || rest[0] == '/') {
        chosen = std::string(t);
        break;
      }
    }
  }
  while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
  return chosen;
}

}  // namespace http
