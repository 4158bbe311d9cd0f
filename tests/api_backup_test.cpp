/*
 * Exercises the backup commands through api::dispatch, using a freshly opened store, an empty
 * cloud folder and a local clock pinned to one minute. Each test drives setup, status, run, auto,
 * find and restore through the fixture's run, ok and err helpers, which check the answer's ok flag
 * and hand back the value or the error text. All helpers share the store st_, so preferences, the
 * stored recovery key and created companies carry from one call to the next within a test. Two
 * tests hold the store's lock on the test thread and dispatch from another thread, to tell the
 * commands that must not wait for that lock from the one that must.
 */
#include "api/api_backup.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>

#include "api/api.hpp"
#include "books/store.hpp"
#include "testenv.hpp"

namespace fs = std::filesystem;
using api::json;

namespace {

// Expected refusal for a key of the wrong length or shape; both find and restore answer with this
// same sentence.
const char* const kKeySentence = "A recovery key is 32 letters and numbers, like ABCD-EFGH-\xe2\x80\xa6";

class ApiBackupTest : public ::testing::Test {
 protected:
  // Calls testenv::home first, then opens a store in a new data folder and makes a separate cloud
  // folder for setup to point at. The clock is pinned to 2025-03-10 09:30, the minute that
  // last_backup and the backup file names show in the tests below.
  void SetUp() override {
    testenv::home();
    st_ = store::Store::open(testenv::fresh_dir("data"));
    folder_ = testenv::fresh_dir("cloud");
    testenv::set_local_time(2025, 3, 10, 9, 30);
  }
  // Restores the real clock so the pinned time does not carry into other tests.
  void TearDown() override { testenv::reset_clock(); }

  // Sends the command to api::dispatch with no company argument; args default to an empty object.
  api::Answer run(std::string_view cmd, const json& args = json::object()) {
    return api::dispatch(*st_, cmd, args);
  }
  // On a refusal this records a failure with the error text, but it still returns a.value.
  json ok(std::string_view cmd, const json& args = json::object()) {
    api::Answer a = run(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
    return a.value;
  }
  // The opposite check: it records a failure showing the value if the command succeeded, and
  // returns the error text for comparison.
  std::string err(std::string_view cmd, const json& args = json::object()) {
    api::Answer a = run(cmd, args);
    EXPECT_FALSE(a.ok) << cmd << " answered " << a.value.dump();
    return a.error;
  }
  std::string make_company(const std::string& name) {
    return ok("companies.create", {{"name", name}})["id"].get<std::string>();
  }
  // Points backups at the fixture's cloud folder and returns only the recovery key from the
  // answer.
  std::string set_up() { return ok("backup.setup", {{"folder", folder_.string()}})["recovery_key"]; }

  // A call that answers while this thread holds the books lock.
  api::Answer while_locked(std::string_view cmd, const json& args) {
    // The lock is taken on this thread before the worker starts, so the dispatched command is
    // certain to run while the books lock is held.
    std::unique_lock<std::mutex> held(st_->lock);
    // std::launch::async forces a separate thread. A deferred task would run inside get on this
    // thread after the unlock, and would prove nothing.
    auto answer = std::async(std::launch::async, [&] { return api::dispatch(*st_, cmd, args); });
    // A command that waits for the lock times out here after 60 seconds instead of deadlocking the
    // test, because the lock is released next in either case.
    bool finished = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    held.unlock();
    EXPECT_TRUE(finished) << cmd << " waited for the books lock";
    // get is called only after the unlock, so a command that did block can still finish and the
    // future does not hang.
    return answer.get();
  }

  // Shared with the dispatched commands; while_locked and RestoreWaitsForTheBooksLock lock its
  // lock member directly.
  std::shared_ptr<store::Store> st_;
  // A fresh, empty folder for each test; FailedRunIsReportedAndShownInStatus deletes it and
  // creates it again.
  fs::path folder_;
};

// Before setup, status lists only the cloud folders that exist under the test home, each with an
// id, a label and a path. After those folders are removed, setup answers with the key alone and
// status shows no destinations.
TEST_F(ApiBackupTest, SetupStatusKeyAndOff) {
  fs::path home = testenv::home();
  fs::path icloud = home / "Library/Mobile Documents/com~apple~CloudDocs";
  fs::create_directories(icloud);
  fs::create_directories(home / "Dropbox");
  // The answer must list iCloud Drive first, then Dropbox, in this order.
  json destinations =
      json::array({{{"id", "icloud"}, {"label", "iCloud Drive"}, {"path", icloud.string()}},
                   {{"id", "dropbox"}, {"label", "Dropbox"}, {"path", (home / "Dropbox").string()}}});
  EXPECT_EQ(ok("backup.status"), (json{{"enabled", false},
                                       {"folder", nullptr},
                                       {"last_backup", nullptr},
                                       {"last_error", nullptr},
                                       {"destinations", destinations}}));
  // Removing both folders is what makes the destinations list empty in the later status check.
  fs::remove_all(home / "Library");
  fs::remove_all(home / "Dropbox");

  json setup = ok("backup.setup", {{"folder", folder_.string()}});
  ASSERT_EQ(setup.size(), 1u);
  std::string key = setup["recovery_key"];
  // 39 characters is 32 letters and digits in eight groups of four, joined by seven dashes: 32 + 7
  // = 39.
  EXPECT_EQ(key.size(), 39u);
  EXPECT_EQ(ok("backup.recoveryKey"), (json{{"recovery_key", key}}));
  json status = ok("backup.status");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["folder"], folder_.string());
  EXPECT_EQ(status["destinations"], json::array());

