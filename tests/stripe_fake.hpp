// A stand-in for the card-payment service on loopback HTTPS: canned replies
// per method and path, every request recorded before it is answered.
#pragma once

#include <stdlib.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tls_fake.hpp"

namespace stripefake {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string auth;
  std::string content_type;
  std::string body;
};

class Fake {
 public:
  Fake() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(lock_);
      seen_.push_back({req.method, req.target, req.get_header_value("Authorization"),
                       req.get_header_value("Content-Type"), req.body});
      if (auto f = answerers_.find(req.method + " " + req.path); f != answerers_.end()) {
        res.set_content(f->second(req), "application/json");
        return;
      }
      // A reply for the exact target first, then one for the path.
      auto it = replies_.find(req.method + " " + req.target);
      if (it == replies_.end()) it = replies_.find(req.method + " " + req.path);
      if (it == replies_.end() || it->second.empty()) {
        res.status = 404;
        res.set_content(R"({"error":{"message":"No such route"}})", "application/json");
        return;
      }
      Reply r = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();  // the last reply stays
      res.status = r.status;
      if (!r.location.empty()) res.set_header("Location", r.location);
      if (!r.cut) {
        res.set_content(r.body, "application/json");
        return;
      }
      // Promises more than it sends, then closes the connection.
      res.set_content_provider(r.body.size() + 100, "application/json",
                               [body = r.body](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(body.data(), body.size());
                                 return false;
                               });
    };
    tls_.server().Get(R"(/.*)", handle);
    tls_.server().Post(R"(/.*)", handle);
    tls_.start();
    setenv("TLW_TEST_STRIPE_BASE", tls_.base().c_str(), 1);
  }
  ~Fake() {
    unsetenv("TLW_TEST_STRIPE_BASE");
    unsetenv("TLW_TEST_CA_FILE");
  }

  // Queues a reply for "GET /v1/account" and the like (a path, or a path
  // with its query string as sent).
  void on(const std::string& method_path, int status, const std::string& body) {
    std::lock_guard<std::mutex> g(lock_);
    replies_[method_path].push_back({status, body, "", false});
  }
  // Replaces every reply queued for the route.
  void set(const std::string& method_path, int status, const std::string& body) {
    std::lock_guard<std::mutex> g(lock_);
    replies_[method_path] = {{status, body, "", false}};
  }
  // One that points elsewhere ("Location"), or breaks off after the body.
  struct Odd {
    std::string location;
    bool cut = false;
  };
  void set(const std::string& method_path, int status, const std::string& body, Odd odd) {
    std::lock_guard<std::mutex> g(lock_);
    replies_[method_path] = {{status, body, std::move(odd.location), odd.cut}};
  }
  // Answers a path by what `f` makes of each request (its query, say),
  // ahead of any canned reply.
  using Answerer = std::function<std::string(const httplib::Request&)>;
  void answer(const std::string& method_path, Answerer f) {
    std::lock_guard<std::mutex> g(lock_);
    answerers_[method_path] = std::move(f);
  }
  std::vector<Request> seen() const {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }
  void clear_seen() {
    std::lock_guard<std::mutex> g(lock_);
    seen_.clear();
  }

 private:
  struct Reply {
    int status;
    std::string body;
    std::string location;
    bool cut = false;
  };
  testenv::TlsFake tls_;
  mutable std::mutex lock_;
  std::map<std::string, std::deque<Reply>> replies_;
  std::map<std::string, Answerer> answerers_;
  std::vector<Request> seen_;
};

}  // namespace stripefake
