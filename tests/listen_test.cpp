// Longer than most test files: the recording rules and the program itself share one scripted
// platform and sound-server harness.
// tlw-listen: its recording rules driven through a scripted platform, and
// the program itself under a private sound server whose default input is a
// pipe the test writes recorded speech into.
#include "listen.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using listen::Report;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Read by Companion, which copies this process's environment into each spawned program.
extern char** environ;

namespace {

// ---------------------------------------------------------------------------
// The recording rules

struct Exited {
  // Thrown by ScriptedPlatform::exit, so a session's exit unwinds out of play or a test instead of
  // ending the test process; status carries the exit code.
  int status;
};

// Answers and reports arrive only when a step hands them in; exit throws.
class ScriptedPlatform : public listen::Platform {
 public:
  // Each flag fixes the answer to one platform call: the two permission answers, a recogniser for
  // listen::kLocale (has_us) or for any other locale (has_default), on_device, and start_audio.
  // All default to true, the path on which recording proceeds.
  bool speech_ok = true, mic_ok = true, has_us = true, has_default = true, local = true, audio_ok = true;
  // The scripted clock: play sets it to each step's time before running that step, so now()
  // reports the step's moment.
  listen::Clock::time_point t{};
  std::vector<std::string> lines;
  // Records which calls were made, so a test can check that a refusal stopped the session before
  // the microphone was asked for or audio started.
  bool mic_asked = false, audio_started = false, audio_stopped = false;
  // Permission answers wait here and reach the session only when a kAnswers step drains the queue,
  // so the session must cope with an answer that arrives after the ask has returned.
  std::deque<std::function<void()>> main_queue;
  // Callbacks the session registered; play fires them for kInputEnd and kTick steps, so the
  // session must have registered them before such a step runs.
  std::function<void()> input_end, tick;
  std::function<void(const Report&)> handler;

  void ask_speech_permission(std::function<void(bool)> a) override {
    main_queue.push_back([this, a] { a(speech_ok); });
  }
  void ask_microphone_permission(std::function<void(bool)> a) override {
    mic_asked = true;
    main_queue.push_back([this, a] { a(mic_ok); });
  }
  void watch_input(std::function<void()> at_end) override { input_end = std::move(at_end); }
  // Any locale other than listen::kLocale gets has_default, so clearing has_us alone makes the
  // session get its recogniser from a second locale.
  bool make_recognizer(const std::string& locale) override {
    return locale == listen::kLocale ? has_us : has_default;
  }
  bool on_device() override { return local; }
  void make_request() override {}
  // The same value is returned and recorded, so audio_started is true only when starting
  // succeeded.
  bool start_audio() override { return audio_started = audio_ok; }
  void start_recognition(std::function<void(const Report&)> h) override { handler = std::move(h); }
  void schedule_ticks(std::function<void()> f) override { tick = std::move(f); }
  void stop_audio() override { audio_stopped = true; }
  listen::Clock::time_point now() override { return t; }
  void write_line(const std::string& line) override { lines.push_back(line); }
  // Throwing keeps [[noreturn]] true while letting the test go on after the session exits.
  [[noreturn]] void exit(int status) override { throw Exited{status}; }
  // Returns at once: play drives the events step by step instead of a loop.
  void run_loop() override {}
};

// One scripted event; kind picks which platform callback play fires, and report is used only for
// kReport.
struct Step {
  enum Kind { kAnswers, kReport, kTick, kInputEnd } kind;
  double at = 0;  // seconds after launch
  Report report{};
};
// Converts seconds after launch to a point on the session's clock, counted from the clock's epoch;
// for example 1.5 becomes the epoch plus 1.5 s, truncated to the clock's tick by duration_cast.
listen::Clock::time_point at_seconds(double at) {
  return listen::Clock::time_point{} +
         std::chrono::duration_cast<listen::Clock::duration>(std::chrono::duration<double>(at));
}
Step answers(double at = 0) { return {Step::kAnswers, at, {}}; }
// Leaves spoken_at at the Report default; heard_at is the variant that sets it.
Step heard(double at, std::string text, bool is_final = false) {
  Report r;
  r.text = std::move(text);
  r.is_final = is_final;
  return {Step::kReport, at, r};
}
// Words reported at `at` that were spoken at `spoken`.
Step heard_at(double at, double spoken, std::string text) {
  Step s = heard(at, std::move(text));
  s.report.spoken_at = at_seconds(spoken);
  return s;
}
// Speech that the recogniser did not take for a question.
Step rejected(double at, std::string nearest = "Who owes me money") {
  Step s = heard(at, std::move(nearest));
  s.report.rejected = true;
  return s;
}
// The speech detector's news: speech began or ended at `at`.
Step speech(double at, bool on) {
  Report r;
  r.speech = on;
  r.spoken_at = at_seconds(at);
  return {Step::kReport, at, r};
}
Step error(double at) {
  Report r;
  r.error = true;
  return {Step::kReport, at, r};
}
Step tick(double at) { return {Step::kTick, at, {}}; }
Step input_end(double at) { return {Step::kInputEnd, at, {}}; }

// status stays empty when the session never called exit during the steps.
struct Outcome {
  std::vector<json> lines;
  std::optional<int> status;
};

// Runs main, which must return 0, then each step in order with the clock set first. The first
// Exited stops the run, so later steps are skipped. The lines written by then are parsed as JSON
// afterwards, and json::parse throws if any line is not valid JSON.
Outcome play(ScriptedPlatform& p, const std::vector<Step>& steps) {
  listen::Session s(p);
  Outcome o;
  try {
    EXPECT_EQ(s.main(), 0);
    for (const Step& st : steps) {
      p.t = at_seconds(st.at);
      switch (st.kind) {
        case Step::kAnswers:
          // The loop rechecks the queue after each answer, so an answer queued while another runs
          // is also delivered within the same step.
          while (!p.main_queue.empty()) {
            // Moving the answer out and popping it before the call means an answer pushed by the
            // call goes behind the rest and cannot disturb the one running.
            auto f = std::move(p.main_queue.front());
            p.main_queue.pop_front();
            f();
          }
          break;
        case Step::kReport:
          p.handler(st.report);
          break;
        case Step::kTick:
          p.tick();
          break;
        case Step::kInputEnd:
          p.input_end();
          break;
      }
    }
  } catch (const Exited& e) {
    o.status = e.status;
  }
  for (const std::string& l : p.lines) o.lines.push_back(json::parse(l));
  return o;
}

// The three line shapes the session writes: text lines carry a final flag, and error lines carry
// only the message.
json partial(const char* text) { return {{"text", text}, {"final", false}}; }
json final_line(const char* text) { return {{"text", text}, {"final", true}}; }
json error_line(const char* message) { return {{"error", message}}; }

}  // namespace

