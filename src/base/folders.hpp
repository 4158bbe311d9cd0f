// Folders the program makes: only their owner may enter them, whatever the
// umask, since they hold company ids, backups and exported books.
#pragma once

#include <filesystem>

namespace util {

// Makes `dir` and each missing parent as a 0700 folder. Folders that already
// exist are left as they are: the user's own (~/Downloads, a chosen backup
// folder) keep the modes the user gave them. Throws util::Error with the
// system's sentence.
void make_private_dirs(const std::filesystem::path& dir);

}  // namespace util
