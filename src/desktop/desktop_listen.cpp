#include "desktop/desktop_listen.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/util.hpp"
#include "lib/app.hpp"
#include "lib/guard.hpp"

namespace desktop {

using nlohmann::json;
namespace fs = std::filesystem;

Listener& listener() {
  static Listener slot;
  return slot;
}

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A thread that cannot be started stops the application: the companion
// would otherwise run unread or unstopped.
template <class F>
void detach_thread(const char* name, F&& f) {
  try {
    std::thread([name, f = std::forward<F>(f)]() mutable {
      pthread_setname_np(pthread_self(), name);
      f();
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Tallowmere: cannot start a thread: %s\n", e.what());
    std::abort();
  }
}

// One output line: parsed and handed on, or skipped when it is not JSON.
// False stops the reader (a line that is not UTF-8 counts as a read error).
bool deliver(std::string_view line, const VoiceSink& sink) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!util::valid_utf8(line)) return false;
  json v = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return true;
  try {
    sink(v);
  } catch (...) {
    // The page may be gone; reading goes on.
  }
  return true;
}

// Kills a companion without waiting for it; a thread of its own reaps it.
void kill_now(Child c) {
  ::kill(c.pid, SIGKILL);
  close_fd(c.stdin_fd);
  detach_thread("tlw-listen-reap", [pid = c.pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
}

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

// Starts path with stdin and stdout piped and stderr on the null device.
// On success answers the child; stdout's read end is left in out_fd.
std::optional<std::string> spawn(const fs::path& path, Child& child, int& out_fd) {
  Pipe in, out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("Couldn't start voice: ") + std::strerror(errno);
  in.read = fds[0], in.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("Couldn't start voice: ") + std::strerror(errno);
  out.read = fds[0], out.write = fds[1];

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child starts with no blocked signals and SIGPIPE at its default.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string file = path.string();
  char* argv[] = {file.data(), nullptr};
  pid_t pid = -1;
  // The companion has no use for the master key.
  std::vector<char*> env = lib::child_environment();
  int rc = ::posix_spawn(&pid, file.c_str(), &fa, &attr, argv, env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::string("Couldn't start voice: ") + std::strerror(rc);

  child.pid = pid;
  child.stdin_fd = std::exchange(in.write, -1);
  out_fd = std::exchange(out.read, -1);
  return std::nullopt;
}

std::unique_lock<std::mutex> hold(Listener& slot) { return std::unique_lock<std::mutex>(slot.lock); }

}  // namespace

void forward_lines(int fd, const VoiceSink& sink) {
  std::string line;
  char buf[kListenBuffer];
  bool going = true;
  while (going) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The last line may lack its line break.
      if (n == 0 && !line.empty()) deliver(line, sink);
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (going) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      going = deliver(line, sink);
      line.clear();
    }
  }
  ::close(fd);
}

std::optional<std::string> listen_start(Listener& slot, const ExePath& exe, VoiceSink sink) {
  auto lock = hold(slot);
  if (slot.child) kill_now(*std::exchange(slot.child, std::nullopt));

  fs::path self;
  try {
    self = exe();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  fs::path folder = self.parent_path();
  if (folder.empty()) return std::string("App folder not found");
  fs::path companion = folder / kListenName;
  std::error_code ec;
  if (!fs::is_regular_file(companion, ec)) {
    return std::string("Voice isn't available in this build. You can type your question.");
  }

  Child child;
  int out_fd = -1;
  if (auto err = spawn(companion, child, out_fd)) return err;
  if (out_fd < 0) {
    kill_now(child);
    return std::string("Couldn't start voice");
  }
  slot.child = child;
  detach_thread("tlw-listen-read", [out_fd, sink = std::move(sink)] { forward_lines(out_fd, sink); });
  return std::nullopt;
}

void listen_stop(Listener& slot) {
  auto lock = hold(slot);
  if (!slot.child) return;
  Child c = *std::exchange(slot.child, std::nullopt);
  // End of input asks the companion to print its final line and exit.
  close_fd(c.stdin_fd);
  detach_thread("tlw-listen-stop", [c] { stop_child(c); });
}

void stop_child(Child c) {
  close_fd(c.stdin_fd);
  for (int i = 0; i < kStopChecks; ++i) {
    pid_t r = ::waitpid(c.pid, nullptr, WNOHANG);
    if (r == c.pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopPauseMs));
  }
  ::kill(c.pid, SIGKILL);
  while (::waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::optional<std::string> listen_start(app::App& a) {
  app::App* ap = &a;  // the application handle lives for the process
  return listen_start(
      listener(), [] { return fs::read_symlink("/proc/self/exe"); },
      [ap](const json& v) { ap->emit("voice", v); });
}

void listen_stop(app::App&) { listen_stop(listener()); }

}  // namespace desktop
