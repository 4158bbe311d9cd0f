#include "books/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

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

namespace {

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

[[noreturn]] void owned_by_another(const fs::path& p) {
  throw util::Error("The folder " + quoted(p) +
                    " belongs to another account, which could move or replace your books there. Keep your "
                    "books in a folder of your own: set XDG_DATA_HOME to one.");
}

[[noreturn]] void writable_by_others(const fs::path& p) {
  throw util::Error("Other accounts on this computer can change the folder " + quoted(p) +
                    ", so they could move or replace your books there. Keep your books in a folder only "
                    "you can change: set XDG_DATA_HOME to one.");
}

// Whether this account or root owns it: root can change anything anyway.
bool ours_or_root(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Refuses a folder other accounts could change, with its sentence.
void refuse_reach(util::Reach reach, const fs::path& p) {
  if (reach == util::Reach::another_owns) owned_by_another(p);
  if (reach == util::Reach::others_write) writable_by_others(p);
}

// Refuses an entry another account put there while the folder was open.
void holds_only_own(const util::OpenDir& dir, const fs::path& path) {
  std::error_code ec;
  for (fs::directory_iterator it(dir.pinned(), ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    std::string name = it->path().filename().string();
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !ours_or_root(st.st_uid))
      throw util::Error(quoted(path / name) +
                        " belongs to another account, which could change what Tallowmere reads from it, so "
                        "your books weren't opened. Remove it from that folder.");
  }
}

// Refuses the folder `dir` stands in (found from where `dir` is, links
// resolved) when another account could rename `dir` away and put a folder of
// its own in its place.
void stands_where_none_can_move(const util::OpenDir& dir) {
  std::error_code ec;
  fs::path real = fs::read_symlink(dir.pinned(), ec);
  if (ec) throw util::Error(ec.message());
  util::OpenDir above = util::OpenDir::open(real.parent_path());
  refuse_reach(util::chosen_reach(above), real.parent_path());
  // Moved meanwhile: what it stood in was not the folder checked.
  struct stat there {};
  struct stat here = dir.stat();
  if (::fstatat(above.fd(), real.filename().c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      there.st_dev != here.st_dev || there.st_ino != here.st_ino)
    writable_by_others(real.parent_path());
}

}  // namespace

void prepare_data_folder(const fs::path& dir) {
  util::make_private_dirs(dir);
  fs::path parent = dir.parent_path();
  util::OpenDir above = util::OpenDir::open(parent);
  // Whoever may rename entries of the parent could move the books away and
  // put a folder of its own in their place.
  refuse_reach(util::chosen_reach(above), parent);
  struct stat st {};
  std::string name = dir.filename().string();
  if (::fstatat(above.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw_errno(errno);
  if (S_ISLNK(st.st_mode) && st.st_uid != ::geteuid()) owned_by_another(dir);
  util::OpenDir books = util::OpenDir::open(dir);
  // A link's folder stands in a folder of its own, held to the same rule.
  if (S_ISLNK(st.st_mode)) stands_where_none_can_move(books);
  refuse_reach(util::own_reach(books), dir);
  util::OpenDir companies = books.sub("companies", true);
  refuse_reach(util::own_reach(companies), dir / "companies");
  holds_only_own(books, dir);
  holds_only_own(companies, dir / "companies");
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

PrivateFile::PrivateFile(const fs::path& dir) {
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_errno(errno);
  // A file system without unnamed files: a named one, unnamed at once.
  std::string name = (dir / ".private-XXXXXX").string();
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) throw_errno(errno);
  ::unlink(name.c_str());
}

PrivateFile::~PrivateFile() { ::close(fd_); }

bool Version::operator==(const Version& o) const {
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return size == o.size && same(modified, o.modified) && same(changed, o.changed);
}

Version version_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno(errno);
  return {st.st_size, st.st_mtim, st.st_ctim};
}

bool copy_bytes(int from, int to, off_t size) {
  std::vector<char> buf(1 << 20);
  off_t at = 0;
  while (at < size) {
    ssize_t n = ::pread(from, buf.data(), static_cast<size_t>(std::min<off_t>(size - at, buf.size())), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno(errno);
    if (n == 0) return false;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(to, buf.data() + done, static_cast<size_t>(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == ENOSPC || errno == EDQUOT)) throw util::Error(kDiskFull);
      if (w < 0) throw_errno(errno);
      done += w;
    }
    at += n;
  }
  return true;
}

}  // namespace store
