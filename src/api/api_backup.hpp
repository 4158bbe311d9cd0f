// Backup commands: setting up, running, finding and restoring the encrypted
// backups of every company. All are top-level. backup_run, backup_auto and
// backup_find never take the books lock (they copy or read on connections of
// their own); the others run under it, restore included, so the registry it
// reads is the one it saves. Refusals are thrown as util::Error.
#pragma once

#include "api/api.hpp"

namespace api {

// backup::Status {enabled, folder, last_backup, last_error, destinations}.
json backup_status(store::Store& st, const json& args);

// Removes the preference backup_dir; the recovery key and the backups made
// stay. Answers true.
json backup_off(store::Store& st, const json& args);

// `folder`: checks it, keeps or makes the recovery key, stores the folder.
// Answers {recovery_key}; refuses as backup::setup does.
json backup_setup(store::Store& st, const json& args);

// {recovery_key} of the stored key, or "Backups aren't set up yet".
json backup_recovery_key(store::Store& st, const json& args);

// `path`, `key`: restores the backup as a new company and answers its
// CompanyMeta; refuses as backup::restore does.
json backup_restore(store::Store& st, const json& args);

// Backs up every company now; answers {companies}. Without the books lock.
json backup_run(store::Store& st, const json& args);

// Backs up when set up and the last backup is 20 hours old; answers {ran}.
// Without the books lock.
json backup_auto(store::Store& st, const json& args);

// `folder`, `key`: the newest backup of each company there, as a list of
// backup::Found. Without the books lock.
json backup_find(store::Store& st, const json& args);

}  // namespace api
