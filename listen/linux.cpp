// The Linux platform of tlw-listen: PocketSphinx with the US English
// acoustic model and our own grammar of questions about the books, audio
// from the default PulseAudio source, and a small main loop of our own.
#include <pocketsphinx.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sphinxbase/err.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "listen.hpp"

namespace listen {
namespace {

// A general English model mishears most questions; a closed grammar of the
// questions people ask about their books is recognised well.
const char* const kGrammar = R"(#JSGF V1.0;

grammar books;

public <question> = <figure_q> | <spend_q> | <owe_q> | <invoice_q> | <review_q> | <top_q> | <compare_q> | <account_q>;

<figure_q> = (what | how much) (was | is | were | are) [my | our | the] <figure> [<period>];
<spend_q> = how much (did | do) (i | we) (spend | make | earn | pay) [(on | for) <category>] [<period>];
<owe_q> = (who owes (me | us) [money] | which customers (owe (me | us) [money] | have not paid | haven't paid) | how much (am i | are we) owed);
<invoice_q> = ([show [me] | list] [all] [my | the] <invoice_state> (invoices | quotes) [<period>]) | (how many <invoice_state> invoices (do | did) (i | we) have [<period>]);
<review_q> = (how many transactions (need | needs) review) | ([show [me]] [the] transactions [that] (need | needs) review) | (what needs review);
<top_q> = (what (are | were) [my | our] (biggest | largest | top) (expenses | customers | costs) [<period>]) | (who (are | were) [my | our] (biggest | top) customers [<period>]);
<compare_q> = how (does | did) <period> compare (to | with) <period>;
<account_q> = (what is [the] balance (of | in) [my | our | the] <account>) | (how much (money | cash) (do | did) (i | we) have [in [the] <account>] [<period>]);

<figure> = profit | net profit | gross profit | loss | net income | income | revenue | sales | expenses | spending | cash | cash balance | bank balance | cash flow | balance;
<category> = fuel | gas | rent | payroll | wages | advertising | marketing | software | travel | meals | insurance | utilities | supplies | office supplies | bank fees | taxes | repairs | equipment | shipping | subscriptions | phone | internet | contractors | materials;
<account> = checking | savings | credit card | bank | bank account | checking account | savings account;
<invoice_state> = unpaid | overdue | open | paid | outstanding | late | pending | draft;
<period> = today | yesterday | (this | last) (week | month | quarter | year) | so far this year | year to date | in <month> | (for | in | during) [the] (month of <month> | first quarter | second quarter | third quarter | fourth quarter);
<month> = january | february | march | april | may | june | july | august | september | october | november | december;
)";

const char* const kSearch = "books";
constexpr int kRate = 16000;  // the acoustic model's sample rate

// The recogniser's words as a sentence is written: the first letter and the
// word "i" in capitals.
std::string formatted(const char* words) {
  std::string text = words ? words : "";
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  for (size_t i = 0; i < text.size(); ++i) {
    bool alone = (i == 0 || text[i - 1] == ' ') && (i + 1 == text.size() || text[i + 1] == ' ');
    if (text[i] == 'i' && alone) text[i] = 'I';
  }
  return text;
}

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

// The audio handed from the capture thread to the recogniser.
class Request {
 public:
  void append(std::vector<int16_t> buf) {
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
  bool next(std::vector<int16_t>& out) {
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
  std::deque<std::vector<int16_t>> bufs_;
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
    if (locale != kLocale) return false;
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(TLW_PS_MODELDIR) / "en-us";
    const fs::path hmm = dir / "en-us", dict = dir / "cmudict-en-us.dict";
    std::error_code ec;
    if (!fs::is_regular_file(hmm / "mdef", ec) || !fs::is_regular_file(dict, ec)) return false;
    err_set_logfp(nullptr);  // nothing on standard error
    cmd_ln_t* cfg = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(),
                                "-samprate", "16000", "-logfn", "/dev/null", nullptr);
    if (!cfg) return false;
    ps_ = ps_init(cfg);
    cmd_ln_free_r(cfg);
    if (!ps_) return false;
    if (ps_set_jsgf_string(ps_, kSearch, kGrammar) < 0 || ps_set_search(ps_, kSearch) < 0) {
      ps_free(ps_);
      ps_ = nullptr;
      return false;
    }
    return true;
  }
  // PocketSphinx never leaves the machine.
  bool on_device() override { return ps_ != nullptr; }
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
        req->append(std::move(buf));
      }
    }).detach();
    return true;
  }

  void start_recognition(std::function<void(const Report&)> handler) override {
    std::thread([this, ps = ps_, req = request_, handler = std::move(handler)] {
      auto report = [&](Report r) { loop_.post([handler, r = std::move(r)] { handler(r); }); };
      auto hyp = [ps] { return formatted(ps_get_hyp(ps, nullptr)); };
      // Partial hypotheses follow the words as they come but need not end
      // where the grammar allows, and the running normalisation is poor at
      // first; at each pause the whole recording so far is decoded again at
      // once into a complete question, and streaming goes on from there.
      std::vector<int16_t> heard;
      bool speaking = false;
      std::string last;
      auto settle = [&]() -> std::optional<std::string> {
        if (ps_end_utt(ps) < 0 || ps_start_utt(ps) < 0 ||
            ps_process_raw(ps, heard.data(), heard.size(), FALSE, TRUE) < 0 || ps_end_utt(ps) < 0) {
          return std::nullopt;
        }
        std::string text = hyp();
        if (ps_start_utt(ps) < 0 || ps_process_raw(ps, heard.data(), heard.size(), FALSE, FALSE) < 0) {
          return std::nullopt;
        }
        return text;
      };
      if (ps_start_utt(ps) < 0) return report({std::nullopt, false, true});
      std::vector<int16_t> buf;
      while (req->next(buf)) {
        heard.insert(heard.end(), buf.begin(), buf.end());
        if (ps_process_raw(ps, buf.data(), buf.size(), FALSE, FALSE) < 0) {
          return report({std::nullopt, false, true});
        }
        bool now_speaking = ps_get_in_speech(ps) != 0;
        std::string text = last;  // between questions' words the settled text stands
        if (speaking && !now_speaking) {
          std::optional<std::string> settled = settle();
          if (!settled) return report({std::nullopt, false, true});
          text = *settled;
        } else if (now_speaking) {
          text = hyp();
        }
        speaking = now_speaking;
        if (text != last) report({last = text, false, false});
      }
      if (req->failed()) return report({std::nullopt, false, true});
      ps_end_utt(ps);
      report({hyp(), true, false});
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
  ps_decoder_t* ps_ = nullptr;
  std::shared_ptr<Request> request_;
  pa_simple* pa_ = nullptr;
};

}  // namespace

std::unique_ptr<Platform> system_platform() { return std::make_unique<Linux>(); }

}  // namespace listen