// Table-driven: each case prepares a fresh platform, plays its steps and compares every written
// line and the exit status.
TEST(ListenSession, RecordingRules) {
  // setup runs before the session starts; status is empty when the session is expected to keep
  // running after the last step.
  struct Case {
    const char* name;
    std::function<void(ScriptedPlatform&)> setup;
    std::vector<Step> steps;
    std::vector<json> lines;
    std::optional<int> status;
  };
  // Leaves every platform answer at its default.
  auto none = [](ScriptedPlatform&) {};
  // The cases pin the timing: in the first, the text last changed at 2 and a tick at 3.75 (1.75 s
  // later) does not end, but 3.9 (1.9 s) does; in the second an unchanged report at 2.5 leaves the
  // pause counting from 1, so 2.9 ends. Silence ends between 29.9 and 30.1 s, counted from
  // answers(5), so 30.1 does not end but 35.1 does. With speech detected, a tick 2 s after speech
  // stopped at 4 does not end while its words are still to come; 6.2 does.
  std::vector<Case> cases = {
      {"speaks and pauses",
       none,
       {answers(), heard(1, "what"), heard(1.5, "what"), heard(2, "what was"), tick(3.75), tick(3.9)},
       {partial("what"), partial("what was"), final_line("what was")},
       0},
      {"an unchanged report does not move the pause",
       none,
       {answers(), heard(1, "show"), heard(2.5, "show"), tick(2.9)},
       {partial("show"), final_line("show")},
       0},
      {"silence until the longest recording", none, {answers(), tick(29.9), tick(30.1)}, {final_line("")}, 0},
      {"the longest recording counts from the start of recognition, not launch",
       none,
       {answers(5), tick(30.1), tick(35.1)},
       {final_line("")},
       0},
      {"a final result",
       none,
       {answers(), heard(1, "who owes me", true)},
       {partial("who owes me"), final_line("who owes me")},
       0},
      {"an error before anything was heard",
       none,
       {answers(), heard(1, ""), error(2)},
       {error_line(listen::kNothingHeard)},
       1},
      {"an error after some text",
       none,
       {answers(), heard(1, "show unpaid"), error(2)},
       {partial("show unpaid"), final_line("show unpaid")},
       0},
      {"input closed while recording",
       none,
       {answers(), heard(1, "what was my"), input_end(1.2)},
       {partial("what was my"), final_line("what was my")},
       0},
      {"input closed before the permissions are answered",
       none,
       {input_end(0), answers()},
       {final_line("")},
       0},
      {"speech recognition refused",
       [](ScriptedPlatform& p) { p.speech_ok = false; },
       {answers()},
       {error_line(listen::kNoSpeechPermission)},
       1},
      {"microphone refused",
       [](ScriptedPlatform& p) { p.mic_ok = false; },
       {answers()},
       {error_line(listen::kNoMicrophonePermission)},
       1},
      {"only the user's own language",
       [](ScriptedPlatform& p) { p.has_us = false; },
       {answers(), heard(1, "hello"), input_end(2)},
       {partial("hello"), final_line("hello")},
       0},
      {"no recogniser",
       [](ScriptedPlatform& p) { p.has_us = p.has_default = false; },
       {answers()},
       {error_line(listen::kNoRecognizer)},
       1},
      {"not on the device",
       [](ScriptedPlatform& p) { p.local = false; },
       {answers()},
       {error_line(listen::kNotOnDevice)},
       1},
      {"no microphone",
       [](ScriptedPlatform& p) { p.audio_ok = false; },
       {answers()},
       {error_line(listen::kNoMicrophone)},
       1},
      {"a decoding that finds nothing never erases the words heard",
       none,
       {answers(), heard(1, "What was my"), heard(1.5, ""), tick(2.9)},
       {partial("What was my"), final_line("What was my")},
       0},
      {"the pause counts from when the words were spoken, not when a slow decoding reported them",
       none,
       {answers(), heard_at(2, 1, "Who owes me money"), tick(2.9)},
       {partial("Who owes me money"), final_line("Who owes me money")},
       0},
      {"no end on a pause while speech goes on or its words are still to come",
       none,
       {answers(), speech(0.5, true), speech(1, false), heard(1.2, "How much did we spend"), speech(2, true),
        tick(3.9), speech(4, false), tick(6), heard_at(6.1, 4, "How much did we spend this year"), tick(6.2)},
       {partial("How much did we spend"), partial("How much did we spend this year"),
        final_line("How much did we spend this year")},
       0},
      {"words not taken for a question end, after the pause, with an error and not a question",
       none,
       {answers(), rejected(1), tick(2.5), tick(2.9)},
       {error_line(listen::kNotCaught)},
       1},
      {"a question shown, then the whole not taken: never made final",
       none,
       {answers(), heard(1, "Who owes me"), rejected(2, "Who owes me money"), tick(3.9)},
       {partial("Who owes me"), error_line(listen::kNotCaught)},
       1},
      {"input closed after words not taken",
       none,
       {answers(), heard(1, "Who owes me"), rejected(2), input_end(2.5)},
       {partial("Who owes me"), error_line(listen::kNotCaught)},
       1},
      {"a later decoding taken after words not taken",
       none,
       {answers(), rejected(1), heard(2, "Who owes me money"), tick(3.9)},
       {partial("Who owes me money"), final_line("Who owes me money")},
       0},
      {"text that cannot be written is left out",
       none,
       {answers(), heard(1, "caf\xC3"), input_end(2)},
       {},
       0},
  };
  // A new ScriptedPlatform per case, so no flag, callback or line carries from one case to the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPlatform p;
    c.setup(p);
    Outcome o = play(p, c.steps);
    EXPECT_EQ(o.lines, c.lines);
    EXPECT_EQ(o.status, c.status);
  }
}

