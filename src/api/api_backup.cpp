// Backup commands: thin readers of the arguments over the backup module.
#include "api/api_backup.hpp"

#include <optional>
#include <string>

#include "books/backup.hpp"
#include "books/store.hpp"

namespace api {

json backup_status(store::Store& st, const json&) { return j(backup::status(st)); }

json backup_off(store::Store& st, const json&) {
  // Only the folder preference goes; the recovery key stays in the keyring, so a later setup can
  // keep it.
  st.pref_set("backup_dir", std::nullopt);
  return true;
}

json backup_setup(store::Store& st, const json& args) {
  const std::string& folder = s(args, "folder");
  // The key is answered once here so the user can note it.
  return json{{"recovery_key", backup::setup(st, folder)}};
}

json backup_recovery_key(store::Store& st, const json&) {
  // The same keyring entry setup keeps; backup_off leaves it, so it can still be shown after
  // backups are switched off.
  std::optional<std::string> key = st.secret_get("backup-recovery-key");
  if (!key) throw util::Error("Backups aren't set up yet");
  return json{{"recovery_key", *key}};
}

json backup_restore(store::Store& st, const json& args) {
  const std::string& path = s(args, "path");
  const std::string& key = s(args, "key");
  return j(backup::restore(st, path, key));
}

json backup_run(store::Store& st, const json&) { return json{{"companies", backup::run(st)}}; }

json backup_auto(store::Store& st, const json&) { return json{{"ran", backup::auto_(st)}}; }

// The store is not used: the backups are found from the folder and the key alone.
json backup_find(store::Store&, const json& args) {
  const std::string& folder = s(args, "folder");
  const std::string& key = s(args, "key");
  return j(backup::find(folder, key));
}

}  // namespace api
