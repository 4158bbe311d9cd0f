#include "front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "head.hpp"

namespace devserve {

namespace {

using Clock = std::chrono::steady_clock;

thread_local bool closing = false;
thread_local bool trusted = false;

// Waits until `fd` is ready for `events` or `deadline` passes; true when ready.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

void name_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.ss_family != AF_INET) return;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(in->sin_port);
}

// One request's bytes: those the front read ahead, then the socket's, none
// read past the request's deadline. Its answer is sent as far as the socket
// takes it at once; the rest is kept for the front to send, so that a client
// that doesn't read holds no worker, when `keep` allows that many bytes more.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, std::string ahead, Clock::time_point deadline, std::function<bool(size_t)> keep)
      : fd_(fd), buf_(std::move(ahead)), deadline_(deadline), keep_(std::move(keep)) {}

  bool is_readable() const override { return pos_ < buf_.size() || wait_for(fd_, POLLIN, deadline_); }
  bool is_writable() const override { return !failed_; }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buf_.size() && !fill()) return failed_ ? -1 : 0;
    size_t n = std::min(size, buf_.size() - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!answer_start_) answer_start_ = Clock::now();
    size_t done = 0;
    while (unsent_.empty() && done < size) {
      ssize_t n = send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        failed_ = true;
        return -1;
      }
    }
    if (done < size && !keep_(size - done)) {
      failed_ = true;
      return -1;
    }
    unsent_.append(ptr + done, size - done);
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { name_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { name_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  bool failed() const { return failed_; }
  // What came after this request: the start of the next one.
  std::string rest() const { return buf_.substr(pos_); }
  // The part of the answer the socket has not yet taken.
  std::string& unsent() { return unsent_; }
  Clock::time_point answer_start() const { return answer_start_.value_or(Clock::now()); }

 private:
  // More bytes from the socket; false at its end, or with failed_ set when
  // the deadline passed (however fast the bytes come) or the read failed.
  bool fill() {
    buf_.clear();
    pos_ = 0;
    char chunk[16384];
    for (;;) {
      if (Clock::now() >= deadline_) break;
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.assign(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno != EINTR && !((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_, POLLIN, deadline_)))
        break;
    }
    failed_ = true;
    return false;
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  Clock::time_point deadline_;
  std::function<bool(size_t)> keep_;
  std::optional<Clock::time_point> answer_start_;
  std::string unsent_;
  bool failed_ = false;
};

// Before a request is routed: the Range the front took out of its head, when
// answered; and no answer is compressed, as the library would do afresh for
// each request at brotli's slowest setting, which a loopback client gains
// nothing from.
void bound_cost(httplib::Request& req, const std::string& range, const std::optional<httplib::Ranges>& ranges) {
  if (ranges) {
    req.ranges = *ranges;
    // The library answers a file 206 by the header's presence.
    req.headers.emplace("Range", range);
  }
  req.headers.erase("Accept-Encoding");
}

constexpr char kTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n"
    "Content-Length: 38\r\nConnection: close\r\n\r\nThe request's headers are too large.\r\n";
constexpr char kControl[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
    "Content-Length: 47\r\nConnection: close\r\n\r\nThe request's path holds a control character.\r\n";

}  // namespace

void close_after_answer() { closing = true; }
void trust_connection() { trusted = true; }

// The connections waiting for a whole request head, or for their client to
// take the rest of an answer, all served by one thread.
struct Server::Front {
  using Dispatch = std::function<void(Handoff)>;

  struct Conn {
    uint64_t serial = 0;
    bool trusted = false;
    std::string bytes;   // what came of the next request
    size_t scanned = 0;  // bytes looked at for the head's end
    size_t lines = 0;
    Clock::time_point deadline;
    bool refused = false;  // answered 431; what else comes is read and dropped
    size_t dropped = 0;
    std::string unsent;  // while not empty, the connection is written, not read
    size_t sent = 0;
    bool close_after = false;
  };

  // `files`: the process's limit of open files; `threads`: the workers, each
  // of which may open a served file or the books beside the connections.
  Front(Limits l, size_t files, size_t threads, Dispatch d) : limits(l), dispatch(std::move(d)) {
    const size_t reserve = 2 * threads + 64;
    room = files > 2 * reserve ? files - reserve : files / 2;
    most = room + (files - room) / 2;
    epoll = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
  }
  ~Front() {
    for (auto& [fd, c] : conns) end(fd);
    for (Handoff& h : arrived) end(h.fd);
    close(epoll);
    close(wake);
  }

  // The accepting thread: a connection just accepted. Far past the room, it
  // waits for the front to end older connections before taking more, so
  // that the process doesn't run out of files.
  void accepted(int fd) {
    if (open >= most) {
      std::unique_lock<std::mutex> lock(mutex);
      shed_some.wait_for(lock, std::chrono::milliseconds(50), [this] { return open < most || stopping; });
    }
    ++open;
    adopt(Handoff{fd, ++serials, false, {}, {}, {}, false, {}, {}});
  }

  // Any thread: a connection to wait for its next request, or to finish its answer.
  void adopt(Handoff h) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      arrived.push_back(std::move(h));
    }
    poke();
  }

  // Any thread: whether an answer's `n` bytes more may wait for its client
  // to take them. Past the bound the front ends the oldest other clients'
  // connections; past twice the bound an answer to another client ends its
  // own, so that a burst of them can't outrun the front.
  bool keep(size_t n, bool trusted) {
    if (held.fetch_add(n) + n <= 2 * limits.held_bytes || trusted) return true;
    held -= n;
    return false;
  }
  void release(size_t n) { held -= n; }

  // Any thread: closes a connection.
  void end(int fd) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
    --open;
  }

  void stop() {
    stopping = true;
    poke();
    shed_some.notify_all();
  }

  void run() {
    std::vector<epoll_event> events(256);
    while (!stopping) {
      int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout_ms());
      for (int k = 0; k < n; ++k) {
        int fd = events[k].data.fd;
        if (fd == wake) {
          take_arrived();
        } else if (auto at = conns.find(fd); at != conns.end()) {
          if (at->second.unsent.empty()) {
            read_from(fd, at->second);
          } else {
            write_to(fd, at->second);
          }
        }
      }
      expire();
      shed();
    }
  }

 private:
  // Wakes run() from its wait.
  void poke() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  int timeout_ms() const {
    if (conns.empty()) return -1;
    Clock::time_point first = Clock::time_point::max();
    for (const auto& [fd, c] : conns) first = std::min(first, c.deadline);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
  }

  void take_arrived() {
    uint64_t count = 0;
    (void)!::read(wake, &count, sizeof count);
    std::vector<Handoff> taken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      taken.swap(arrived);
    }
    for (Handoff& h : taken) {
      fcntl(h.fd, F_SETFL, fcntl(h.fd, F_GETFL) | O_NONBLOCK);
      Conn& c = conns[h.fd];
      c.serial = h.serial;
      c.trusted = h.trusted;
      c.bytes = std::move(h.ahead);
      held += c.bytes.size();  // the answer's end was counted as kept
      epoll_event ev{};
      ev.data.fd = h.fd;
      if (h.unsent.empty()) {
        ev.events = EPOLLIN;
        epoll_ctl(epoll, EPOLL_CTL_ADD, h.fd, &ev);
        const bool fresh = c.bytes.empty();
        start_reading(h.fd, c);
        // Its request has most often come with it: read it before older
        // connections are shed, which a burst of newer ones may outnumber.
        if (fresh) read_from(h.fd, c);
      } else {
        c.unsent = std::move(h.unsent);
        c.close_after = h.close_after;
        c.deadline = h.deadline;
        ev.events = EPOLLOUT;
        epoll_ctl(epoll, EPOLL_CTL_ADD, h.fd, &ev);
      }
    }
  }

  void start_reading(int fd, Conn& c) {
    c.deadline = Clock::now() + (c.bytes.empty() ? limits.idle : limits.deadline);
    // A next request may have come whole with the last one.
    if (!c.bytes.empty()) look(fd, c);
  }

  void read_from(int fd, Conn& c) {
    char chunk[16384];
    size_t room_left =
        c.refused ? sizeof chunk : std::min(sizeof chunk, limits.head_bytes + 1 - c.bytes.size());
    ssize_t n = recv(fd, chunk, room_left, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) return forget(fd, true);
    // A client that keeps sending after the refusal is cut off.
    if (c.refused) {
      c.dropped += static_cast<size_t>(n);
      if (c.dropped > limits.head_bytes) forget(fd, true);
      return;
    }
    // The whole request must come within the deadline from its first byte.
    if (c.bytes.empty()) c.deadline = Clock::now() + limits.deadline;
    c.bytes.append(chunk, static_cast<size_t>(n));
    held += static_cast<size_t>(n);
    look(fd, c);
  }

  // Sends what the socket takes of an answer; once all is taken the
  // connection waits for its next request, or closes.
  void write_to(int fd, Conn& c) {
    while (c.sent < c.unsent.size()) {
      ssize_t n = send(fd, c.unsent.data() + c.sent, c.unsent.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else if (n >= 0 || errno != EINTR) {
        return forget(fd, true);
      }
    }
    if (c.close_after) return forget(fd, true);
    held -= c.unsent.size();
    c.unsent = std::string();
    c.sent = 0;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
    start_reading(fd, c);
  }

  // Hands a whole head to a worker, or refuses one past the bounds.
  void look(int fd, Conn& c) {
    size_t end_at = 0;
    for (; c.scanned < c.bytes.size() && end_at == 0; ++c.scanned) {
      if (c.bytes[c.scanned] != '\n') continue;
      ++c.lines;
      // The head ends at an empty line.
      if (c.scanned >= 2 && c.bytes[c.scanned - 1] == '\r' && c.bytes[c.scanned - 2] == '\n')
        end_at = c.scanned + 1;
    }
    size_t head = end_at ? end_at : c.bytes.size();
    if (head > limits.head_bytes || c.lines > limits.head_lines) return refuse(fd, c, kTooLarge);
    if (end_at == 0) return;
    Head checked = check_head(c.bytes, end_at);
    if (checked.refused) return refuse(fd, c, kControl);
    held -= c.bytes.size();
    Handoff h{fd, c.serial, c.trusted, std::exchange(c.bytes, std::string()), c.deadline, {}, false,
              std::move(checked.range), std::move(checked.ranges)};
    forget(fd, false);
    dispatch(std::move(h));
  }

  // Answers `canned` and reads no more of the connection's requests.
  template <size_t N>
  void refuse(int fd, Conn& c, const char (&canned)[N]) {
    (void)!send(fd, canned, N - 1, MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    c.refused = true;
    held -= c.bytes.size();
    c.bytes = std::string();
  }

  void forget(int fd, bool close_it) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    auto at = conns.find(fd);
    if (at != conns.end()) {
      held -= at->second.bytes.size() + at->second.unsent.size();
      conns.erase(at);
    }
    if (close_it) end(fd);
  }

  void expire() {
    Clock::time_point now = Clock::now();
    std::vector<int> late;
    for (const auto& [fd, c] : conns)
      if (c.deadline <= now) late.push_back(fd);
    for (int fd : late) forget(fd, true);
  }

  // While more connections are open than the process may hold, or their
  // heads and untaken answers hold more memory than allowed, ends the oldest
  // connections that never carried the run's token (for memory, those that
  // hold some), down to seven eighths of the bound at once: each new
  // connection then doesn't cost a pass over all the others.
  void shed() {
    const bool many = open > room, heavy = held > limits.held_bytes;
    if (!many && !heavy) return;
    std::vector<std::pair<uint64_t, int>> oldest;
    for (const auto& [fd, c] : conns)
      if (!c.trusted) oldest.emplace_back(c.serial, fd);
    std::sort(oldest.begin(), oldest.end());
    for (const auto& [serial, fd] : oldest) {
      const bool need_room = many && open > room - room / 8;
      const bool need_memory = heavy && held > limits.held_bytes - limits.held_bytes / 8;
      if (!need_room && !need_memory) break;
      const Conn& c = conns.at(fd);
      if (need_room || !c.bytes.empty() || !c.unsent.empty()) forget(fd, true);
    }
    shed_some.notify_all();
  }

  Limits limits;
  size_t room = 0;  // connections held before the oldest are ended
  size_t most = 0;  // connections held before accepting waits
  std::condition_variable shed_some;
  Dispatch dispatch;
  int epoll = -1;
  int wake = -1;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> open{0};
  std::atomic<uint64_t> serials{0};
  // Bytes of heads not yet whole and of answers not yet taken, these counted
  // from the worker that keeps them.
  std::atomic<size_t> held{0};
  std::mutex mutex;
  std::vector<Handoff> arrived;
  std::unordered_map<int, Conn> conns;
};

