// The data folder's own files, under the store: whole reads, atomic 0600
// replacement, private folders, the leftovers of killed writes, and the
// advisory locks and pending markers (FileLock, Pending in store.hpp).
#pragma once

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

// Creates a folder only its owner may enter (missing parents too, the same
// way) and tightens an existing one.
void make_private_dir(const std::filesystem::path& p);

}  // namespace store
