// Backup folders another account could change, and files in them that
// aren't what their names say. Acting as the other account (nobody) needs
// root; those cases skip otherwise.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "books/backup.hpp"
#include "books/schema.hpp"
#include "testenv.hpp"

namespace fs = std::filesystem;
using testenv::error_of;

namespace {

using testenv::as_other_account;
using testenv::kNobody;

bool root() { return ::geteuid() == 0; }

std::string owner_sentence(const fs::path& p) {
  return "The folder \"" + p.string() +
         "\" belongs to another account, which could delete or replace your backups. Choose a folder of your "
         "own for backups.";
}

std::string writable_sentence(const fs::path& p) {
  return "Other accounts on this computer can change the folder \"" + p.string() +
         "\", so they could delete or replace your backups. Choose a folder only you can change.";
}

class BackupFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The other account may pass through the test's home to shared folders.
    fs::permissions(testenv::home(), fs::perms(0711));
    st = store::Store::open(testenv::fresh_dir("data") / "com.tallowmere.app");
    testenv::set_local_time(2025, 3, 10, 9, 30);
    company = {store::random_uuid(), "Acme", "general", "2025-01-02"};
    st->conn(company.id, true);
    st->save_companies({company});
  }
  void TearDown() override {
    backup::set_before_rename_hook(nullptr);
    testenv::reset_clock();
  }

  // Backups into `folder` as a run would make them, on 10 and 11 March.
  std::string two_backups(const fs::path& folder) {
    std::string key = backup::setup(*st, folder.string());
    backup::run(*st);
    testenv::set_local_time(2025, 3, 11, 9, 30);
    backup::run(*st);
    return key;
  }

  std::shared_ptr<store::Store> st;
  store::CompanyMeta company;
};

