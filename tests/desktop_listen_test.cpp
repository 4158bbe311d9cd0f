// The voice bridge against stand-in companions: small shell scripts named
// tlw-listen beside a pretend main executable.
#include "desktop/desktop_listen.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/util.hpp"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Collects the forwarded values; waits for them with a generous limit so a
// broken bridge fails instead of hanging.
class Sink {
 public:
  // The callback captures this, so the Sink must outlive any listener using it; each value is
  // appended under the lock and waiters are woken.
  desktop::VoiceSink fn() {
    return [this](const json& v) {
      std::lock_guard<std::mutex> g(m_);
      got_.push_back(v);
      cv_.notify_all();
    };
  }
  // Returns whatever arrived once n values are in or 30 seconds pass, so callers check the size
  // themselves.
  std::vector<json> wait_for(size_t n) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait_for(g, std::chrono::seconds(30), [&] { return got_.size() >= n; });
    return got_;
  }
  // A snapshot taken without waiting, used to show nothing more arrived.
  std::vector<json> now() {
    std::lock_guard<std::mutex> g(m_);
    return got_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json> got_;
};

// True once pid is gone and reaped (a zombie still answers kill 0).
bool wait_gone(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    // kill with signal 0 only checks existence; ESRCH means the process no longer exists at all.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class ListenTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp replaces the X characters, giving each test its own folder under /tmp.
    char tmpl[] = "/tmp/tlw-listen-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Stops any companion before its script and folder are removed.
    desktop::listen_stop(slot_);
    fs::remove_all(dir_);
  }

  // A stand-in companion: a /bin/sh script.
  void companion(const std::string& body, fs::perms mode = fs::perms::owner_all) {
    // The script is placed beside the path exe() returns, which is where the bridge is expected to
    // look for it; the pretend executable itself is never created.
    fs::path p = dir_ / desktop::kListenName;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, mode);
  }
  desktop::ExePath exe() const {
    // Captures the folder by value, so the path function does not refer back to the fixture.
    return [d = dir_] { return d / "tallowmere"; };
  }
  std::optional<std::string> start(Sink& s) { return desktop::listen_start(slot_, exe(), s.fn()); }
  // Reads the child under the slot's lock; -1 means no companion is running.
  pid_t running() {
    std::lock_guard<std::mutex> g(slot_.lock);
    return slot_.child ? slot_.child->pid : -1;
  }

  fs::path dir_;
  desktop::Listener slot_;
};

// Prints one line, then ignores its input and never ends by itself.
const char* const kStubborn = "echo '{\"text\":\"a\",\"final\":false}'\nexec sleep 600";
// Prints its lines, then a final line once its input closes.
const char* const kPolite =
    "printf '{\"text\":\"show\",\"final\":false}\\nnot json\\n\\n[1,2]\\r\\n'\n"
    "while read -r line; do :; done\n"
    "echo '{\"text\":\"show unpaid invoices\",\"final\":true}'";

}  // namespace

TEST_F(ListenTest, StartRefusesWithoutAStartableCompanion) {
  struct Case {
    const char* name;
    std::function<void(ListenTest&)> prepare;
    desktop::ExePath exe;  // nothing: the test folder's
    std::string error;
  };
  // A missing companion and a folder with its name give the same message.
  const std::string kMissing = "Voice isn't available in this build. You can type your question.";
  std::vector<Case> cases = {
      {"no companion", [](ListenTest&) {}, nullptr, kMissing},
      {"a folder by that name", [](ListenTest& t) { fs::create_directory(t.dir_ / desktop::kListenName); },
       nullptr, kMissing},
      {"not executable", [](ListenTest& t) { t.companion("exit 0", fs::perms::owner_read); }, nullptr,
       "Couldn't start voice: Permission denied"},
      {"executable without a folder", [](ListenTest&) {}, [] { return fs::path("tallowmere"); },
       "App folder not found"},
      {"executable path unknown", [](ListenTest&) {},
       []() -> fs::path { throw util::Error("No such file or directory"); }, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left before preparing the next one.
    fs::remove_all(dir_ / desktop::kListenName);
    c.prepare(*this);
    Sink s;
    // Cases without their own path function use the fixture's.
    auto err = desktop::listen_start(slot_, c.exe ? c.exe : exe(), s.fn());
    EXPECT_EQ(err, c.error);
    // A refused start must leave no companion behind.
    EXPECT_EQ(running(), -1);
  }
}

TEST_F(ListenTest, ForwardsJsonLinesAndTheFinalLineAfterStop) {
  companion(kPolite);
  Sink s;
  ASSERT_EQ(start(s), std::nullopt);
  pid_t pid = running();
  ASSERT_GT(pid, 0);
  // Not JSON and the empty line are skipped; a value that is no object still goes through.
  auto got = s.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  // The script prints four lines: an object, "not json", an empty line, and [1,2] ending in CR LF;
  // only the first and the last are forwarded, the CR dropped.
  EXPECT_EQ(got[0], json({{"text", "show"}, {"final", false}}));
  EXPECT_EQ(got[1], json::array({1, 2}));

  // Closing the companion's input ends its read loop, after which it prints the final line.
  desktop::listen_stop(slot_);
  EXPECT_EQ(running(), -1);
  // The final line is still forwarded after listen_stop returns.
  got = s.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], json({{"text", "show unpaid invoices"}, {"final", true}}));
  EXPECT_TRUE(wait_gone(pid));

  desktop::listen_stop(slot_);  // nothing running: nothing happens
  EXPECT_EQ(running(), -1);
}

