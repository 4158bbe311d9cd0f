#include "books/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/folders.hpp"
#include "base/util.hpp"
#include "books/store.hpp"

namespace fs = std::filesystem;

namespace store {

[[noreturn]] void throw_errno(int err) { throw util::Error(std::system_category().message(err)); }

// Removes "<name>.tmp-XXXXXX" files that write_atomic left in `dir` when
// killed; only called while holding the lock every writer of `name` holds.
void remove_temporaries(const fs::path& dir, std::string_view name) {
  std::string prefix = std::string(name) + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (file.size() == prefix.size() + 6 && file.starts_with(prefix)) ::unlink(it->path().c_str());
  }
}

// Removes "secret-<name>.tmp-XXXXXX" files of killed secret writes; only
// called while holding ".secrets.lock", which every secret writer holds.
void remove_secret_temporaries(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (file.starts_with("secret-") && file.size() > 18 && file.compare(file.size() - 11, 5, ".tmp-") == 0)
      ::unlink(it->path().c_str());
  }
}

// The whole file, or nothing when it does not exist; any other failure throws.
std::optional<std::string> read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno(errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw_errno(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Replaces `target` whole: a uniquely named temporary file beside it (mode
// 0600), written, synced and renamed over the target. A reader sees the old
// file or the new one; on any failure the old file stays.
void write_atomic(const fs::path& target, std::string_view bytes) {
  std::string tmp = target.string() + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) throw_errno(errno);
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw_errno(err);
  };
  if (::fchmod(fd, 0600) != 0) fail(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail(errno);
  sync_dir(target.parent_path());
}

// Creates a folder that only its owner may enter (missing parents too).
void make_private_dir(const fs::path& p) {
  util::make_private_dirs(p);
  // An older or hand-made folder may be open to others; tighten it where we can.
  ::chmod(p.c_str(), 0700);
}

FileLock::FileLock(const fs::path& p) {
  fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw_errno(errno);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd_);
    throw_errno(err);
  }
}

FileLock::~FileLock() { ::close(fd_); }

Pending::Pending(const Store& st, std::string_view id)
    : marker_(st.db_path(id).replace_extension(".pending")) {
  fd_ = ::open(marker_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw_errno(errno);
  if (::flock(fd_, LOCK_EX) != 0) {
    int err = errno;
    ::close(fd_);
    throw_errno(err);
  }
}

Pending::~Pending() {
  ::unlink(marker_.c_str());
  ::close(fd_);
}

}  // namespace store