// A refused speech permission must end the session inside the first answer, before any microphone
// request is queued.
TEST(ListenSession, RefusedSpeechNeverAsksForTheMicrophone) {
  ScriptedPlatform p;
  p.speech_ok = false;
  play(p, {answers()});
  EXPECT_FALSE(p.mic_asked);
  EXPECT_FALSE(p.audio_started);
}

// Drives the session by hand to reach finish from outside, then checks that later ways out add
// nothing.
TEST(ListenSession, FinishRunsOnce) {
  ScriptedPlatform p;
  listen::Session s(p);
  s.main();
  // The first queued answer is the speech permission; it is popped, so the next front is the
  // following answer, the microphone one.
  p.main_queue.front()();
  p.main_queue.pop_front();
  p.main_queue.front()();
  p.handler(heard(0, "profit").report);
  // The first finish writes the final line and exits, which throws; the two lines are then the
  // partial and final "profit".
  EXPECT_THROW(s.finish(), Exited);
  EXPECT_TRUE(p.audio_stopped);
  // A second way out (end of input, a tick, an error) prints nothing more.
  s.finish();
  p.handler(error(0).report);
  // The second finish returned without throwing and the error report wrote nothing, so only the
  // two lines remain.
  EXPECT_EQ(p.lines.size(), 2u);
}

// ---------------------------------------------------------------------------
// The program

#ifdef TLW_LISTEN_BIN

