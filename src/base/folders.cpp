#include "base/folders.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/util.hpp"

namespace util {

namespace {
[[noreturn]] void fail(int err) { throw Error(std::system_category().message(err)); }

// Whether `gid` is this account's own group, as Debian gives every user one
// of the user's name (so folders made under its umask 002 are group-writable).
bool own_group(gid_t gid) {
  if (gid != ::getegid()) return false;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* user = nullptr;
  struct group gr {};
  struct group* group = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size() / 2, &user) != 0 || !user) return false;
  if (::getgrgid_r(gid, &gr, buf.data() + buf.size() / 2, buf.size() / 2, &group) != 0 || !group)
    return false;
  if (std::string(group->gr_name) != user->pw_name) return false;
  for (char** m = group->gr_mem; *m; ++m)
    if (std::string(*m) != user->pw_name) return false;
  return true;
}

// With an access list, the group bits are its mask: the most any named
// account or group on the list may do.
bool has_access_list(const OpenDir& dir) {
  return ::fgetxattr(dir.fd(), "system.posix_acl_access", nullptr, 0) >= 0;
}
bool others_can_write(const OpenDir& dir, const struct stat& st) {
  if (st.st_mode & S_IWOTH) return true;
  return (st.st_mode & S_IWGRP) && (has_access_list(dir) || !own_group(st.st_gid));
}

}  // namespace

Reach chosen_reach(const OpenDir& dir) {
  struct stat st = dir.stat();
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return Reach::another_owns;
  if (others_can_write(dir, st) && !(st.st_mode & S_ISVTX)) return Reach::others_write;
  return Reach::ours;
}

Reach own_reach(const OpenDir& dir) {
  struct stat st = dir.stat();
  if (st.st_uid != ::geteuid()) return Reach::another_owns;
  if (st.st_mode & 077) {
    ::fchmod(dir.fd(), 0700);
    st = dir.stat();
  }
  return others_can_write(dir, st) ? Reach::others_write : Reach::ours;
}

void make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const std::filesystem::path& part : dir) {
    at /= part;
    // mkdir's mode, not a chmod afterwards: the folder is never open to
    // others, not even for a moment.
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    fail(err);
  }
}

OpenDir OpenDir::open(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(errno);
  return OpenDir(fd);
}

OpenDir::~OpenDir() {
  if (fd_ >= 0) ::close(fd_);
}

OpenDir OpenDir::sub(std::string_view name, bool make) const {
  std::string n(name);
  if (make && ::mkdirat(fd_, n.c_str(), 0700) != 0 && errno != EEXIST) fail(errno);
  int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(errno);
  return OpenDir(fd);
}

struct stat OpenDir::stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail(errno);
  return st;
}

bool OpenDir::is_at(const std::filesystem::path& path) const {
  struct stat there {};
  if (::stat(path.c_str(), &there) != 0) return false;
  struct stat here = stat();
  return there.st_dev == here.st_dev && there.st_ino == here.st_ino;
}

std::filesystem::path OpenDir::pinned() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace util
