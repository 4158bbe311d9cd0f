// Folders the program makes: only their owner may enter them, whatever the
// umask, since they hold company ids, backups and exported books. And
// folders held open, so that a rename of them, or of a folder above them,
// can't send later steps somewhere else.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

namespace util {

// Makes `dir` and each missing parent as a 0700 folder. Folders that already
// exist are left as they are: the user's own (~/Downloads, a chosen backup
// folder) keep the modes the user gave them. Throws util::Error with the
// system's sentence.
void make_private_dirs(const std::filesystem::path& dir);

class OpenDir;

// Whether an account other than this one may write to the folder `dir` (`st`
// its stat): all may; or its group may, and that group is not this
// account's own group of its name (as Debian gives every user), or an
// access list may name others.
bool others_can_write(const OpenDir& dir, const struct stat& st);

// A folder held by descriptor. Failures throw util::Error with the system's
// sentence.
class OpenDir {
 public:
  // Opens `dir`, following links (a name the user gave).
  static OpenDir open(const std::filesystem::path& dir);
  OpenDir(OpenDir&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OpenDir& operator=(OpenDir&&) = delete;
  OpenDir(const OpenDir&) = delete;
  ~OpenDir();

  // Opens the folder `name` in this one without following a link (ELOOP
  // for one); with `make`, first makes it 0700 when missing.
  OpenDir sub(std::string_view name, bool make) const;
  struct stat stat() const;
  // Whether `path` names this very folder now.
  bool is_at(const std::filesystem::path& path) const;
  // A name the kernel takes to this folder wherever it has been moved
  // ("/proc/self/fd/N"); valid while this object lives. SQLite resolves
  // such names to the folder's present path when it opens a file.
  std::filesystem::path pinned() const;
  int fd() const { return fd_; }

 private:
  explicit OpenDir(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace util
