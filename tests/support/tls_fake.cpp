#include "tls_fake.hpp"

#include <stdlib.h>

#include <chrono>
#include <stdexcept>

#ifndef TLW_FIXTURES_DIR
#error "TLW_FIXTURES_DIR must name tests/fixtures"
#endif

namespace testenv {

namespace {
const std::string kTls = std::string(TLW_FIXTURES_DIR) + "/tls/";
}

TlsFake::TlsFake() : server_((kTls + "server.pem").c_str(), (kTls + "server-key.pem").c_str()) {
  if (!server_.is_valid()) throw std::runtime_error("the fake service's certificate could not be loaded");
  // Recorded before the handler answers, so a test sees every request its
  // call made as soon as the call returns.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::string path = req.path;
    if (!req.params.empty()) {
      path += '?';
      bool first = true;
      for (const auto& [k, v] : req.params) {
        if (!first) path += '&';
        first = false;
        path += k + "=" + v;
      }
    }
    std::lock_guard<std::mutex> g(lock_);
    seen_.push_back({req.method, path, req.headers, req.body});
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

TlsFake::~TlsFake() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void TlsFake::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the fake service could not bind a port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  setenv("TLW_TEST_CA_FILE", (kTls + "ca.pem").c_str(), 1);
}

std::string TlsFake::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<TlsFake::Seen> TlsFake::seen() const {
  std::lock_guard<std::mutex> g(lock_);
  return seen_;
}

}  // namespace testenv