// What another account could do to each layout: setup and run refuse with
// a sentence that says why; layouts only this account (or root) can change
// are taken.
TEST_F(BackupFolderTest, FoldersAnotherAccountCouldChangeAreRefused) {
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const fs::path&)> lay_out;  // given the chosen folder, made 0755
    // The sentences of setup and run, given the chosen folder ("" for success).
    std::function<std::string(const fs::path&)> setup_says, run_says;
  };
  auto ok = [](const fs::path&) { return std::string(); };
  auto backups = [](const fs::path& f) { return f / "Tallowmere Backups"; };
  auto as_other = [](std::function<void()> f) { ASSERT_TRUE(as_other_account(f)); };
  const Case cases[] = {
      {"chosen folder another account's", true,
       [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0); }, owner_sentence,
       owner_sentence},
      {"chosen folder anyone may write to", false,
       [](const fs::path& f) { fs::permissions(f, fs::perms(0777)); }, writable_sentence, writable_sentence},
      {"chosen folder another group may write to", true,
       [](const fs::path& f) {
         ASSERT_EQ(::chown(f.c_str(), ::geteuid(), kNobody), 0);
         fs::permissions(f, fs::perms(0775));
       },
       writable_sentence, writable_sentence},
      // root's group is root, of its name and no other member.
      {"chosen folder writable by this account's own group", true,
       [](const fs::path& f) { fs::permissions(f, fs::perms(0775)); }, ok, ok},
      {"chosen folder shared, but only owners remove", false,
       [](const fs::path& f) { fs::permissions(f, fs::perms(01777)); }, ok, ok},
      {"backup folder the other account made, open to all", true,
       [&](const fs::path& f) {
         fs::permissions(f, fs::perms(01777));
         as_other([&] { fs::create_directories(backups(f) / "x"); });
       },
       [&](const fs::path& f) { return owner_sentence(backups(f)); },
       [&](const fs::path& f) { return owner_sentence(backups(f)); }},
      {"backup folder the other account made private", true,
       [&](const fs::path& f) {
         fs::permissions(f, fs::perms(01777));
         as_other([&] {
           fs::create_directory(backups(f));
           fs::permissions(backups(f), fs::perms(0700));
         });
       },
       [&](const fs::path& f) { return owner_sentence(backups(f)); },
       [&](const fs::path& f) { return owner_sentence(backups(f)); }},
      {"backup folder a link the other account made", true,
       [&](const fs::path& f) {
         fs::permissions(f, fs::perms(01777));
         fs::path ours = f.parent_path() / (f.filename().string() + "-elsewhere");
         fs::create_directory(ours);
         as_other([&] { fs::create_directory_symlink(ours, backups(f)); });
       },
       [&](const fs::path& f) {
         return "The folder \"" + backups(f).string() +
                "\" is a link to another place, so backups can't be kept safely through it. Choose another "
                "folder.";
       },
       nullptr},
      {"company folder the other account made", true,
       [&](const fs::path& f) {
         fs::create_directory(backups(f));
         fs::permissions(backups(f), fs::perms(0777));
         as_other([&] { fs::create_directory(backups(f) / company.id); });
       },
       ok, [&](const fs::path& f) { return owner_sentence(backups(f) / company.id); }},
      {"our folders left open to all", false,
       [&](const fs::path& f) {
         fs::create_directories(backups(f) / company.id);
         fs::permissions(backups(f), fs::perms(0777));
         fs::permissions(backups(f) / company.id, fs::perms(0777));
       },
       ok, ok},
  };
  backup::setup(*st, testenv::fresh_dir("first").string());  // the recovery key
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root()) continue;
    fs::path folder = testenv::fresh_dir("shared");
    fs::permissions(folder, fs::perms(0755));
    c.lay_out(folder);
    st->pref_set("backup_dir", std::nullopt);
    st->pref_set("backup_error", std::nullopt);
    std::string setup = error_of([&] { backup::setup(*st, folder.string()); });
    EXPECT_EQ(setup, c.setup_says(folder).empty() ? "(no error)" : c.setup_says(folder));
    // A folder chosen before this check came in, or changed since setup.
    st->pref_set("backup_dir", folder.string());
    std::string want = (c.run_says ? c.run_says : c.setup_says)(folder);
    EXPECT_EQ(error_of([&] { backup::run(*st); }), want.empty() ? "(no error)" : want);
    EXPECT_EQ(st->pref_get("backup_error"), want.empty() ? std::nullopt : std::optional<std::string>(want));
    if (want.empty()) {
      for (const fs::path& p : {backups(folder), backups(folder) / company.id}) {
        struct stat s {};
        ASSERT_EQ(::stat(p.c_str(), &s), 0);
        EXPECT_EQ(s.st_uid, ::geteuid());
        EXPECT_EQ(s.st_mode & 07777, 0700u) << p;
      }
    }
  }
}

// An access list that lets another account write shows only as group
// bits; the folder is refused as one others can change.
TEST_F(BackupFolderTest, AFolderAnAccessListOpensToAnotherAccountIsRefused) {
  fs::path folder = testenv::fresh_dir("shared");
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  struct {
    uint32_t version = 2;
    Entry entries[5] = {{0x01, 7, ~0u}, {0x02, 7, kNobody}, {0x04, 5, ~0u}, {0x10, 7, ~0u}, {0x20, 5, ~0u}};
  } acl;
  if (::setxattr(folder.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) != 0)
    GTEST_SKIP() << "no access lists here";
  EXPECT_EQ(error_of([&] { backup::setup(*st, folder.string()); }), writable_sentence(folder));
}

