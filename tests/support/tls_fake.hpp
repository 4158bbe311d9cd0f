// A fake outside service for tests: an HTTPS server on 127.0.0.1 with a
// throwaway certificate authority that the HTTP client is told to trust
// (TLW_TEST_CA_FILE). Register handlers on server(), then start().
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testenv {

class TlsFake {
 public:
  // One request as the fake received it.
  struct Seen {
    std::string method;
    std::string path;  // with the query string, if any
    httplib::Headers headers;
    std::string body;
  };

  TlsFake();
  TlsFake(const TlsFake&) = delete;
  TlsFake& operator=(const TlsFake&) = delete;
  ~TlsFake();

  httplib::SSLServer& server() { return server_; }
  // Binds an ephemeral port, serves on a thread, sets TLW_TEST_CA_FILE.
  void start();
  // "https://127.0.0.1:<port>"
  std::string base() const;
  std::vector<Seen> seen() const;

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex lock_;
  std::vector<Seen> seen_;
};

}  // namespace testenv