  EXPECT_EQ(ok("backup.off"), true);
  status = ok("backup.status");
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["folder"], nullptr);
  // The key outlives "off", so the backups made stay readable and a new setup reuses it.
  EXPECT_EQ(ok("backup.recoveryKey")["recovery_key"], key);
  // Turning backups off clears the folder, so run refuses again exactly as it does before any
  // setup.
  EXPECT_EQ(err("backup.run"), "Choose where backups go first");
  // A second setup returns the key kept from the first one.
  EXPECT_EQ(set_up(), key);
}

// Every refused command answers with a fixed sentence, and the table also shows the order in which
// the arguments are checked.
TEST_F(ApiBackupTest, Refusals) {
  // A path inside the cloud folder that is never created.
  std::string missing = (folder_ / "gone").string();
  // This path resolves back to the existing cloud folder itself, yet it is refused because of its
  // '..' component.
  std::string dotted = (folder_ / ".." / folder_.filename()).string();
  // A .sqlite file name that is never created; it only serves to reach the extension check in
  // restore.
  std::string wrong_ext = (folder_ / "books.sqlite").string();
  struct Case {
    const char* cmd;
    json args;
    std::string want;
  } cases[] = {
      {"backup.recoveryKey", json::object(), "Backups aren't set up yet"},
      {"backup.run", json::object(), "Choose where backups go first"},
      {"backup.setup", json::object(), "Missing 'folder'"},
      {"backup.setup", {{"folder", 7}}, "Missing 'folder'"},
      {"backup.setup", {{"folder", "relative/path"}}, "That folder doesn't exist on this computer"},
      {"backup.setup", {{"folder", missing}}, "That folder doesn't exist on this computer"},
      {"backup.setup", {{"folder", dotted}}, "Pick a folder without '..' in its path"},
      {"backup.find", json::object(), "Missing 'folder'"},
      {"backup.find", {{"key", "x"}}, "Missing 'folder'"},
      {"backup.find", {{"folder", folder_.string()}}, "Missing 'key'"},
      {"backup.find", {{"folder", folder_.string()}, {"key", "ABCD"}}, kKeySentence},
      {"backup.find",
       {{"folder", folder_.string()}, {"key", std::string(32, 'A')}},
       "No backups found in that folder"},
      {"backup.restore", json::object(), "Missing 'path'"},
      {"backup.restore", {{"key", "x"}}, "Missing 'path'"},
      {"backup.restore", {{"path", wrong_ext}}, "Missing 'key'"},
      {"backup.restore", {{"path", wrong_ext}, {"key", std::string(33, 'a')}}, kKeySentence},
      {"backup.restore", {{"path", wrong_ext}, {"key", std::string(32, 'a')}}, "Choose a .tlwbackup file"},
  };
  // For find, folder is checked before key, and a key of the wrong length is refused before the
  // folder is searched. For restore, path is checked before key, and the key's shape before the
  // file's extension: 33 letters get the key sentence, while 32 lower-case letters pass and reach
  // the extension check. A folder given as a number counts as missing.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    EXPECT_EQ(err(c.cmd, c.args), c.want);
  }
  // A refused setup stores nothing.
  EXPECT_EQ(ok("backup.status")["enabled"], false);
  // Reads the store's secret directly, under the name the recovery key is kept as, without going
  // through any command.
  EXPECT_EQ(st_->secret_get("backup-recovery-key"), std::nullopt);
}

