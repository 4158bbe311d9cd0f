/*
 * Runs submitted jobs on detached worker threads that share one mutex-guarded queue. submit spawns
 * a worker only when idle workers are fewer than queued jobs and the cap allows it. Workers wait
 * on cv_ and end after an idle timeout or on stop. They signal quiet_ when nothing is queued or
 * running, and gone_ as each one ends.
 */
#include "platform/pool.hpp"

#include <chrono>
#include <exception>
#include <thread>

namespace pool {

Pool::Pool(std::size_t max_workers, int idle_seconds)
    : max_workers_(max_workers), idle_seconds_(idle_seconds) {}

Pool::~Pool() {
  std::unique_lock<std::mutex> lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  gone_.wait(lk, [this] { return workers_ == 0; });
}

void Pool::submit(std::function<void()> task, std::function<void(const char*)> on_fault) {
  bool spawn = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    jobs_.push_back({std::move(task), std::move(on_fault)});
    // For example, 2 idle workers and 3 queued jobs spawn a third worker; with 3 idle workers,
    // notify_one alone wakes one of them.
    if (idle_ < jobs_.size() && workers_ < max_workers_) {
      ++workers_;
      spawn = true;
    }
  }
  cv_.notify_one();
  if (!spawn) return;
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::exception& e) {
    // No new thread. A running worker takes the job when it is free; with
    // none at all, the job fails now rather than waiting for ever.
    Job orphan;
    {
      std::lock_guard<std::mutex> g(mu_);
      --workers_;
      gone_.notify_all();
      // While other workers live, one of them will take the job, so only a pool left with no
      // workers fails the newest job at once.
      if (workers_ > 0 || jobs_.empty()) return;
      orphan = std::move(jobs_.back());
      jobs_.pop_back();
    }
    fault(orphan, e.what());
  }
}

void Pool::fault(Job& job, const char* why) noexcept {
  if (!job.on_fault) return;
  try {
    job.on_fault(why);
  } catch (...) {
    // Nothing is left to tell.
  }
}

void Pool::work() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    ++idle_;
    bool got =
        cv_.wait_for(lk, std::chrono::seconds(idle_seconds_), [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    // A timeout, or a stop with an empty queue, ends this worker. While stopping, queued jobs
    // still run first.
    if (!got || jobs_.empty()) {
      --workers_;
      gone_.notify_all();
      return;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lk.unlock();
    try {
      job.task();
    } catch (const std::exception& e) {
      fault(job, e.what());
    } catch (...) {
      fault(job, "unknown fault");
    }
    // Clears the job so that its captures are destroyed before the lock is taken again.
    job = {};
    lk.lock();
    --busy_;
    if (busy_ == 0 && jobs_.empty()) quiet_.notify_all();
  }
}

bool Pool::drain(int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  return quiet_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                         [this] { return busy_ == 0 && jobs_.empty(); });
}

Pool& blocking() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace pool
