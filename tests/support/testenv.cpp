#include "testenv.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "base/db.hpp"
#include "base/util.hpp"

namespace fs = std::filesystem;

namespace testenv {

const std::string& test_key() {
  static const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  return key;
}

const fs::path& home() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "tlw-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    fs::path h = tmpl;
    for (const char* sub : {"data", "config", "cache", "runtime"}) fs::create_directories(h / sub);
    fs::permissions(h / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    setenv("HOME", h.c_str(), 1);
    setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (h / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (h / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (h / "runtime").c_str(), 1);
    setenv("TLW_KEY_HEX", test_key().c_str(), 1);
    // Each test runs in its own process: without this, every run leaves its books and backups in /tmp.
    static const pid_t owner = ::getpid();
    static const fs::path made = h;
    std::atexit([] {
      if (::getpid() != owner) return;  // a forked child that exits must not take the parent's files
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    return h;
  }();
  return dir;
}

fs::path fresh_dir(const std::string& name) {
  static std::mutex m;
  static int n = 0;
  std::lock_guard<std::mutex> lock(m);
  fs::path p = home() / (name + "-" + std::to_string(++n));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

void set_local_time(int year, unsigned month, unsigned day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  auto tp = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  util::set_clock([tp] { return tp; });
}

void reset_clock() { util::set_clock(nullptr); }

ZoneScope::ZoneScope(const char* zone) {
  if (const char* tz = std::getenv("TZ")) old_ = tz;
  setenv("TZ", zone, 1);
  tzset();
}

ZoneScope::~ZoneScope() {
  if (old_) {
    setenv("TZ", old_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

SmallDisk::SmallDisk(const std::string& name, size_t bytes) : path_(fresh_dir(name)) {
  std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
  ok_ = ::geteuid() == 0 && ::mount("tmpfs", path_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
}

void SmallDisk::fill(size_t room) {
  int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // The last partial block.
  while (::write(fd, block.data(), 1) > 0) {
  }
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (room > 0 && size > static_cast<off_t>(room)) (void)!::ftruncate(fd, size - static_cast<off_t>(room));
  ::close(fd);
}

void SmallDisk::empty() { ::unlink((path_ / "filler").c_str()); }

bool as_other_account(const std::function<void()>& f) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::umask(0);
    try {
      f();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const util::Error& e) {
    return e.what();
  }
  return "(no error)";
}

std::string rows_text(db::Conn& c, std::string_view sql) {
  std::string out;
  db::Stmt st = c.query(sql);
  while (st.step()) {
    for (int i = 0; i < st.columns(); ++i) out += (st.is_null(i) ? "-" : st.str(i)) + " ";
    out += "\n";
  }
  return out;
}

}  // namespace testenv
