// Encrypted backups: every company database copied into a folder of the
// user's choice, encrypted with a recovery key the user writes down, and
// restored from there as a new company. Nothing here takes the books lock;
// restore's caller holds it. Every failure throws util::Error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.hpp"
#include "books/store.hpp"

namespace backup {

// A suggested backup folder that exists on this computer.
struct Destination {
  std::string id;     // "icloud" or "dropbox"
  std::string label;  // shown after "Back up to "
  std::string path;
};

struct Status {
  bool enabled = false;
  std::optional<std::string> folder;
  std::optional<std::string> last_backup;  // "%Y-%m-%d %H:%M"
  std::optional<std::string> last_error;
  std::vector<Destination> destinations;
};

// A company's backup older than the one Found stands for.
struct Older {
  std::string path;
  std::string made;  // the stamp its file is named by, "" when it has none
};

// The newest backup of one company in a folder.
struct Found {
  std::string path;
  std::string company;  // the name the backup records, "Company" when none
  std::string made;     // the backup's stamp, "" when none
  // The company's older backups, newest first, so that one can be chosen
  // when the newest is damaged; not opened here.
  std::vector<Older> older;
};

template <class Json>
void to_json(Json& j, const Destination& d) {
  j = Json::object();
  j["id"] = d.id;
  j["label"] = d.label;
  j["path"] = d.path;
}

template <class Json>
void to_json(Json& j, const Status& s) {
  j = Json::object();
  j["enabled"] = s.enabled;
  j["folder"] = s.folder ? Json(*s.folder) : Json(nullptr);
  j["last_backup"] = s.last_backup ? Json(*s.last_backup) : Json(nullptr);
  j["last_error"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
  j["destinations"] = Json::array();
  for (const auto& d : s.destinations) j["destinations"].push_back(Json(d));
}

template <class Json>
void to_json(Json& j, const Older& o) {
  j = Json::object();
  j["path"] = o.path;
  j["made"] = o.made;
}

template <class Json>
void to_json(Json& j, const Found& f) {
  j = Json::object();
  j["path"] = f.path;
  j["company"] = f.company;
  j["made"] = f.made;
  j["older"] = Json::array();
  for (const auto& o : f.older) j["older"].push_back(Json(o));
}

// Chooses the backup folder and answers the recovery key, made and stored on
// the first setup and kept ever after. Refuses as check_dir does, and a
// folder, or its "Tallowmere Backups", that another account could change
// (backup_folder.hpp).
std::string setup(const store::Store& s, std::string_view folder);

// Whether backups are set up, the folder, the last run and its error.
Status status(const store::Store& s);

// The cloud folders found in the home folder (never fails).
std::vector<Destination> destinations();

// Backs up every company of the registry; answers how many. Refuses "Choose
// where backups go first", "Backups aren't set up yet", check_dir's
// sentences and backup_folder.hpp's: the folders are held open meanwhile,
// and a backup counts only when the chosen path still leads to it. A full
// backup folder answers "The backup folder's disk is full.
// Free some space there and back up again.". A failure stops the run, is
// stored as `backup_error` and
// answered; companies finished before keep their new files. One run at a
// time across processes (the lock file ".backup.lock" in the data folder);
// the ".partial" files a killed run left in a company's folder, and their
// "-journal" files, are removed (only names runs make). Each company keeps
// its 30 newest backups, the one just made always among them; newest goes by
// when a backup was made (the file's own time where it fits the name's local
// stamp, else the stamp), those dated ahead of now by a wrong clock last.
int64_t run(const store::Store& s);

// Runs a backup when backups are set up and the last one is at least 20
// hours old, or more than a day and two hours "ahead" (a wrong clock's;
// a move west alone can't explain it); answers whether one ran.
bool auto_(const store::Store& s);

// The newest backup that opens with the typed key in each company folder
// under `folder` (or under its "Tallowmere Backups"), newest as run() orders
// them, with the older ones after it. Only regular files of whole pages are
// tried (links and company folders that are links are passed over); files
// that don't open are passed over, a company after three that refuse the
// key, the search after ten failed tries, this account's files tried first.
// Refuses "No backups found in that folder", "That recovery key doesn't open
// this backup" (only when no file opened and one refused the key), "This
// recovery key doesn't open the first 10 files tried in that folder, so
// Tallowmere stopped looking. …" (nothing opened, companies left untried),
// and the sentences of normalize_key and check_dir.
std::vector<Found> find(std::string_view folder, std::string_view typed_key);

// Restores a backup file as a new company and adds it to the registry. The
// backup file is only read, once, into an unnamed 0600 file in the data
// folder's "companies"; only that copy is checked (every page of it before
// anything is copied) and restored, and a file that changed while it was
// read is refused ("That backup file changed while it was being read, so it
// wasn't restored. …"); a full disk there answers store::kDiskFull.
// Refuses "Choose a .tlwbackup file", the open_backup sentences,
// normalize_key's, "That backup file is damaged, so it can't be restored. Try
// an older backup of this company.", "That backup was made by a newer version
// of Tallowmere. Update Tallowmere, then restore it." and, for books not laid
// out as schema::made_here knows them, "That backup holds tables or triggers
// that Tallowmere doesn't make, so it can't be restored." (told from the
// schema's text before anything of the backup is evaluated), and
// tidy_restored's sentence for texts and settings the program doesn't write.
// The recorded name is kept by util::name_text's rule and cut to
// util::kNameMost characters. A restore that is refused or killed leaves no
// files: the next change of the company list removes a killed one's.
// The caller holds the books lock.
store::CompanyMeta restore(const store::Store& s, std::string_view path, std::string_view typed_key);

// Copies the whole database of `c` (user_version included) into a new file
// at `dest` keyed with `key` (a passphrase, or SQLCipher's "x'<hex>'" raw
// form). The key is bound, never spliced into SQL.
void export_to(db::Conn& c, const std::filesystem::path& dest, std::string_view key);

// Opens a backup file with its recovery key, read-only unless `writable`;
// read-only, a link isn't followed and only a regular file is opened (by
// descriptor, so nothing swapped in afterwards is read or waited on).
// Refuses "Couldn't find that backup file", "Couldn't open that backup file",
// "That recovery key doesn't open this backup", "That file isn't a complete
// backup, so it can't be restored" for an empty or cut-short file (SQLCipher
// opens an empty one with any key), and "Couldn't read that backup file: "
// with SQLite's words for any other read failure.
db::Conn open_backup(const std::filesystem::path& path, std::string_view key, bool writable = false);

// The folder as a path when it is an absolute path of an existing directory
// ("That folder doesn't exist on this computer") without ".." in it ("Pick a
// folder without '..' in its path").
std::filesystem::path check_dir(std::string_view folder);

// The typed key's ASCII letters and digits, upper case, in eight groups of
// four joined by "-"; refuses "A recovery key is 32 letters and numbers, like
// ABCD-EFGH-…".
std::string normalize_key(std::string_view typed);

// Test seam: called with the verified ".partial" file just before it is
// renamed to its final name; a throwing hook stands in for a crash there.
// An empty function removes the hook.
void set_before_rename_hook(std::function<void(const std::filesystem::path&)> hook);

// The steps of a restore a test seam is called at: `copied` once the backup
// file has been read, `checked` once what was read has been checked and
// before it is copied into the new books.
enum class RestoreStep { copied, checked };

// Test seam: called at each step of a restore; a throwing hook stands in for
// a failure there. An empty function removes the hook.
void set_restore_hook(std::function<void(RestoreStep)> hook);

}  // namespace backup
