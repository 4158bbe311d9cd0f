// The Linux platform of tlw-listen: the recogniser of recognise.hpp, audio
// from the default PulseAudio source, and a small main loop of our own.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "listen.hpp"
#include "recognise.hpp"

namespace listen {
namespace {

constexpr int kRate = Recogniser::kRate;
// The speech detector calls speech over this long after the last voiced frame.
constexpr auto kDetectorLag = std::chrono::milliseconds(500);

// The main thread's loop: work handed over from other threads, and one
// repeating timer.
class MainLoop {
 public:
  void post(std::function<void()> f) {
    std::lock_guard<std::mutex> g(m_);
    queue_.push_back(std::move(f));
    cv_.notify_one();
  }
  void every(Clock::duration period, std::function<void()> f) {
    std::lock_guard<std::mutex> g(m_);
    period_ = period;
    timer_ = std::move(f);
    next_ = Clock::now() + period;
  }
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> g(m_);
        auto ready = [&] { return !queue_.empty() || (timer_ && Clock::now() >= next_); };
        if (timer_) {
          cv_.wait_until(g, next_, ready);
        } else {
          cv_.wait(g, ready);
        }
        if (!queue_.empty()) {
          job = std::move(queue_.front());
          queue_.pop_front();
        } else if (timer_ && Clock::now() >= next_) {
          next_ += period_;
          job = timer_;
        }
      }
      if (job) job();
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> timer_;
  Clock::duration period_{};
  Clock::time_point next_{};
};

// The audio handed from the capture thread to the recogniser, each buffer
// with the moment it was captured.
class Request {
 public:
  struct Buffer {
    std::vector<int16_t> samples;
    Clock::time_point at;
  };
  void append(Buffer buf) {
    std::lock_guard<std::mutex> g(m_);
    if (ended_) return;
    bufs_.push_back(std::move(buf));
    cv_.notify_one();
  }
  void end(bool failed) {
    std::lock_guard<std::mutex> g(m_);
    if (ended_) return;
    ended_ = true;
    failed_ = failed;
    cv_.notify_one();
  }
  // The next buffer; false at the end of the audio.
  bool next(Buffer& out) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return !bufs_.empty() || ended_; });
    if (bufs_.empty()) return false;
    out = std::move(bufs_.front());
    bufs_.pop_front();
    return true;
  }
  bool failed() {
    std::lock_guard<std::mutex> g(m_);
    return failed_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Buffer> bufs_;
  bool ended_ = false, failed_ = false;
};

class Linux : public Platform {
 public:
  void ask_speech_permission(std::function<void(bool)> answer) override {
    // The system asks nothing before recognition on the machine.
    loop_.post([answer = std::move(answer)] { answer(true); });
  }
  void ask_microphone_permission(std::function<void(bool)> answer) override {
    // Access to the sound server is the user's own; refusal shows when the input starts.
    loop_.post([answer = std::move(answer)] { answer(true); });
  }

  void watch_input(std::function<void()> at_end) override {
    std::thread([this, at_end = std::move(at_end)] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
      }
      loop_.post(at_end);
    }).detach();
  }

  bool make_recognizer(const std::string& locale) override {
    // Only the US English model is shipped.
    if (locale != kLocale || !Recogniser::installed(TLW_PS_MODELDIR)) return false;
    // Loading takes seconds on a busy machine: it goes on while the
    // microphone already records, so the first words are not lost.
    loading_ = std::async(std::launch::async, [] { return Recogniser::open(TLW_PS_MODELDIR); });
    return true;
  }
  // PocketSphinx never leaves the machine.
  bool on_device() override { return true; }
  void make_request() override { request_ = std::make_shared<Request>(); }

  bool start_audio() override {
    pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = kTapFrames * sizeof(int16_t);
    int err = 0;
    pa_ = pa_simple_new(nullptr, "tlw-listen", PA_STREAM_RECORD, nullptr, "Voice question", &spec, nullptr,
                        &attr, &err);
    if (!pa_) return false;
    std::thread([s = pa_, req = request_] {
      for (;;) {
        std::vector<int16_t> buf(kTapFrames);
        int e = 0;
        if (pa_simple_read(s, buf.data(), buf.size() * sizeof(int16_t), &e) < 0) return req->end(true);
        req->append({std::move(buf), Clock::now()});
      }
    }).detach();
    return true;
  }

  void start_recognition(std::function<void(const Report&)> handler) override {
    std::thread([this, req = request_, handler = std::move(handler)] {
      auto report = [&](Report r) { loop_.post([handler, r = std::move(r)] { handler(r); }); };
      Report failed;
      failed.error = true;
      std::unique_ptr<Recogniser> rec = loading_.get();
      if (!rec) return report(failed);
      // The words are decoded only at each pause in speech, the whole
      // recording at once, so every text shown is a whole question that was
      // checked against the sound; a half-heard one is never shown.
      std::vector<int16_t> heard;
      bool speaking = false;
      Request::Buffer buf;
      while (req->next(buf)) {
        heard.insert(heard.end(), buf.samples.begin(), buf.samples.end());
        if (!rec->follow(buf.samples.data(), buf.samples.size())) return report(failed);
        const bool now_speaking = rec->in_speech();
        if (now_speaking != speaking) {
          Report news;
          news.speech = now_speaking;
          news.spoken_at = buf.at - (now_speaking ? Clock::duration{} : kDetectorLag);
          report(news);
        }
        if (speaking && !now_speaking) {
          std::optional<Heard> h = rec->decode(heard);
          if (!h) return report(failed);
          Report r;
          r.text = h->text;
          r.rejected = !h->accepted;
          r.spoken_at = buf.at - kDetectorLag;
          report(std::move(r));
        }
        speaking = now_speaking;
      }
      if (req->failed()) report(failed);
    }).detach();
  }

  void schedule_ticks(std::function<void()> tick) override { loop_.every(kTick, std::move(tick)); }

  void stop_audio() override {
    // The capture thread may be waiting inside a read; the process ends right after.
    if (request_) request_->end(false);
  }
  Clock::time_point now() override { return Clock::now(); }
  void write_line(const std::string& line) override {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  [[noreturn]] void exit(int status) override {
    std::fflush(stdout);
    std::_Exit(status);
  }
  void run_loop() override { loop_.run(); }

 private:
  MainLoop loop_;
  std::future<std::unique_ptr<Recogniser>> loading_;
  std::shared_ptr<Request> request_;
  pa_simple* pa_ = nullptr;
};

}  // namespace

std::unique_ptr<Platform> system_platform() { return std::make_unique<Linux>(); }

}  // namespace listen
