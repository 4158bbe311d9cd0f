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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using listen::Report;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// ---------------------------------------------------------------------------
// The recording rules

struct Exited {
  int status;
};

// Answers and reports arrive only when a step hands them in; exit throws.
class ScriptedPlatform : public listen::Platform {
 public:
  bool speech_ok = true, mic_ok = true, has_us = true, has_default = true, local = true, audio_ok = true;
  listen::Clock::time_point t{};
  std::vector<std::string> lines;
  bool mic_asked = false, audio_started = false, audio_stopped = false;
  std::deque<std::function<void()>> main_queue;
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
  bool make_recognizer(const std::string& locale) override {
    return locale == listen::kLocale ? has_us : has_default;
  }
  bool on_device() override { return local; }
  void make_request() override {}
  bool start_audio() override { return audio_started = audio_ok; }
  void start_recognition(std::function<void(const Report&)> h) override { handler = std::move(h); }
  void schedule_ticks(std::function<void()> f) override { tick = std::move(f); }
  void stop_audio() override { audio_stopped = true; }
  listen::Clock::time_point now() override { return t; }
  void write_line(const std::string& line) override { lines.push_back(line); }
  [[noreturn]] void exit(int status) override { throw Exited{status}; }
  void run_loop() override {}
};

struct Step {
  enum Kind { kAnswers, kReport, kTick, kInputEnd } kind;
  double at = 0;  // seconds after launch
  Report report{};
};
listen::Clock::time_point at_seconds(double at) {
  return listen::Clock::time_point{} +
         std::chrono::duration_cast<listen::Clock::duration>(std::chrono::duration<double>(at));
}
Step answers(double at = 0) { return {Step::kAnswers, at, {}}; }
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
Step error(double at) {
  Report r;
  r.error = true;
  return {Step::kReport, at, r};
}
Step tick(double at) { return {Step::kTick, at, {}}; }
Step input_end(double at) { return {Step::kInputEnd, at, {}}; }

struct Outcome {
  std::vector<json> lines;
  std::optional<int> status;
};