#include "recognise.hpp"
#include "spoken.hpp"

// sphinxbase's grammar parser leaves what it allocates behind (stacks end in
// the library, which has no frame pointers); a sanitizer build reports it.
extern "C" const char* __lsan_default_suppressions();
// LeakSanitizer reads this string of suppressions, one "leak:" pattern per line, matching leaks
// whose stack passes through the named library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsphinxbase.so\n"; }

namespace {

// A started tlw-listen with its input and output as pipes.
struct Companion {
  // pid is -1 until spawned and again once status() has reaped the child; in is the write end of
  // the child's standard input, and out reads its standard output.
  pid_t pid = -1;
  int in = -1;
  FILE* out = nullptr;

  explicit Companion(const std::vector<std::string>& env_extra) {
    // O_CLOEXEC keeps the child from inheriting the original pipe ends; only the dup2 copies at 0
    // and 1 survive exec. Otherwise the child would hold its own input's write end, and closing
    // ours would never give it end of input.
    int in_p[2], out_p[2];
    EXPECT_EQ(::pipe2(in_p, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
    std::vector<std::string> env;
    // PULSE_ variables of the test's own environment are dropped, so the only ones the program
    // sees are those the test passes in env_extra.
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("PULSE_")) continue;
      env.emplace_back(*e);
    }
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp;
    // envp points into the strings in env, which stays alive until after posix_spawn.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program's path comes from the build as TLW_LISTEN_BIN and also serves as argv[0].
    std::string bin = TLW_LISTEN_BIN;
    char* argv[] = {bin.data(), nullptr};
    // Standard error is not redirected, so the program's messages reach the test's output.
    EXPECT_EQ(::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_p[0]);
    ::close(out_p[1]);
    in = in_p[1];
    // Our copies of the child's ends are closed just above, so reading out reaches end of file
    // once the child closes its output.
    out = ::fdopen(out_p[0], "r");
  }
  // Pipes are closed first; the child is killed and reaped only if status() has not already reaped
  // it.
  ~Companion() {
    if (in >= 0) ::close(in);
    if (out) std::fclose(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Closing the only write end left gives the program end of input on its standard input.
  void close_input() {
    ::close(in);
    in = -1;
  }
  // Every line until the program's output ends.
  std::vector<std::string> lines() {
    std::vector<std::string> got;
    char* line = nullptr;
    size_t cap = 0;
    // getline returns -1 only at end of file, so this blocks until the program closes its output;
    // each line keeps its trailing newline, which the tests compare.
    ssize_t n;
    while ((n = ::getline(&line, &cap, out)) > 0) got.emplace_back(line, size_t(n));
    std::free(line);
    return got;
  }
  // Blocks until the child ends; a child ended by a signal is reported as -1 rather than an exit
  // code.
  int status() {
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

// A private sound server whose default input is a pipe we write.
class SoundServer {
 public:
  // Runs pulseaudio entirely inside a fresh temporary directory, with its own home and runtime
  // directory. If the program is absent it returns early with pid_ still -1, so up() is false; the
  // directory is still removed by the destructor.
  SoundServer() {
    char tmpl[] = "/tmp/tlw-sound-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "runtime");
    // The socket at dir/native takes clients without authentication, a null sink is the default
    // output, and the default input reads 16-bit little-endian mono at 16000 Hz from the FIFO.
    std::ofstream(dir_ / "server.pa")
        << "load-module module-native-protocol-unix socket=" << (dir_ / "native").string()
        << " auth-anonymous=1\n"
        << "load-module module-null-sink sink_name=speaker\n"
        << "load-module module-pipe-source source_name=mic file=" << fifo().string()
        << " format=s16le rate=16000 channels=1\n"
        << "set-default-sink speaker\nset-default-source mic\n";
    std::string server = program();
    if (server.empty()) return;
    // -n skips the default configuration so only server.pa loads; without daemonizing, pid_ is the
    // server itself, and the idle time of -1 keeps it running with no clients.
    std::vector<std::string> args = {server,
                                     "-n",
                                     "-F",
                                     (dir_ / "server.pa").string(),
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=no",
                                     "--log-target=stderr"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string home = "HOME=" + (dir_ / "home").string(),
                rt = "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string();
    char* envp[] = {home.data(), rt.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The server's stderr, where --log-target sends its log, goes to /dev/null.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // A failed spawn sets pid_ to -1, which also skips the wait; otherwise it waits up to 300 ×
    // 100 ms = 30 s for the socket.
    if (::posix_spawn(&pid_, server.c_str(), &fa, nullptr, argv.data(), envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Ready once its socket exists (the pipe is made before it).
    for (int i = 0; i < 300 && pid_ > 0 && !fs::exists(dir_ / "native"); ++i)
      std::this_thread::sleep_for(100ms);
  }
  // Removing the directory also takes away the FIFO, the socket and the private home.
  ~SoundServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  // Both checks are needed: a spawned server that never made its socket is not usable.
  bool up() const { return pid_ > 0 && fs::exists(dir_ / "native"); }
  // Passed to the program so it connects to this server's socket rather than any other.
  std::string env() const { return "PULSE_SERVER=unix:" + (dir_ / "native").string(); }
  std::string home() const { return "HOME=" + (dir_ / "home").string(); }
  fs::path fifo() const { return dir_ / "mic"; }

  // Only these two fixed paths are looked at; an empty result makes the audio tests skip.
  static std::string program() {
    for (const char* p : {"/usr/bin/pulseaudio", "/bin/pulseaudio"})
      if (fs::exists(p)) return p;
    return "";
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// Speech written into the sound server's input as a microphone gives it:
// 100 ms at a time, in real time, then silence until told to stop.
class Speaker {
 public:
  // Opening a FIFO for writing blocks until a reader opens it, here the server's pipe source, so
  // the server must be up first.
  Speaker(const fs::path& fifo, std::vector<int16_t> speech) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    thread_ = std::thread([this, fd, speech = std::move(speech)] {
      // 100 ms of samples per write; at the 16000 Hz the server's source is set to, that is 1600.
      const size_t chunk = listen::Recogniser::kRate / 10;
      const std::vector<int16_t> silence(chunk, 0);
      // An absolute deadline, advanced 100 ms per write, keeps time spent writing from adding
      // drift.
      auto next = std::chrono::steady_clock::now();
      for (size_t at = 0; !stop_; at += chunk) {
        // Past the end of the speech, each write is a full chunk of silence; the last speech chunk
        // can be shorter than a chunk.
        const int16_t* p = at < speech.size() ? speech.data() + at : silence.data();
        const size_t n = at < speech.size() ? std::min(chunk, speech.size() - at) : chunk;
        // Each sample is two bytes; a short or failed write ends the feed.
        if (::write(fd, p, n * 2) != ssize_t(n * 2)) break;
        // Set once, after the write holding the speech's last samples; for empty speech that is
        // the first write.
        if (at + chunk >= speech.size() && !ended_) {
          spoken_ = std::chrono::steady_clock::now();
          ended_ = true;
        }
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
  }
  // The thread sees stop_ on its next pass, within about 100 ms, then closes the FIFO.
  ~Speaker() {
    stop_ = true;
    thread_.join();
  }
  // When the last of the speech went in.
  std::chrono::steady_clock::time_point spoken() const { return spoken_; }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false}, ended_{false};
  // Stays at the clock's epoch until the end of the speech has been written.
  std::chrono::steady_clock::time_point spoken_{};
};

}  // namespace

// ---------------------------------------------------------------------------
// The recogniser, on questions spoken by espeak-ng

// Words heard wrong, missing or extra, over the number of words said; case ignored.
double word_error_rate(const std::string& said, const std::string& heard) {
  // Words are lowercased and split on whitespace only, so punctuation stays part of a word.
  auto words = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
      for (char& c : w) c = char(std::tolower(static_cast<unsigned char>(c)));
      out.push_back(w);
    }
    return out;
  };
  // Word-level edit distance kept in one row d; diag holds the previous row's value at j-1. For
  // "who owes me money" against "who owes money", one deletion gives 1/4 = 0.25.
  const std::vector<std::string> a = words(said), b = words(heard);
  std::vector<size_t> d(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) d[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = d[0];
    d[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = d[j];
      d[j] = std::min({d[j] + 1, d[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
      diag = up;
    }
  }
  // Empty said text gives 0 whatever was heard, avoiding a division by zero.
  return a.empty() ? 0 : double(d[b.size()]) / double(a.size());
}

// Questions the patterns were shaped on, and speech that is no question about the books.
const std::vector<std::string> kAsked = {
    "What was my profit last month",
    "How much did we spend on advertising this year",
    "Who owes me money",
    "How much money do we have in the bank",
    "Which invoices are overdue",
    "How did March compare to February",
    "How much did I make last quarter",
    "What were our total expenses in April",
    "Show me the unpaid invoices",
    "What is the balance of my checking account",
    "How much revenue did we bring in this month",
    "Which customers have not paid yet",
    "How much do customers owe us",
    "What did we spend on fuel last month",
    "Compare this month with last month",
    "How much cash is in the bank",
    "What is our net profit this year",
    "How much did we pay in wages last month",
    "Do we have any overdue invoices",
    "What was our revenue in January",
    "How much money is in the checking account",
    "Who hasn't paid us yet",
    "What are our biggest expenses",
    "How much did we spend on travel in March",
    "Was our income higher than last year",
    "What's my bank balance",
    "How much money did we make last week",
    "What did we make so far this year",
    "How much cash do we have right now",
    "What's in the savings account right now",
    "How much did we earn in February",
    "How does April compare to March",
    "How did our expenses in July compare to June",
    "How much are we owed",
    "How much did we spend on marketing last month",
    "Which invoices are late",
    "How much money did we bring in last month",
    "What did we pay for utilities in December",
    "What's our total income for this year",
    "How much did we spend last month",
    "Who owes us the most",
    "What do we have in checking",
    "Which customers owe us money",
    "How much did payroll cost us in March",
    "What were sales like last quarter",
    "Are there any unpaid invoices",
    "How much did we make this week",
    "What's our profit so far this year",
    "How much have we spent on software this year",
    "What's the balance on the credit card",
};
// Every entry here must be refused, as must every kHeldOutNotAsked entry.
const std::vector<std::string> kNotAsked = {
    "How much does Henderson Plumbing owe us",
    "Send an invoice to Maria Gonzalez",
    "What's the weather like tomorrow",
    "Play some jazz music",
    "Did Brightwater Catering pay their invoice",
    "Remind me to call the accountant on Friday",
    "Schedule a meeting with Tom next Tuesday",
    "How many employees called in sick",
    "Order more coffee filters from Amazon",
    "What is the capital of Australia",
    "Set a timer for ten minutes",
    "How much did Lopez Roofing charge us",
    "Cancel my dentist appointment",
    "Translate this letter into Spanish",
    "Who won the game last night",
    "Is Patel Electric a good supplier",
    "How much did Nguyen Auto Repair pay us",
    "What do we owe Castillo Supply",
    "Has Whitfield Dental paid yet",
    "Show me the invoice for Baxter Farms",
    "How much have we paid Greenleaf Printing this year",
    "Is the Hoffman invoice overdue",
    "What's the phone number for our landlord",
    "Change the due date on the last invoice",
    "Why is the internet so slow today",
    "What should I charge for a kitchen remodel",
    "Find the receipt from the hardware store",
    "How do I add a new employee",
};
// Kept apart: the patterns are never shaped on these, so they show how
// questions nobody tuned for fare.
const std::vector<std::string> kHeldOutAsked = {
    "How much money did we make in June",
    "What did I spend on office supplies this year",
    "Who still owes us money",
    "How much is in my savings account",
    "Which invoices haven't been paid",
    "Are any invoices overdue",
    "How does this month compare to last month",
    "What was our income last year",
    "How much did we pay for rent in May",
    "What are my biggest expenses this quarter",
    "How much do we have in the bank right now",
    "List the overdue invoices",
};
const std::vector<std::string> kHeldOutNotAsked = {
    "How much did we pay Kowalski Landscaping", "Book a table for two at seven",
    "What time does the hardware store close",  "Has Ferreira Bakery settled their bill",
    "Turn off the lights in the kitchen",       "Email the quarterly report to Priya",
};

// A second set kept apart, written after the first had been looked at and
// before any change it could have shaped: never tune on these either.
const std::vector<std::string> kHeldOut2Asked = {
    "How much did we make in October",
    "What have we spent on fuel so far this year",
    "How much money are we owed right now",
    "How much have we got in the bank",
    "Which invoices are still unpaid",
    "Do we have any invoices that are past due",
    "How did sales in September compare to August",
    "How much did we spend on insurance last year",
    "What was our profit for the first quarter",
    "Who hasn't paid their invoice yet",
    "How much have we paid contractors this month",
    "Are we making more than last month",
};
// Only measured: one of these may be taken before the test fails.
const std::vector<std::string> kHeldOut2NotAsked = {
    "How much does Okafor Construction owe us",   "Did we ever pay Dubois Electrical",
    "Can you print the invoice for the Miller job", "Add a new customer called Sunrise Dental",
    "What's the best way to file my taxes",        "Text my wife that I'm running late",
};

// The model loads once for the whole suite; the released pointer is deleted in teardown. If open
// gives nothing, every test fails in SetUp.
class ListenRecogniser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rec_ = listen::Recogniser::open(TLW_PS_MODELDIR).release(); }
  static void TearDownTestSuite() {
    delete rec_;
    rec_ = nullptr;
  }
  void SetUp() override {
    // The skip comes before the model check, so without espeak-ng the tests skip even if the model
    // also failed.
    if (spoken::speaker().empty()) GTEST_SKIP() << "espeak-ng is not installed";
    ASSERT_NE(rec_, nullptr) << "the speech model did not load";
  }
  // Speaks the text with espeak-ng and decodes it; a failed decode fails the expectation and
  // yields an empty Heard.
  listen::Heard hear(const std::string& said) {
    std::vector<int16_t> speech = spoken::say(said);
    EXPECT_FALSE(speech.empty());
    std::optional<listen::Heard> h = rec_->decode(speech);
    EXPECT_TRUE(h.has_value());
    return h.value_or(listen::Heard{});
  }
  // Speech not taken counts in neither field.
  struct Tally {
    int right = 0;                   // taken, within a 20% word error rate
    std::vector<std::string> wrong;  // taken, but another question
  };
  Tally tally(const std::vector<std::string>& asked) {
    Tally t;
    for (const std::string& said : asked) {
      listen::Heard h = hear(said);
      if (!h.accepted) continue;
      // The 0.25 of one missing word in four is over this bound, so it counts as wrong.
      if (word_error_rate(said, h.text) <= 0.2)
        ++t.right;
      else
        t.wrong.push_back(said + " -> " + h.text);
    }
    return t;
  }
  // Every question taken comes back within a 20% word error rate; answers
  // how many were taken.
  int right(const std::vector<std::string>& asked) {
    // Each question taken as another is reported as its own failure.
    Tally t = tally(asked);
    for (const std::string& w : t.wrong) ADD_FAILURE() << "taken for another question: " << w;
    return t.right;
  }
  static listen::Recogniser* rec_;
};
listen::Recogniser* ListenRecogniser::rec_ = nullptr;

// The rest come back as "not caught"; the bounds hold what was measured.
TEST_F(ListenRecogniser, QuestionsAboutTheBooksComeBackRight) {
  // At least 28 of the 50 questions must come back taken and right.
  int taken = right(kAsked);
  std::printf("[ measured ] taken and right: %d of %zu tuned on\n", taken, kAsked.size());
  EXPECT_GE(taken, 28);
}

TEST_F(ListenRecogniser, HeldOutQuestionsComeBackRight) {
  // At least 6 of the 12 held-out questions must come back right.
  int taken = right(kHeldOutAsked);
  std::printf("[ measured ] taken and right: %d of %zu held out\n", taken, kHeldOutAsked.size());
  EXPECT_GE(taken, 6);
}

// Measured, not met: on this set some questions still come back as another
// question. The bounds keep it from getting worse.
TEST_F(ListenRecogniser, SecondHeldOutQuestionsAsMeasured) {
  // Of 12 questions, at least 3 right and at most 5 taken for another question.
  Tally t = tally(kHeldOut2Asked);
  std::printf("[ measured ] taken and right: %d of %zu held out (second set); taken wrong: %zu\n", t.right,
              kHeldOut2Asked.size(), t.wrong.size());
  for (const std::string& w : t.wrong) std::printf("[ measured ] taken wrong: %s\n", w.c_str());
  EXPECT_GE(t.right, 3);
  EXPECT_LE(t.wrong.size(), 5u);
}

TEST_F(ListenRecogniser, SpeechThatIsNoQuestionIsNeverTakenForOne) {
  std::vector<std::string> all = kNotAsked;
  all.insert(all.end(), kHeldOutNotAsked.begin(), kHeldOutNotAsked.end());
  for (const std::string& said : all) {
    SCOPED_TRACE(said);
    listen::Heard h = hear(said);
    // On failure, prints the text taken and the two shortfall values the recogniser reported.
    EXPECT_FALSE(h.accepted) << h.text << " (shortfall " << h.english_gap << ", " << h.phone_gap << ")";
  }
}

// Measured: an earlier grammar took one of these for a question.
TEST_F(ListenRecogniser, SecondHeldOutNonQuestionsAsMeasured) {
  // At least 5 of the 6 must be refused; each one taken is printed.
  int refused = 0;
  for (const std::string& said : kHeldOut2NotAsked) {
    listen::Heard h = hear(said);
    if (!h.accepted)
      ++refused;
    else
      std::printf("[ measured ] taken for a question: %s -> %s\n", said.c_str(), h.text.c_str());
  }
  std::printf("[ measured ] refused: %d of %zu held out (second set)\n", refused, kHeldOut2NotAsked.size());
  EXPECT_GE(refused, 5);
}

TEST(ListenProgram, WithoutASoundServerTheMicrophoneIsUnusable) {
  // A socket that does not exist leaves the program no microphone; lines() returns once the
  // program closes its output.
  Companion r({"PULSE_SERVER=unix:/nonexistent/tlw-no-server"});
  std::vector<std::string> lines = r.lines();
  // One compact JSON error line with its newline, then exit 1.
  EXPECT_EQ(lines, std::vector<std::string>({json(error_line(listen::kNoMicrophone)).dump() + "\n"}));
  EXPECT_EQ(r.status(), 1);
}

class ListenProgramAudio : public ::testing::Test {
 protected:
  // A fresh private server per test; no pulseaudio means a skip, not a failure.
  void SetUp() override {
    if (SoundServer::program().empty()) GTEST_SKIP() << "pulseaudio is not installed";
    server_ = std::make_unique<SoundServer>();
    ASSERT_TRUE(server_->up()) << "the private sound server did not start";
  }
  std::unique_ptr<SoundServer> server_;
};

TEST_F(ListenProgramAudio, ClosedInputEndsWithTheEmptyText) {
  Companion r({server_->env(), server_->home()});
  // The input is only watched for its end, so the line sent before closing changes nothing in the
  // output.
  ASSERT_EQ(::write(r.in, "hello\n", 6), 6);  // a line on the input changes nothing
  r.close_input();
  // The literal fixes the exact bytes, including key order and compact form.
  EXPECT_EQ(r.lines(), std::vector<std::string>({"{\"final\":true,\"text\":\"\"}\n"}));
  EXPECT_EQ(r.status(), 0);
}

TEST_F(ListenProgramAudio, RecognisesSpokenQuestionsAndNeverAnotherQuestion) {
  if (spoken::speaker().empty()) GTEST_SKIP() << "espeak-ng is not installed";
  // With the silence either side of each part, a pause of one second: the
  // speech detector ends the words at it, but it is shorter than the pause
  // that ends a recording.
  const std::vector<int16_t> pause(listen::Recogniser::kRate * 4 / 10, 0);
  // Joins the parts with the pause between them but not before the first or after the last.
  auto words = [&](std::initializer_list<const char*> parts) {
    std::vector<int16_t> out;
    for (const char* part : parts) {
      if (!out.empty()) out.insert(out.end(), pause.begin(), pause.end());
      std::vector<int16_t> said = spoken::say(part);
      out.insert(out.end(), said.begin(), said.end());
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<int16_t> speech;
    json last;  // the final or error line
  };
  const std::vector<Case> cases = {
      {"a question", words({"Do we have any overdue invoices"}),
       final_line("Do we have any overdue invoices")},
      {"a pause inside the question: the words heard before it are never erased",
       words({"Who owes me", "money"}), final_line("Who owes me money")},
      {"a name it doesn't know", words({"How much does Henderson Plumbing owe us"}),
       error_line(listen::kNotCaught)},
  };
  // Each case starts a new program against the same server and FIFO.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.speech.empty());
    Companion r({server_->env(), server_->home()});
    std::vector<std::string> lines;
    std::chrono::steady_clock::time_point spoken, last;
    {
      // The speaker keeps feeding silence while lines() waits for the program to end, then its
      // destructor stops the feed.
      Speaker mic(server_->fifo(), c.speech);
      lines = r.lines();
      last = std::chrono::steady_clock::now();
      spoken = mic.spoken();
    }
    ASSERT_FALSE(lines.empty());
    // Once non-empty text has been shown, no later text line may be empty: words heard are never
    // erased.
    bool shown = false;
    for (const std::string& l : lines) {
      SCOPED_TRACE(l);
      ASSERT_EQ(l.back(), '\n');
      json v = json::parse(l);
      // Re-dumping must give the line back exactly, so each line is compact JSON on one line.
      EXPECT_EQ(v.dump() + "\n", l);  // compact, one line
      if (!v.contains("text")) continue;
      // Text lines have exactly two keys, text and final.
      EXPECT_EQ(v.size(), 2u);
      ASSERT_TRUE(v["text"].is_string());
      if (shown) {
        EXPECT_NE(v["text"], "");
      }
      shown = shown || v["text"] != "";
    }
    std::string all;
    for (const std::string& l : lines) all += l;
    SCOPED_TRACE(all);
    json end = json::parse(lines.back());
    EXPECT_EQ(end, c.last);
    // The final text must repeat the partial line just before it.
    if (end.contains("text")) {  // the final text is the last one shown
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(json::parse(lines[lines.size() - 2]), partial(end["text"].get<std::string>().c_str()));
    }
    // Exit code 1 goes with an error line, 0 with a final line.
    EXPECT_EQ(r.status(), end.contains("error") ? 1 : 0);
    // Measured, not asserted: how long after the speech the last line came.
    if (spoken != std::chrono::steady_clock::time_point{})
      std::printf("[ measured ] %s: last line %.2f s after the speech\n", c.name,
                  std::chrono::duration<double>(last - spoken).count());
  }
}

#endif
