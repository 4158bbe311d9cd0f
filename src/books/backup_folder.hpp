// The backup folder as runs and setup use it: the chosen folder and the
// program's folders in it ("Tallowmere Backups" and one per company), held
// open and refused, with a sentence, when another account could delete or
// replace what is kept there.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/folders.hpp"

namespace backup {

// Opens the chosen folder. Refuses one that belongs to an account other than
// this one or root, and one others can write to unless only an entry's owner
// may rename or remove it (the sticky bit, as on /tmp).
util::OpenDir open_chosen(const std::filesystem::path& folder);

// Opens the program's folder `name` in `parent` (whose path is
// `parent_path`), made 0700 when `make` and missing, and made 0700 again
// when found open to others. Refuses a link, a folder of another account,
// and one others can still write to (a drive without modes).
util::OpenDir open_own(const util::OpenDir& parent, const std::filesystem::path& parent_path,
                       std::string_view name, bool make);

// Setup's check: the chosen folder and, when it is there, its
// "Tallowmere Backups".
void check_folder(const std::filesystem::path& folder, std::string_view backups_name);

// Refuses when `path` no longer names the folder `dir` holds open: it was
// moved or replaced while a backup was written into it.
void check_still_at(const util::OpenDir& dir, const std::filesystem::path& path);

}  // namespace backup
