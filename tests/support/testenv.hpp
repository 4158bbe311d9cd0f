// Shared test environment: a private temporary home per test process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace db {
class Conn;
}

namespace testenv {

// A fresh temporary folder; HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME and XDG_RUNTIME_DIR point into it, TLW_KEY_HEX is set to a
// fixed test key. Created once per process, on first call.
const std::filesystem::path& home();

// A new empty folder under home().
std::filesystem::path fresh_dir(const std::string& name);

// The fixed test key set in TLW_KEY_HEX.
const std::string& test_key();

// Sets the program clock to the given local date and time (hour, minute).
void set_local_time(int year, unsigned month, unsigned day, int hour = 12, int minute = 0);
// Restores the real clock.
void reset_clock();

// Runs the rest of a scope in another time zone (a TZ value).
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone);
  ~ZoneScope();
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<std::string> old_;
};

// A small tmpfs mounted on a fresh folder for full-disk tests; needs root
// and a working mount (ok() is false otherwise, and the test skips).
// Unmounted when dropped.
class SmallDisk {
 public:
  SmallDisk(const std::string& name, size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool ok() const { return ok_; }
  const std::filesystem::path& path() const { return path_; }
  // Writes a filler file until the disk is full but for `room` bytes;
  // empty() removes it again.
  void fill(size_t room = 0);
  void empty();

 private:
  std::filesystem::path path_;
  bool ok_ = false;
};

// The account tests act as when they need another one (nobody).
inline constexpr unsigned kNobody = 65534;

// Runs `f` in a child process as the account nobody, under umask 000;
// answers whether it finished without a failure. Needs root.
bool as_other_account(const std::function<void()>& f);

// A file's bytes, whole; empty when it can't be read.
std::string read_file(const std::filesystem::path& p);

// The sentence of the util::Error that f throws, or "(no error)".
std::string error_of(const std::function<void()>& f);

// A query's rows as text, to compare two books: a line per row, each value
// followed by a space, "-" for NULL.
std::string rows_text(db::Conn& c, std::string_view sql);

}  // namespace testenv
