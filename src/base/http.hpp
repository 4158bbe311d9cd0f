// The HTTPS client every outside service is reached through (libcurl with
// OpenSSL): HTTPS only; redirects never followed (requests carry secrets);
// certificates checked against the system's trust store; User-Agent
// "Tallowmere/1.1"; one total time limit and one answer size limit per
// client. A new client, and so a new TLS connection, per request.
//
// Test seams, read from the environment: TLW_TEST_CA_FILE adds a certificate
// authority file to trust, and base_url() lets a loopback base address stand
// in for a service's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/util.hpp"

namespace http {

// No answer came: connection, TLS or time-limit failure, or a URL that is
// not https. what() is the client's description of it.
class NoAnswer : public util::Error {
 public:
  using util::Error::Error;
};

// An answer came but can't be taken: a redirect, one larger than the
// client's limit, or one that broke off before its end. what() says which,
// for the service's "unexpected response" sentence.
class Unexpected : public util::Error {
 public:
  using util::Error::Error;
};

struct Request {
  std::string method = "GET";  // "GET", "POST", "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::optional<std::string> body;                           // sent as given
  std::optional<std::pair<std::string, std::string>> basic;  // user, password
  std::optional<std::string> bearer;                         // token
};

struct Response {
  long status = 0;
  std::string body;
  std::string content_type;  // "" when the answer had none
};

// Answers past this size are refused unless a client says otherwise.
inline constexpr size_t kDefaultMaxAnswer = size_t{8} << 20;

class Client {
 public:
  // Throws util::Error with the library's own text when no client can be made.
  explicit Client(std::chrono::seconds timeout, size_t max_answer = kDefaultMaxAnswer);

  // Sends one request and answers whatever non-redirect status came back (a
  // 4xx or 5xx is an answer). Throws NoAnswer when none came, Unexpected for
  // a redirect, an answer body over the limit or one cut short; never holds
  // more than the limit of the body.
  Response send(const Request& r) const;

 private:
  std::chrono::seconds timeout_;
  size_t max_answer_;
};

// The base address to use for a service: the environment variable
// `test_env`, when it reads as exactly "https://", a loopback host
// (127.0.0.1, [::1] or localhost), an optional port and an optional plain
// path, else `production`. A trailing "/" is removed.
std::string base_url(std::string_view production, const char* test_env);

// At most the first 200 characters of text a service sent, for quoting in an
// error sentence, with "…" when cut; ill-formed UTF-8 becomes U+FFFD.
std::string excerpt(std::string_view text);

}  // namespace http
