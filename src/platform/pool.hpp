// The blocking pool: worker threads for the page's long commands, so the
// window's main thread never waits on the books, files or the network.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace pool {

// A pool that starts a new worker whenever every worker is busy (up to
// max_workers; beyond that tasks queue), and lets a worker that has been
// idle for idle_seconds end. Workers are detached: the pool lives for the
// process, so a long task never holds up quitting.
class Pool {
 public:
  explicit Pool(std::size_t max_workers = 64, int idle_seconds = 10);
  // Waits for the queued and running tasks, then for the workers to end.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues a task. A task that throws is contained: the exception goes to
  // on_fault (when given) on the same worker, with the exception's text.
  void submit(std::function<void()> task, std::function<void(const char* why)> on_fault = {});

  // Waits until no task is queued or running, for at most timeout_ms;
  // answers whether the pool went quiet.
  bool drain(int timeout_ms);

 private:
  struct Job {
    std::function<void()> task;
    std::function<void(const char*)> on_fault;
  };
  void work();
  static void fault(Job& job, const char* why) noexcept;

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable quiet_;
  std::condition_variable gone_;
  bool stopping_ = false;
  std::deque<Job> jobs_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;
  const std::size_t max_workers_;
  const int idle_seconds_;
};

// The process's pool for interface commands (created on first use, never
// destroyed).
Pool& blocking();

}  // namespace pool
