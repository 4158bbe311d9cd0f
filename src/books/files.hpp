// The data folder's own files, under the store: whole reads, atomic 0600
// replacement, private folders and copies, the leftovers of killed writes,
// and the advisory locks and pending markers (FileLock, Pending in store.hpp).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace store {

// Throws the system's sentence for `err`.
[[noreturn]] void throw_errno(int err);

// Removes "<name>.tmp-XXXXXX" files that write_atomic left in `dir` when
// killed; only called while holding the lock every writer of `name` holds.
void remove_temporaries(const std::filesystem::path& dir, std::string_view name);

// Removes "secret-<name>.tmp-XXXXXX" files of killed secret writes; only
// called while holding ".secrets.lock", which every secret writer holds.
void remove_secret_temporaries(const std::filesystem::path& dir);

// The whole file, or nothing when it does not exist; any other failure throws.
std::optional<std::string> read_file(const std::filesystem::path& p);

// Syncs a folder's entries (a rename into it); a folder that can't be opened is skipped.
void sync_dir(const std::filesystem::path& dir);

// Replaces `target` whole with a 0600 file: the old file stays on any failure.
void write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Makes the data folder `dir` and its "companies" (0700, missing parents
// too) and takes them only when no other account could move or replace what
// is kept there: `dir`'s parent must be this account's or root's and
// writable by others only with the sticky bit (as /tmp), and so must the
// folder a link `dir` leads to stand in; `dir` (or, when it is a link, the
// link and the folder it leads to) and "companies" must be
// this account's, are made 0700 when found open to others, and are refused
// when others can still write to them (a drive without modes); and neither
// may hold an entry of another account (planted while it was open). Each
// refusal is a sentence naming the folder and why.
void prepare_data_folder(const std::filesystem::path& dir);

// A file only this process can reach: unnamed, 0600, in the folder `dir`;
// gone when dropped, or when the process dies.
class PrivateFile {
 public:
  explicit PrivateFile(const std::filesystem::path& dir);
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// What shows that a file's bytes changed: its size and its modification and
// change times (the last of which no account can set back).
struct Version {
  off_t size = 0;
  struct timespec modified {};
  struct timespec changed {};
  bool operator==(const Version& o) const;
};

// The version of the file open as `fd`; throws the system's sentence.
Version version_of(int fd);

// Copies the first `size` bytes of the file open as `from` into `to`;
// answers false when `from` ends sooner. A full disk under `to` throws
// kDiskFull (store.hpp), other failures the system's sentence.
bool copy_bytes(int from, int to, off_t size);

}  // namespace store
