// The development server's connections: one thread reads every request's
// head (its request line and headers) under a deadline and within bounds,
// and only a whole head reaches a worker thread. A client that sends slowly,
// sends nothing or sends headers without end then holds no worker, and the
// owner's requests are answered beside any number of them. An answer costs
// about what reading its file costs: it is sent uncompressed, and a Range
// header that asks for more than a few ranges, or for bytes twice, is ignored.
// No request text reaches a parser of the library that recurses over it
// (head.hpp).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace devserve {

struct Limits {
  // How long a connection may wait for the first byte of its next request.
  std::chrono::milliseconds idle;
  // From a request's first byte: its head and body must have come, and
  // later its answer must have been taken, within this each.
  std::chrono::milliseconds deadline;
  // The request line and headers together, in bytes and in lines.
  size_t head_bytes;
  size_t head_lines;
  // What the connections may hold together: heads not yet whole and the
  // ends of answers their clients have yet to take.
  size_t held_bytes;
};

// Called by a handler that answers without reading the request's body: the
// connection closes after the answer, so that the body is not taken for a
// next request.
void close_after_answer();

// Called by a handler for a request that carried the run's token: when
// connections or memory run short, those of other clients are ended first.
void trust_connection();

class Server : public httplib::Server {
 public:
  Server(Limits limits, size_t threads);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // After a bind: room for many connections not yet accepted, so that a
  // burst of them doesn't turn the owner's away.
  void widen_backlog();

 private:
  struct Front;
  // A connection passed between the front and a worker.
  struct Handoff {
    int fd = -1;
    uint64_t serial = 0;   // in the order connections were accepted
    bool trusted = false;  // a request on it carried the run's token
    std::string ahead;     // what came of its next request
    // The request's deadline, or with `unsent` the answer's.
    std::chrono::steady_clock::time_point deadline;
    std::string unsent;  // the end of an answer the client has yet to take
    bool close_after = false;
    // The Range header the front took out of the request's head, and the
    // ranges answered (head.hpp).
    std::string range;
    std::optional<httplib::Ranges> ranges;
  };
  bool process_and_close_socket(socket_t sock) override;
  // A worker's part: one request whose head `ahead` begins, then the
  // connection back to the front (with what of the answer the socket didn't
  // take at once) or closed.
  void answer(Handoff h);

  Limits limits_;
  std::unique_ptr<httplib::ThreadPool> workers_;
  std::unique_ptr<Front> front_;
  std::thread reader_;
};

}  // namespace devserve
