#include "front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace devserve {

namespace {

using Clock = std::chrono::steady_clock;

thread_local bool closing = false;

void drop(int fd) {
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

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

// One request's bytes: those the front read ahead, then the socket's, no read
// waiting past the request's deadline; the answer has a deadline of its own
// from its first byte.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, std::string ahead, Clock::time_point deadline, Clock::duration answer_time)
      : fd_(fd), buf_(std::move(ahead)), deadline_(deadline), answer_time_(answer_time) {}

  bool is_readable() const override { return pos_ < buf_.size() || wait_for(fd_, POLLIN, deadline_); }
  bool is_writable() const override {
    return wait_for(fd_, POLLOUT, answer_deadline_.value_or(Clock::now() + answer_time_));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buf_.size() && !fill()) return failed_ ? -1 : 0;
    size_t n = std::min(size, buf_.size() - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!answer_deadline_) answer_deadline_ = Clock::now() + answer_time_;
    for (size_t done = 0; done < size;) {
      ssize_t n = send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                                              wait_for(fd_, POLLOUT, *answer_deadline_)))) {
        continue;
      } else {
        failed_ = true;
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { name_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { name_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  bool failed() const { return failed_; }
  // What came after this request: the start of the next one.
  std::string rest() const { return buf_.substr(pos_); }

 private:
  // More bytes from the socket; false at its end, or with failed_ set when
  // the deadline passed or the read failed.
  bool fill() {
    buf_.clear();
    pos_ = 0;
    char chunk[16384];
    for (;;) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.assign(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_, POLLIN, deadline_)))
        continue;
      failed_ = true;
      return false;
    }
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  Clock::time_point deadline_;
  Clock::duration answer_time_;
  std::optional<Clock::time_point> answer_deadline_;
  bool failed_ = false;
};

constexpr char kTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n"
    "Content-Length: 38\r\nConnection: close\r\n\r\nThe request's headers are too large.\r\n";

}  // namespace

void close_after_answer() { closing = true; }

// The connections waiting for a whole request head, all read by one thread.
struct Server::Front {
  using Dispatch = std::function<void(int, std::string, Clock::time_point)>;

  struct Waiting {
    std::string bytes;
    size_t scanned = 0;  // bytes looked at for the head's end
    size_t lines = 0;
    Clock::time_point deadline;
    bool refused = false;  // answered 431; what else comes is read and dropped
    size_t dropped = 0;
  };

  Front(Limits l, Dispatch d) : limits(l), dispatch(std::move(d)) {
    epoll = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
  }
  ~Front() {
    for (auto& [fd, w] : waiting) drop(fd);
    for (auto& [fd, bytes] : arrived) drop(fd);
    close(epoll);
    close(wake);
  }

  // Any thread: a connection to wait for its next request, `ahead` its first bytes.
  void adopt(int fd, std::string ahead) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      arrived.emplace_back(fd, std::move(ahead));
    }
    poke();
  }

  void stop() {
    stopping = true;
    poke();
  }

  void run() {
    std::vector<epoll_event> events(256);
    while (!stopping) {
      int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout_ms());
      for (int k = 0; k < n; ++k) {
        if (events[k].data.fd == wake) {
          take_arrived();
        } else {
          read_from(events[k].data.fd);
        }
      }
      expire();
    }
  }

 private:
  // Wakes run() from its wait.
  void poke() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  int timeout_ms() const {
    if (waiting.empty()) return -1;
    Clock::time_point first = Clock::time_point::max();
    for (const auto& [fd, w] : waiting) first = std::min(first, w.deadline);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
  }

  void take_arrived() {
    uint64_t count = 0;
    (void)!::read(wake, &count, sizeof count);
    std::vector<std::pair<int, std::string>> taken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      taken.swap(arrived);
    }
    for (auto& [fd, ahead] : taken) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      Waiting& w = waiting[fd];
      w.bytes = std::move(ahead);
      w.deadline = Clock::now() + (w.bytes.empty() ? limits.idle : limits.deadline);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
      // A next request may have come whole with the last one.
      if (!w.bytes.empty()) look(fd, w);
    }
  }

  void read_from(int fd) {
    auto at = waiting.find(fd);
    if (at == waiting.end()) return;
    Waiting& w = at->second;
    char chunk[16384];
    size_t room = w.refused ? sizeof chunk : std::min(sizeof chunk, limits.head_bytes + 1 - w.bytes.size());
    ssize_t n = recv(fd, chunk, room, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) return forget(fd, true);
    // A client that keeps sending after the refusal is cut off.
    if (w.refused) {
      w.dropped += static_cast<size_t>(n);
      if (w.dropped > limits.head_bytes) forget(fd, true);
      return;
    }
    // The whole request must come within the deadline from its first byte.
    if (w.bytes.empty()) w.deadline = Clock::now() + limits.deadline;
    w.bytes.append(chunk, static_cast<size_t>(n));
    look(fd, w);
  }

  // Hands a whole head to a worker, or refuses one past the bounds.
  void look(int fd, Waiting& w) {
    size_t end = 0;
    for (; w.scanned < w.bytes.size() && end == 0; ++w.scanned) {
      if (w.bytes[w.scanned] != '\n') continue;
      ++w.lines;
      // The head ends at an empty line.
      if (w.scanned >= 2 && w.bytes[w.scanned - 1] == '\r' && w.bytes[w.scanned - 2] == '\n')
        end = w.scanned + 1;
    }
    size_t head = end ? end : w.bytes.size();
    if (head > limits.head_bytes || w.lines > limits.head_lines) {
      (void)!send(fd, kTooLarge, sizeof kTooLarge - 1, MSG_NOSIGNAL);
      shutdown(fd, SHUT_WR);
      w.refused = true;
      w.bytes = std::string();
      return;
    }
    if (end == 0) return;
    std::string bytes = std::move(w.bytes);
    Clock::time_point deadline = w.deadline;
    forget(fd, false);
    dispatch(fd, std::move(bytes), deadline);
  }

  void forget(int fd, bool close_it) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    waiting.erase(fd);
    if (close_it) drop(fd);
  }

  void expire() {
    Clock::time_point now = Clock::now();
    std::vector<int> late;
    for (const auto& [fd, w] : waiting)
      if (w.deadline <= now) late.push_back(fd);
    for (int fd : late) forget(fd, true);
  }

  Limits limits;
  Dispatch dispatch;
  int epoll = -1;
  int wake = -1;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> arrived;
  std::unordered_map<int, Waiting> waiting;
};

Server::Server(Limits limits, size_t threads)
    : limits_(limits), workers_(std::make_unique<httplib::ThreadPool>(threads)) {
  front_ = std::make_unique<Front>(limits, [this](int fd, std::string ahead, Clock::time_point deadline) {
    workers_->enqueue(
        [this, fd, ahead = std::move(ahead), deadline]() mutable { answer(fd, std::move(ahead), deadline); });
  });
  reader_ = std::thread([this] { front_->run(); });
}

Server::~Server() {
  front_->stop();
  reader_.join();
  workers_->shutdown();
}

void Server::widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

bool Server::process_and_close_socket(socket_t sock) {
  front_->adopt(sock, {});
  return true;
}

void Server::answer(int fd, std::string ahead, Clock::time_point deadline) {
  DeadlineStream stream(fd, std::move(ahead), deadline, limits_.deadline);
  closing = false;
  bool closed = false;
  bool ok = process_request(stream, false, closed, nullptr);
  if (!ok || closed || closing || stream.failed()) return drop(fd);
  front_->adopt(fd, stream.rest());
}

}  // namespace devserve
