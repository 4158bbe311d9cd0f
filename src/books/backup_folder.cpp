/*
 * Opens backup folders as held directory handles and turns each way another account could reach
 * them into a util::Error whose sentence the user reads. open_chosen checks the user's folder by
 * util::chosen_reach. open_own opens or makes a program folder through an already open parent and
 * checks it by util::own_reach. check_folder runs both for setup with `make` false. check_still_at
 * confirms, after writing, that a path still names the handle a run wrote through.
 */
#include "books/backup_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/util.hpp"

namespace fs = std::filesystem;

namespace backup {

namespace {

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

[[noreturn]] void owned_by_another(const fs::path& p) {
  throw util::Error(
      "The folder " + quoted(p) +
      " belongs to another account, which could delete or replace your backups. Choose a folder "
      "of your own for backups.");
}

[[noreturn]] void writable_by_others(const fs::path& p) {
  throw util::Error("Other accounts on this computer can change the folder " + quoted(p) +
                    ", so they could delete or replace your backups. Choose a folder only you can change.");
}

// Refuses a folder other accounts could change, with its sentence.
void refuse_reach(util::Reach reach, const fs::path& p) {
  // Any other reach value passes; each refusal throws, so at most one sentence is raised.
  if (reach == util::Reach::another_owns) owned_by_another(p);
  if (reach == util::Reach::others_write) writable_by_others(p);
}

}  // namespace

util::OpenDir open_chosen(const fs::path& folder) {
  util::OpenDir dir = util::OpenDir::open(folder);
  // The reach is judged on the opened handle, so the folder checked is the one returned, not
  // whatever the path names later.
  refuse_reach(util::chosen_reach(dir), folder);
  return dir;
}

util::OpenDir open_own(const util::OpenDir& parent, const fs::path& parent_path, std::string_view name,
                       bool make) {
  fs::path path = parent_path / std::string(name);
  std::optional<util::OpenDir> dir;
  // Only a failed open is examined further; a successful one goes straight to the reach check.
  try {
    dir.emplace(parent.sub(name, make));
  } catch (const util::Error&) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW through the parent's descriptor looks at the entry itself in the same
    // directory sub() tried, so a link gets its own sentence rather than the open's.
    if (::fstatat(parent.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      throw util::Error("The folder " + quoted(path) +
                        " is a link to another place, so backups can't be kept safely through it. Choose "
                        "another folder.");
    // Any failure that isn't a link rethrows the original error unchanged.
    throw;
  }
  refuse_reach(util::own_reach(*dir), path);
  return std::move(*dir);
}

void check_folder(const fs::path& folder, std::string_view backups_name) {
  util::OpenDir chosen = open_chosen(folder);
  struct stat st {};
  // Only a missing "Tallowmere Backups" (ENOENT) is passed over, since setup may come before any
  // run made it; any other stat failure falls through to open_own, which reports it.
  if (::fstatat(chosen.fd(), std::string(backups_name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT)
    return;
  open_own(chosen, folder, backups_name, false);
}

void check_still_at(const util::OpenDir& dir, const fs::path& path) {
  if (!dir.is_at(path))
    throw util::Error(
        "The folder " + quoted(path) +
        " was moved or replaced while the backup was being made, so the backup isn't there. Back "
        "up again.");
}

}  // namespace backup
