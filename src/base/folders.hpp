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

// Who besides this account could change what a folder holds.
enum class Reach {
  ours,          // no other account
  another_owns,  // another account owns it
  others_write,  // other accounts may write to it (mode, group or access list)
};

// A folder chosen to keep things in (a backup folder, the folder the data
// folder stands in): this account's or root's, writable by others only with
// the sticky bit (as /tmp), where none can move another's entries.
Reach chosen_reach(const OpenDir& dir);

// A folder of the program's own: this account's, first made 0700 when found
// open to others (an older build's, or a hand's); others_write only where
// the modes don't hold (a drive without them).
Reach own_reach(const OpenDir& dir);

}  // namespace util