TEST_F(ListenTest, StopKillsACompanionThatIgnoresItsInput) {
  // This companion never ends on its own, so only a kill can stop it.
  companion(kStubborn);
  Sink s;
  ASSERT_EQ(start(s), std::nullopt);
  pid_t pid = running();
  ASSERT_EQ(s.wait_for(1).size(), 1u);
  desktop::listen_stop(slot_);
  EXPECT_TRUE(wait_gone(pid));
}

TEST_F(ListenTest, StopperReapsAnEndedCompanionAndKillsAStubbornOne) {
  // The stopper's own work, run here to the end.
  for (const char* body : {"exit 0", "exec sleep 600"}) {
    SCOPED_TRACE(body);
    companion(body);
    Sink s;
    ASSERT_EQ(start(s), std::nullopt);
    desktop::Child c;
    {
      std::lock_guard<std::mutex> g(slot_.lock);
      // Takes the child out of the slot under its lock, leaving the slot empty so TearDown's stop
      // finds nothing.
      c = *std::exchange(slot_.child, std::nullopt);
    }
    desktop::stop_child(c);
    // After stop_child the process must be gone and reaped, not left as a zombie.
    EXPECT_NE(::kill(c.pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST_F(ListenTest, TheCompanionStartsWithoutTheMasterKey) {
  // Set as a user would set it; the companion prints once it runs.
  const std::string key(64, 'c');
  ::setenv("TLW_KEY_HEX", key.c_str(), 1);
  ::setenv("TLW_LISTEN_PROBE", "kept", 1);
  // Prints, then waits on its input: no exec under the reading below.
  companion("echo '{\"text\":\"a\"}'\nread -r line");
  Sink s;
  ASSERT_EQ(start(s), std::nullopt);
  ASSERT_EQ(s.wait_for(1).size(), 1u);
  // Reads the companion's environment as the kernel holds it, entries separated by NUL bytes.
  std::ifstream in("/proc/" + std::to_string(running()) + "/environ", std::ios::binary);
  std::string env(std::istreambuf_iterator<char>(in), {});
  ::unsetenv("TLW_KEY_HEX");
  ::unsetenv("TLW_LISTEN_PROBE");
  EXPECT_NE(env.find("TLW_LISTEN_PROBE=kept"), std::string::npos)
      << "the rest of the environment is passed on";
  // Neither the variable's name nor its value may reach the companion.
  EXPECT_EQ(env.find("TLW_KEY_HEX"), std::string::npos);
  EXPECT_EQ(env.find(key), std::string::npos);
}

TEST_F(ListenTest, SecondStartKillsTheFirstCompanion) {
  companion(kStubborn);
  Sink first;
  ASSERT_EQ(start(first), std::nullopt);
  pid_t old = running();
  ASSERT_EQ(first.wait_for(1).size(), 1u);

  // The second script replaces the first on disk, so the second start runs the polite one.
  companion(kPolite);
  Sink second;
  ASSERT_EQ(start(second), std::nullopt);
  EXPECT_NE(running(), old);
  // Starting again must end the first companion.
  EXPECT_TRUE(wait_gone(old));
  // The first sink gets nothing after its one line.
  EXPECT_EQ(first.now().size(), 1u);

  desktop::listen_stop(slot_);
  auto got = second.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2]["text"], "show unpaid invoices");
}

TEST(ForwardLines, SplitsSkipsAndStops) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<json> want;
  };
  // Three times the read buffer, so one line must be joined across several reads.
  const std::string big(3 * desktop::kListenBuffer, 'x');  // one line over several reads
  // The junk case forwards only the error object and 7, since the line holding just an opening
  // brace and key is no valid JSON; the two UTF-8 cases forward only 1 and then stop, so the later
  // 2 never arrives.
  std::vector<Case> cases = {
      {"lines, CR LF, last line unterminated",
       "{\"text\":\"a\"}\r\n{\"text\":\"b\"}\n{\"final\":true}",
       {{{"text", "a"}}, {{"text", "b"}}, {{"final", true}}}},
      {"junk and empty lines skipped",
       "oops\n\n{\"error\":\"Couldn't use the microphone.\"}\n{\"text\":\n7\n",
       {{{"error", "Couldn't use the microphone."}}, 7}},
      {"a long line", "{\"text\":\"" + big + "\"}\n\"é\"\n", {{{"text", big}}, "é"}},
      {"a line that is not UTF-8 stops reading", "1\n\"\xC3\x28\"\n2\n", {1}},
      {"an overlong form stops reading", "1\n\"\xC0\xAF\"\n2\n", {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The writer runs on its own thread so a payload larger than the pipe's capacity cannot block;
    // closing the write end gives the reader its end of input.
    std::thread writer([&] {
      ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
      ::close(fds[1]);
    });
    std::vector<json> got;
    // forward_lines reads on this thread until end of input or until it stops on a bad line.
    desktop::forward_lines(fds[0], [&](const json& v) { got.push_back(v); });
    writer.join();
    EXPECT_EQ(got, c.want);
  }
}