Outcome play(ScriptedPlatform& p, const std::vector<Step>& steps) {
  listen::Session s(p);
  Outcome o;
  try {
    EXPECT_EQ(s.main(), 0);
    for (const Step& st : steps) {
      p.t = at_seconds(st.at);
      switch (st.kind) {
        case Step::kAnswers:
          while (!p.main_queue.empty()) {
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

json partial(const char* text) { return {{"text", text}, {"final", false}}; }
json final_line(const char* text) { return {{"text", text}, {"final", true}}; }
json error_line(const char* message) { return {{"error", message}}; }

}  // namespace

TEST(ListenSession, RecordingRules) {
  struct Case {
    const char* name;
    std::function<void(ScriptedPlatform&)> setup;
    std::vector<Step> steps;
    std::vector<json> lines;
    std::optional<int> status;
  };
  auto none = [](ScriptedPlatform&) {};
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPlatform p;
    c.setup(p);
    Outcome o = play(p, c.steps);
    EXPECT_EQ(o.lines, c.lines);
    EXPECT_EQ(o.status, c.status);
  }
}

TEST(ListenSession, RefusedSpeechNeverAsksForTheMicrophone) {
  ScriptedPlatform p;
  p.speech_ok = false;
  play(p, {answers()});
  EXPECT_FALSE(p.mic_asked);
  EXPECT_FALSE(p.audio_started);
}

TEST(ListenSession, FinishRunsOnce) {
  ScriptedPlatform p;
  listen::Session s(p);
  s.main();
  p.main_queue.front()();
  p.main_queue.pop_front();
  p.main_queue.front()();
  p.handler(heard(0, "profit").report);
  EXPECT_THROW(s.finish(), Exited);
  EXPECT_TRUE(p.audio_stopped);
  // A second way out (end of input, a tick, an error) prints nothing more.
  s.finish();
  p.handler(error(0).report);
  EXPECT_EQ(p.lines.size(), 2u);
}

// ---------------------------------------------------------------------------
// The program

#ifdef TLW_LISTEN_BIN

namespace {

// A started tlw-listen with its input and output as pipes.
struct Companion {
  pid_t pid = -1;
  int in = -1;
  FILE* out = nullptr;

  explicit Companion(const std::vector<std::string>& env_extra) {
    int in_p[2], out_p[2];
    EXPECT_EQ(::pipe2(in_p, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("PULSE_")) continue;
      env.emplace_back(*e);
    }
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = TLW_LISTEN_BIN;
    char* argv[] = {bin.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_p[0]);
    ::close(out_p[1]);
    in = in_p[1];
    out = ::fdopen(out_p[0], "r");
  }
  ~Companion() {
    if (in >= 0) ::close(in);
    if (out) std::fclose(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void close_input() {
    ::close(in);
    in = -1;
  }
  // Every line until the program's output ends.
  std::vector<std::string> lines() {
    std::vector<std::string> got;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = ::getline(&line, &cap, out)) > 0) got.emplace_back(line, size_t(n));
    std::free(line);
    return got;
  }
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
  SoundServer() {
    char tmpl[] = "/tmp/tlw-sound-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "runtime");
    std::ofstream(dir_ / "server.pa")
        << "load-module module-native-protocol-unix socket=" << (dir_ / "native").string()
        << " auth-anonymous=1\n"
        << "load-module module-null-sink sink_name=speaker\n"
        << "load-module module-pipe-source source_name=mic file=" << fifo().string()
        << " format=s16le rate=16000 channels=1\n"
        << "set-default-sink speaker\nset-default-source mic\n";
    std::string server = program();
    if (server.empty()) return;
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
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, server.c_str(), &fa, nullptr, argv.data(), envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Ready once its socket exists (the pipe is made before it).
    for (int i = 0; i < 300 && pid_ > 0 && !fs::exists(dir_ / "native"); ++i)
      std::this_thread::sleep_for(100ms);
  }
  ~SoundServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  bool up() const { return pid_ > 0 && fs::exists(dir_ / "native"); }
  std::string env() const { return "PULSE_SERVER=unix:" + (dir_ / "native").string(); }
  std::string home() const { return "HOME=" + (dir_ / "home").string(); }
  fs::path fifo() const { return dir_ / "mic"; }

  static std::string program() {
    for (const char* p : {"/usr/bin/pulseaudio", "/bin/pulseaudio"})
      if (fs::exists(p)) return p;
    return "";
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// Recorded speech: 16 kHz mono signed 16-bit little-endian samples (made
// with espeak-ng's US English voice at 150 words a minute, 0.3 s of silence
// either side).
std::string fixture(const char* name) {
  std::ifstream f(fs::path(TLW_FIXTURES) / "voice" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace

TEST(ListenProgram, WithoutASoundServerTheMicrophoneIsUnusable) {
  Companion r({"PULSE_SERVER=unix:/nonexistent/tlw-no-server"});
  std::vector<std::string> lines = r.lines();
  EXPECT_EQ(lines, std::vector<std::string>({json(error_line(listen::kNoMicrophone)).dump() + "\n"}));
  EXPECT_EQ(r.status(), 1);
}

class ListenProgramAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (SoundServer::program().empty()) GTEST_SKIP() << "pulseaudio is not installed";
    server_ = std::make_unique<SoundServer>();
    ASSERT_TRUE(server_->up()) << "the private sound server did not start";
  }
  std::unique_ptr<SoundServer> server_;
};

TEST_F(ListenProgramAudio, ClosedInputEndsWithTheEmptyText) {
  Companion r({server_->env(), server_->home()});
  ASSERT_EQ(::write(r.in, "hello\n", 6), 6);  // a line on the input changes nothing
  r.close_input();
  EXPECT_EQ(r.lines(), std::vector<std::string>({"{\"final\":true,\"text\":\"\"}\n"}));
  EXPECT_EQ(r.status(), 0);
}

TEST_F(ListenProgramAudio, RecognisesASpokenQuestionAndEndsAfterThePause) {
  std::string speech = fixture("what-was-my-profit-last-month.raw");
  ASSERT_FALSE(speech.empty());
  Companion r({server_->env(), server_->home()});
  // The pipe gives no audio, not silence, once nothing is written: keep it
  // open, with a second of silence after the words.
  int mic = ::open(server_->fifo().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(mic, 0);
  speech.append(32000, '\0');
  ASSERT_EQ(::write(mic, speech.data(), speech.size()), ssize_t(speech.size()));
  std::vector<std::string> lines = r.lines();
  ::close(mic);

  ASSERT_GE(lines.size(), 2u);
  for (const std::string& l : lines) {
    SCOPED_TRACE(l);
    ASSERT_EQ(l.back(), '\n');
    json v = json::parse(l);
    EXPECT_EQ(v.dump() + "\n", l);  // compact, one line
    EXPECT_EQ(v.size(), 2u);
    EXPECT_TRUE(v["text"].is_string());
  }
  json last = json::parse(lines.back()), before = json::parse(lines[lines.size() - 2]);
  EXPECT_EQ(last, final_line("What was my profit last month"));
  EXPECT_EQ(before, partial("What was my profit last month"));
  EXPECT_EQ(r.status(), 0);
}

#endif
