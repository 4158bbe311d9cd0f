#include "base/folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/util.hpp"

namespace util {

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
    throw Error(std::system_category().message(err));
  }
}

}  // namespace util