// Someone who can rename the chosen folder swaps in one of their own while
// a backup is written: the run must not count a backup that isn't where the
// user looks for it, and the one it made is kept where the folder went.
TEST_F(BackupFolderTest, ARunWhoseFolderIsSwappedMeanwhileFails) {
  fs::path shared = testenv::fresh_dir("shared");
  fs::permissions(shared, fs::perms(0777));
  fs::path folder = shared / "cloud";
  fs::create_directory(folder);
  backup::setup(*st, folder.string());
  fs::path moved = shared / "cloud-moved";
  backup::set_before_rename_hook([&](const fs::path& partial) {
    auto swap = [&] {
      fs::rename(folder, moved);
      fs::path theirs = folder / "Tallowmere Backups" / company.id;
      fs::create_directories(theirs);
      std::ofstream(theirs / partial.filename()) << "not a backup";
    };
    if (root())
      ASSERT_TRUE(as_other_account(swap));
    else
      swap();
  });
  const std::string final_name = "2025-03-10 093000.tlwbackup";
  std::string want =
      "The folder \"" + (folder / "Tallowmere Backups" / company.id).string() +
      "\" was moved or replaced while the backup was being made, so the backup isn't there. Back "
      "up again.";
  EXPECT_EQ(error_of([&] { backup::run(*st); }), want);
  EXPECT_EQ(st->pref_get("backup_error"), want);
  EXPECT_EQ(st->pref_get("backup_last"), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(moved / "Tallowmere Backups" / company.id / final_name));
  EXPECT_FALSE(fs::exists(folder / "Tallowmere Backups" / company.id / final_name));
}

// A link among the backups is passed over, not followed; find lists the
// company's newest real backup.
TEST_F(BackupFolderTest, FindFollowsNoLink) {
  fs::path folder = testenv::fresh_dir("cloud");
  std::string key = two_backups(folder);
  fs::path dir = folder / "Tallowmere Backups" / company.id;
  fs::path newest = dir / "2025-03-11 093000.tlwbackup";
  fs::path elsewhere = testenv::fresh_dir("elsewhere") / "kept.tlwbackup";
  fs::rename(newest, elsewhere);
  fs::create_symlink(elsewhere, newest);
  auto found = backup::find(folder.string(), key);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, (dir / "2025-03-10 093000.tlwbackup").string());
  EXPECT_TRUE(found[0].older.empty());
}

// The newest backup's name is swapped, over and over, with a FIFO's: find
// must never wait for a writer that doesn't come.
TEST_F(BackupFolderTest, FindWaitsOnNoFifoSwappedIn) {
  fs::path folder = testenv::fresh_dir("cloud");
  std::string key = two_backups(folder);
  fs::path newest = folder / "Tallowmere Backups" / company.id / "2025-03-11 093000.tlwbackup";
  fs::path spare = folder / "spare";
  ASSERT_EQ(::mkfifo(spare.c_str(), 0600), 0);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, newest.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
  });
  std::atomic<int> done{0};
  std::thread finder([&] {
    for (int i = 0; i < 12 && !stop; ++i) {
      try {
        backup::find(folder.string(), key);
      } catch (const util::Error&) {
      }
      ++done;
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done < 12 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(done, 12) << "find waited on a FIFO";
  stop = true;
  swapper.join();
  // Frees a find that waits: a writer opens the FIFO, whichever name it has.
  for (int tries = 0; tries < 100 && done < 12; ++tries) {
    for (const fs::path& p : {newest, spare}) {
      int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  finder.join();
}

// Every try of a file costs a full key derivation: planted files are given
// up on after a few, and this account's backups are tried before files
// another account made.
TEST_F(BackupFolderTest, FindGivesUpOnFilesThatArentBackups) {
  fs::path folder = testenv::fresh_dir("shared");
  fs::permissions(folder, fs::perms(0755));
  std::string key = two_backups(folder);
  fs::path backups = folder / "Tallowmere Backups";
  fs::permissions(backups, fs::perms(01777));
  auto plant = [&] {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 14; ++i) {
      fs::path dir = backups / store::random_uuid();
      fs::create_directory(dir);
      std::string bytes(4096 * 2, '\0');
      for (char& b : bytes) b = static_cast<char>(rng());
      std::ofstream(dir / "2025-03-12 093000.tlwbackup", std::ios::binary) << bytes;
    }
  };
  if (root())
    ASSERT_TRUE(as_other_account(plant));
  else
    plant();

  if (root()) {
    auto found = backup::find(folder.string(), key);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].company, "Acme");
  }
  EXPECT_EQ(error_of([&] { backup::find(folder.string(), "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789"); }),
            "This recovery key doesn't open the first 10 files tried in that folder, so Tallowmere stopped "
            "looking. Check the key, or choose a folder that holds only your backups.");
}

}  // namespace