// Two companies give one backup each. find reads both back with a loosely typed key, and restoring
// one adds a third company instead of replacing the original.
TEST_F(ApiBackupTest, RunFindAndRestoreAsANewCompany) {
  std::string acme = make_company("Acme");
  make_company("Birch");
  ok("accounts.create", {{"company", acme}, {"name", "Boat fuel"}, {"type", "expense"}});
  std::string key = set_up();
  // The answer counts the companies backed up: two here, with one file each.
  EXPECT_EQ(ok("backup.run"), (json{{"companies", 2}}));
  // last_backup is shown to the minute, in the pinned local time.
  EXPECT_EQ(ok("backup.status")["last_backup"], "2025-03-10 09:30");

  // The key as a user might type it: lower case, spaces for dashes.
  std::string typed = key;
  // For example ABCD-EFGH becomes abcd efgh. find and restore still accept it, so case and
  // separators do not matter in the key.
  for (char& ch : typed) ch = ch == '-' ? ' ' : static_cast<char>(std::tolower(ch));
  json found = ok("backup.find", {{"folder", folder_.string()}, {"key", typed}});
  ASSERT_TRUE(found.is_array());
  ASSERT_EQ(found.size(), 2u);
  // Pointing find at the backups subfolder itself gives the same list as pointing it at the parent
  // folder.
  EXPECT_EQ(ok("backup.find", {{"folder", (folder_ / "Tallowmere Backups").string()}, {"key", key}}), found);
  json acme_backup;
  for (const json& f : found) {
    SCOPED_TRACE(f.dump());
    // Each entry has exactly four fields: company, made, older and path.
    EXPECT_EQ(f.size(), 4u);
    // made carries seconds and has no colon, and it matches the stem of the file name checked
    // below.
    EXPECT_EQ(f["made"], "2025-03-10 093000");
    EXPECT_EQ(f["older"], json::array());  // one run: no older backups
    if (f["company"] == "Acme") acme_backup = f;
  }
  ASSERT_TRUE(acme_backup.is_object());
  // A backup file sits in the backups subfolder, under the company's id, named from its made stamp
  // with the .tlwbackup extension.
  EXPECT_EQ(acme_backup["path"],
            (folder_ / "Tallowmere Backups" / acme / "2025-03-10 093000.tlwbackup").string());

  // Restoring with the loosened key answers with the new company's metadata.
  json meta = ok("backup.restore", {{"path", acme_backup["path"]}, {"key", typed}});
  ASSERT_TRUE(meta.is_object());
  std::string restored = meta["id"];
  EXPECT_NE(restored, acme);
  // The restored company's name carries the date of the restore.
  EXPECT_EQ(meta, (json{{"id", restored},
                        {"name", "Acme (restored 2025-03-10)"},
                        {"industry", "general"},
                        {"created_at", "2025-03-10"}}));
  json list = ok("companies.list");
  ASSERT_EQ(list.size(), 3u);
  // The restored company is listed last, after the two existing ones.
  EXPECT_EQ(list[2], meta);

  // The restored books answer commands like any company's, with the account added before the backup.
  json original = ok("accounts.list", {{"company", acme}});
  // It has the same accounts as the original, including the one added before the run.
  EXPECT_EQ(ok("accounts.list", {{"company", restored}}), original);

  // A well-formed but wrong key is refused with its own sentence, and no company is added.
  EXPECT_EQ(err("backup.restore", {{"path", acme_backup["path"]}, {"key", std::string(32, 'A')}}),
            "That recovery key doesn't open this backup");
  EXPECT_EQ(ok("companies.list").size(), 3u);
}

// auto does nothing before setup or after off. Once set up, it runs when no backup has been made
// yet, and after that only once enough time has passed.
TEST_F(ApiBackupTest, AutoRunsOnlyWhenSetUpAndDue) {
  make_company("Acme");
  EXPECT_EQ(ok("backup.auto"), (json{{"ran", false}}));
  set_up();
  ok("backup.off");
  EXPECT_EQ(ok("backup.auto"), (json{{"ran", false}}));
  set_up();

  EXPECT_EQ(ok("backup.auto"), (json{{"ran", true}}));  // never ran
  EXPECT_EQ(ok("backup.status")["last_backup"], "2025-03-10 09:30");
  // This is 19 hours 59 minutes after the last backup, so auto is not due yet.
  testenv::set_local_time(2025, 3, 11, 5, 29);
  EXPECT_EQ(ok("backup.auto"), (json{{"ran", false}}));
  // One minute later auto runs, so it becomes due at 05:30 on the next day, twenty hours after the
  // first run.
  testenv::set_local_time(2025, 3, 11, 5, 30);
  EXPECT_EQ(ok("backup.auto"), (json{{"ran", true}}));
  EXPECT_EQ(ok("backup.status")["last_backup"], "2025-03-11 05:30");
}