namespace {

// The process's limit of open files, first raised as far as the system allows.
size_t file_limit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 256;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return static_cast<size_t>(std::min<rlim_t>(files.rlim_cur, 1u << 24));
}

// Runs a connection's hand-over on the accepting thread itself: no socket
// waits uncounted between its acceptance and the front.
class OnAcceptingThread final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

Server::Server(Limits limits, size_t threads)
    : limits_(limits), workers_(std::make_unique<httplib::ThreadPool>(threads)) {
  front_ = std::make_unique<Front>(limits, file_limit(), threads, [this](Handoff h) {
    workers_->enqueue([this, h = std::move(h)]() mutable { answer(std::move(h)); });
  });
  new_task_queue = [] { return new OnAcceptingThread; };
  reader_ = std::thread([this] { front_->run(); });
}

Server::~Server() {
  front_->stop();
  reader_.join();
  workers_->shutdown();
}

void Server::widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

bool Server::process_and_close_socket(socket_t sock) {
  front_->accepted(sock);
  return true;
}

void Server::answer(Handoff h) {
  closing = false;
  trusted = false;
  DeadlineStream stream(h.fd, std::move(h.ahead), h.deadline,
                        [&](size_t n) { return front_->keep(n, h.trusted || trusted); });
  bool closed = false;
  bool ok = process_request(stream, false, closed,
                            [&h](httplib::Request& req) { bound_cost(req, h.range, h.ranges); });
  h.trusted = h.trusted || trusted;
  h.close_after = !ok || closed || closing;
  if (stream.failed() || (h.close_after && stream.unsent().empty())) {
    front_->release(stream.unsent().size());
    return front_->end(h.fd);
  }
  h.ahead = h.close_after ? std::string() : stream.rest();
  h.unsent = std::move(stream.unsent());
  h.deadline = stream.answer_start() + limits_.deadline;
  front_->adopt(std::move(h));
}

}  // namespace devserve