// A run into a deleted folder is refused by both run and auto. Status keeps the message as
// last_error and sets no last_backup, and the next good run clears the error.
TEST_F(ApiBackupTest, FailedRunIsReportedAndShownInStatus) {
  make_company("Acme");
  set_up();
  // After this, the preferences still point at a folder that no longer exists.
  fs::remove_all(folder_);
  EXPECT_EQ(err("backup.run"), "That folder doesn't exist on this computer");
  // auto is due because no backup exists yet, so it tries to run and reports the same failure.
  EXPECT_EQ(err("backup.auto"), "That folder doesn't exist on this computer");
  json status = ok("backup.status");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["last_backup"], nullptr);
  EXPECT_EQ(status["last_error"], "That folder doesn't exist on this computer");

  fs::create_directories(folder_);
  EXPECT_EQ(ok("backup.run"), (json{{"companies", 1}}));
  EXPECT_EQ(ok("backup.status")["last_error"], nullptr);
}

// A damaged preferences file must not lock the user out of backups: each
// write starts a new file, and the reads then show what that write did.
TEST_F(ApiBackupTest, DamagedPreferencesAreReplacedByTheNextWrite) {
  make_company("Acme");
  // The preferences file sits in the store's directory, and the test overwrites it directly.
  const fs::path prefs = st_->dir() / "preferences.json";
  struct Write {
    const char* cmd;
    json args;
    std::string error;  // empty: the command succeeds
    // Whether status should show backups as on after this command.
    bool enabled;
  } writes[] = {
      {"backup.run", json::object(), "Choose where backups go first", false},
      {"backup.setup", {{"folder", folder_.string()}}, "", true},
      {"backup.off", json::object(), "", false},
  };
  // Three kinds of damage: text that is not JSON, an empty file, and valid JSON that is an array
  // instead of an object.
  for (const char* damaged : {"not json {", "", "[\"backup_dir\"]"}) {
    for (const Write& w : writes) {
      SCOPED_TRACE(std::string(w.cmd) + " over '" + damaged + "'");
      {
        // trunc replaces the whole file before each command, and the inner block closes the stream
        // so the text is on disk before dispatch.
        std::ofstream out(prefs, std::ios::binary | std::ios::trunc);
        out << damaged;
      }
      api::Answer a = run(w.cmd, w.args);
      // Even the refused run leaves a last_error in status, so a failed command still writes the
      // file.
      EXPECT_EQ(a.ok, w.error.empty()) << a.value.dump();
      EXPECT_EQ(a.error, w.error);
      json status = ok("backup.status");
      EXPECT_EQ(status["enabled"], w.enabled);
      EXPECT_EQ(status["folder"], w.enabled ? json(folder_.string()) : json(nullptr));
      EXPECT_EQ(status["last_error"], w.error.empty() ? json(nullptr) : json(w.error));
      // auto runs only when backups are set up; after setup it is due, since no backup has been
      // made.
      EXPECT_EQ(ok("backup.auto"), (json{{"ran", w.enabled}}));
      std::ifstream in(prefs, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Parsing with no callback and exceptions off gives a discarded value for bad text, which
      // fails is_object.
      EXPECT_TRUE(json::parse(text, nullptr, false).is_object()) << text;
    }
  }
}

// run, auto and find each succeed while another thread holds the store's lock, so none of them
// waits for it.
TEST_F(ApiBackupTest, RunAutoAndFindProceedWhileTheBooksLockIsHeld) {
  make_company("Acme");
  std::string key = set_up();
  struct Case {
    const char* cmd;
    json args;
  } cases[] = {
      {"backup.run", json::object()},
      {"backup.auto", json::object()},
      {"backup.find", {{"folder", folder_.string()}, {"key", key}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    // while_locked fails the test if the command is still waiting after 60 seconds.
    api::Answer a = while_locked(c.cmd, c.args);
    EXPECT_TRUE(a.ok) << a.error;
  }
  // None of the runs done under the lock left an error behind.
  EXPECT_EQ(ok("backup.status")["last_error"], nullptr);
}

// Unlike the commands above, restore takes the books lock, and it adds the restored company only
// once it holds that lock.
TEST_F(ApiBackupTest, RestoreWaitsForTheBooksLock) {
  std::string acme = make_company("Acme");
  std::string key = set_up();
  ok("backup.run");
  // The path of the single run's file, named from the pinned clock.
  json path = (folder_ / "Tallowmere Backups" / acme / "2025-03-10 093000.tlwbackup").string();

  std::unique_lock<std::mutex> held(st_->lock);
  auto answer = std::async(std::launch::async, [&] {
    return api::dispatch(*st_, "backup.restore", {{"path", path}, {"key", key}});
  });
  // While the lock is held the restore cannot have touched the registry.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
  EXPECT_EQ(st_->companies().size(), 1u);
  held.unlock();
  // get now waits for the restore to finish, since the lock is free.
  api::Answer a = answer.get();
  EXPECT_TRUE(a.ok) << a.error;
  EXPECT_EQ(st_->companies().size(), 2u);
}

}  // namespace
