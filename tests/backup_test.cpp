// Longer than most test files: backups, find and restore share one fixture of
// books, runs and tampered copies of their files.
#include "books/backup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>

#include <fstream>
#include <functional>
#include <sstream>

#include "books/coa.hpp"
#include "books/ledger.hpp"
#include "books/schema.hpp"
#include "books/tracking.hpp"
#include "testenv.hpp"
#include "base/util.hpp"

namespace fs = std::filesystem;

namespace {

// Runs f and answers the message of the util::Error it throws, or "(no error)" when it returns, so
// a refusal and a success compare as one string; any other exception passes straight through to
// the test.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const util::Error& e) {
    return e.what();
  }
  return "(no error)";
}

// Answers the permission bits including the setuid, setgid and sticky bits, so a folder made
// private reads 0700 and a shared one 01777; a failing stat is recorded as a test failure and the
// zeroed struct then gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Reads the whole file as bytes; used to show a backup is left unchanged by a restore and to write
// cut-short or foreign copies of one.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorted, so comparisons with expected vectors don't depend on directory order;
// std::filesystem::directory_iterator throws when dir is missing, which is why some tests check
// fs::exists first.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets a file's own time, as a file system on the program's clock would have.
void set_file_time(const fs::path& p, std::chrono::system_clock::time_point t) {
  // Access and modification time both get t; the nanosecond count is split into seconds and
  // remainder, e.g. 1'700'000'000'123'456'789 ns gives tv_sec 1'700'000'000 and tv_nsec
  // 123'456'789.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Every object's SQL and every row of every table, as text.
std::string dump(db::Conn& c) {
  // The schema version leads the dump, so two databases with the same objects and rows but
  // different versions never compare equal.
  std::string out = "user_version=" + std::to_string(*c.one_i64("PRAGMA user_version")) + "\n";
  std::vector<std::string> tables;
  // Ordered by type and name so the dump doesn't depend on creation order; sqlite_master also
  // lists indexes, triggers and views, so a copy differing in any of them dumps differently.
  auto st = c.query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  while (st.step()) {
    out += st.str(0) + " " + st.str(1) + ": " + st.str(2) + "\n";
    // rfind at position 0 only tests for the prefix: SQLite's own tables, named sqlite_..., keep
    // their SQL in the dump but their rows are left out.
    if (st.str(0) == "table" && st.str(1).rfind("sqlite_", 0) != 0) tables.push_back(st.str(1));
  }
  for (const auto& t : tables) {
    // The table name is quoted so any name works, and rows come in rowid order so both dumps list
    // them alike.
    auto rows = c.prepare("SELECT * FROM \"" + t + "\" ORDER BY rowid");
    while (rows.step()) {
      out += t + ":";
      for (int i = 0; i < rows.columns(); ++i) out += " " + (rows.is_null(i) ? "NULL" : rows.str(i));
      out += "\n";
    }
  }
  return out;
}

// Each test gets a fresh data folder and backup folder with the clock pinned at 2025-03-10
// 09:30:00 local; TearDown clears both hooks so a throwing hook set by one test can't reach the
// next.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    // The 1 replaces any TLW_KEY_HEX already in the environment; it is set before the store opens.
    setenv("TLW_KEY_HEX", testenv::test_key().c_str(), 1);
    st = store::Store::open(testenv::fresh_dir("data") / "com.tallowmere.app");
    folder = testenv::fresh_dir("cloud");
    at(2025, 3, 10, 9, 30, 0);
  }
  void TearDown() override {
    backup::set_before_rename_hook(nullptr);
    backup::set_restore_hook(nullptr);
    testenv::reset_clock();
  }

  // Sets the local time to the minute through testenv, then pins util's clock to that instant plus
  // sec seconds, so every util::now() in the test reads the same point; at(2025, 3, 11, 8, 0, 0)
  // makes a run name its file "2025-03-11 080000.tlwbackup".
  void at(int y, unsigned mo, unsigned d, int h, int mi, int sec) {
    testenv::set_local_time(y, mo, d, h, mi);
    // util::now() is read only after set_local_time, so the seconds are added to the minute just
    // set.
    auto tp = util::now() + std::chrono::seconds(sec);
    util::set_clock([tp] { return tp; });
  }

  // A company with a chart, a posted entry, a bank row, a customer and an invoice.
  store::CompanyMeta add_company(const std::string& name) {
    // A new random id on each call, so two companies of the same name still get separate databases
    // and backup folders.
    store::CompanyMeta m{store::random_uuid(), name, "general", "2025-01-02"};
    db::Conn c = st->conn(m.id, true);
    // All the inserts below share one transaction, committed only at the end.
    db::Tx tx(c);
    coa::install(c, "general");
    // The lowest-coded asset account serves as the bank account and the lowest-coded income
    // account as the sale's category.
    int64_t bank = *c.one_i64("SELECT id FROM accounts WHERE type = 'asset' ORDER BY code LIMIT 1");
    int64_t income = *c.one_i64("SELECT id FROM accounts WHERE type = 'income' ORDER BY code LIMIT 1");
    // 12345 to the bank and -12345 to income sum to zero; the same 12345 is the bank row's amount,
    // which the restore tests read back with group_concat(amount).
    int64_t entry = ledger::post_entry(c, "2025-02-03", "Sale " + name, "bank",
                                       {{bank, 12345, ""}, {income, -12345, ""}});
    c.run(
        "INSERT INTO bank_txns(account_id, date, description, amount, external_id, source, entry_id, "
        "category_id) "
        "VALUES (?1, '2025-02-03', ?2, 12345, 'x1', 'csv', ?3, ?4)",
        bank, "Deposit " + name, entry, income);
    c.run("INSERT INTO customers(name, email) VALUES (?1, 'a@example.com')", "Customer of " + name);
    // customer_id 1 and invoice_id 1 hold because these are the first rows in a fresh company
    // database.
    c.run(
        "INSERT INTO invoices(number, customer_id, issue_date, due_date) VALUES (1001, 1, '2025-02-01', "
        "'2025-03-01')");
    c.run(
        "INSERT INTO invoice_lines(invoice_id, description, quantity, rate, amount, category_id) "
        "VALUES (1, 'Work', 2.5, 1000, 2500, ?1)",
        income);
    schema::set_setting(c, "business_name", name);
    tx.commit();
    // Appends to the store's list rather than replacing it, so a second add_company keeps the
    // first company listed.
    auto list = st->companies();
    list.push_back(m);
    st->save_companies(list);
    return m;
  }

  // Where the tests expect a company's backups: "Tallowmere Backups/<company id>" inside the
  // chosen folder.
  fs::path company_dir(const store::CompanyMeta& m) const { return folder / "Tallowmere Backups" / m.id; }

  // Sets backups up and runs them on 10 and 11 March 2025; answers the key.
  std::string backups_on_two_days() {
    // Two runs leave two files per company, "2025-03-10 093000" and "2025-03-11 093000"; the clock
    // stays at 11 March afterwards.
    std::string key = backup::setup(*st, folder.string());
    backup::run(*st);
    at(2025, 3, 11, 9, 30, 0);
    backup::run(*st);
    return key;
  }

  // The backup file named by the program's clock now.
  fs::path stamped_now(const store::CompanyMeta& m) const {
    // At 2025-03-10 09:30:00 this is ".../2025-03-10 093000.tlwbackup"; the seconds come from the
    // pinned clock.
    return company_dir(m) / (util::local_time_text("%Y-%m-%d %H%M%S") + ".tlwbackup");
  }

  std::shared_ptr<store::Store> st;
  // Some tests point this at a new folder for each case.
  fs::path folder;
};

// Lower case, spaces for dashes, surrounding whitespace and no separators all give the dashed
// upper-case form; the IOIO-0101 case shows letters and digits outside the generated alphabet are
// kept as typed, not refused; a key one short, one long, with a non-ASCII character, or empty
// gives the sentence.
TEST(BackupKeys, NormalizeKey) {
  // The one refusal every malformed key must produce, compared whole.
  const std::string sentence = "A recovery key is 32 letters and numbers, like ABCD-EFGH-\xe2\x80\xa6";
  struct Case {
    std::string typed, want;
  } cases[] = {
      {"ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789", "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789"},
      {"abcd efgh jklm npqr stuv wxyz 2345 6789", "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789"},
      {"  abcdefghjklmnpqrstuvwxyz23456789\n", "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789"},
      {"IOIO-0101-aaaa-bbbb-cccc-dddd-eeee-ffff", "IOIO-0101-AAAA-BBBB-CCCC-DDDD-EEEE-FFFF"},
      {"ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-678", sentence},
      {"ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-67899", sentence},
      {"ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-678\xc3\x89", sentence},
      {"", sentence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    std::string got;
    try {
      got = backup::normalize_key(c.typed);
    } catch (const util::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

// Only an existing absolute directory is accepted, and it comes back as a path; relative, empty,
// missing and a plain file all share one message, and a path with ".." is refused even though it
// names the same existing directory.
TEST(BackupFolders, CheckDir) {
  auto dir = testenv::fresh_dir("check");
  std::ofstream(dir / "file") << "x";
  const std::string missing = "That folder doesn't exist on this computer";
  struct Case {
    std::string folder, error;
  } cases[] = {
      {dir.string(), ""},
      {"relative/folder", missing},
      {"", missing},
      {(dir / "nope").string(), missing},
      {(dir / "file").string(), missing},
      {(dir / ".." / dir.filename()).string(), "Pick a folder without '..' in its path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // An empty expected error marks a folder that must be accepted.
    if (c.error.empty())
      EXPECT_EQ(backup::check_dir(c.folder), fs::path(c.folder));
    else
      EXPECT_EQ(error_of([&] { backup::check_dir(c.folder); }), c.error);
  }
}

// A failed setup stores no key; a later setup with another folder answers the same key and only
// moves the folder, and setup alone makes no backup.
TEST_F(BackupTest, SetupMakesOneKeyAndKeepsIt) {
  EXPECT_FALSE(backup::status(*st).enabled);
  EXPECT_EQ(error_of([&] { backup::setup(*st, "relative"); }), "That folder doesn't exist on this computer");
  EXPECT_EQ(st->secret_get("backup-recovery-key"), std::nullopt);

  std::string key = backup::setup(*st, folder.string());
  // 39 characters: 32 key characters in eight groups of four, plus seven dashes.
  ASSERT_EQ(key.size(), 39u);
  for (size_t i = 0; i < key.size(); ++i) {
    // Dashes sit where i % 5 == 4, i.e. at 4, 9, 14 and on to 34.
    if (i % 5 == 4)
      EXPECT_EQ(key[i], '-');
    else
      EXPECT_NE(std::string("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(key[i]), std::string::npos) << key;
  }
  auto other = testenv::fresh_dir("other");
  EXPECT_EQ(backup::setup(*st, other.string()), key);
  auto s = backup::status(*st);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.folder, other.string());
  EXPECT_EQ(s.last_backup, std::nullopt);
}

// run answers how many companies it backed up; each gets one file named by the clock, and
// restoring one gives a new company whose every table, index, trigger and row equals the
// original's.
TEST_F(BackupTest, RunThenRestoreGivesTheSameBooks) {
  auto a = add_company("Acme");
  auto b = add_company("Bolt");
  std::string key = backup::setup(*st, folder.string());

  EXPECT_EQ(backup::run(*st), 2);
  // backup_last is kept to the minute, while file names carry seconds.
  EXPECT_EQ(st->pref_get("backup_last"), "2025-03-10 09:30");
  EXPECT_EQ(st->pref_get("backup_error"), std::nullopt);
  for (const auto& m : {a, b})
    EXPECT_EQ(names_in(company_dir(m)), std::vector<std::string>{"2025-03-10 093000.tlwbackup"});

  fs::path file = company_dir(a) / "2025-03-10 093000.tlwbackup";
  std::string before = slurp(file);
  std::string typed = key;
  // The key is retyped in lower case with spaces, as NormalizeKey accepts.
  std::transform(typed.begin(), typed.end(), typed.begin(),
                 [](char c) { return c == '-' ? ' ' : std::tolower(c); });

  auto restored = backup::restore(*st, file.string(), typed);
  EXPECT_EQ(slurp(file), before);  // the backup is only read
  // The suffix comes because a company named Acme is still listed, and its date is the clock's at
  // restore; RestoredNameKeptWhenFree shows the plain name once the list is empty.
  EXPECT_EQ(restored.name, "Acme (restored 2025-03-10)");
  EXPECT_EQ(restored.industry, "general");
  EXPECT_EQ(restored.created_at, "2025-03-10");
  EXPECT_TRUE(store::valid_id(restored.id));
  // The restored company is appended last to the store's list.
  EXPECT_EQ(st->companies().back(), restored);

  db::Conn orig = st->conn(a.id);
  db::Conn copy = st->conn(restored.id);
  EXPECT_EQ(dump(copy), dump(orig));
  // These backup_* settings travel inside the backup file (later tests change backup_company_name
  // there) and must be gone from the restored books.
  for (const char* k : {"backup_company_name", "backup_industry", "backup_made"})
    EXPECT_EQ(schema::get_setting(copy, k), std::nullopt) << k;
}

// The backup folder and its company folders are the owner's alone under any
// umask, and made so when an earlier run left them open; the folder the user
// chose keeps its mode.
TEST_F(BackupTest, BackupFoldersArePrivateUnderAnyUmask) {
  // Cases: umask 000, which alone would leave new folders 0777; umask 022; and folders an earlier
  // run left at 0777. In each, run must set both backup folders to 0700 while the chosen folder
  // stays 0755.
  auto m = add_company("Acme");
  struct Case {
    mode_t mask;
    bool left_open;  // an earlier run made them under umask 000
  } cases[] = {{0000, false}, {0022, false}, {0022, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.mask) + (c.left_open ? ", left open" : ""));
    folder = testenv::fresh_dir("cloud");
    fs::permissions(folder, fs::perms(0755));
    if (c.left_open) {
      fs::create_directories(company_dir(m));
      for (const fs::path& p : {folder / "Tallowmere Backups", company_dir(m)})
        fs::permissions(p, fs::perms(0777));
    }
    backup::setup(*st, folder.string());
    // The umask is process-wide, so it is put back right after the run and later cases and tests
    // see the old mask.
    const mode_t old = ::umask(c.mask);
    const int64_t made = backup::run(*st);
    ::umask(old);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(mode_of(folder), 0755u);
    for (const fs::path& p : {folder / "Tallowmere Backups", company_dir(m)})
      EXPECT_EQ(mode_of(p), 0700u) << p;
  }
}

// With the company list emptied, the restored company keeps the plain name and is the only one
// listed.
TEST_F(BackupTest, RestoredNameKeptWhenFree) {
  auto a = add_company("Acme");
  std::string key = backup::setup(*st, folder.string());
  backup::run(*st);
  st->save_companies({});
  auto r = backup::restore(*st, (company_dir(a) / "2025-03-10 093000.tlwbackup").string(), key);
  EXPECT_EQ(r.name, "Acme");
  EXPECT_EQ(st->companies(), std::vector<store::CompanyMeta>{r});
}

// A company folder holding only a .partial file yields no entry; find answers one entry per
// company, its newest backup, with `made` taken from the file name, and a wrong key or an empty
// folder each get their own message.
TEST_F(BackupTest, FindWithRightAndWrongKey) {
  auto a = add_company("Acme");
  std::string key = backups_on_two_days();
  fs::create_directories(folder / "Tallowmere Backups" / "only-partial");
  std::ofstream(folder / "Tallowmere Backups" / "only-partial" / "2025-03-10 093000.ab12cd34.partial") << "x";

  auto found = backup::find(folder.string(), key);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, (company_dir(a) / "2025-03-11 093000.tlwbackup").string());
  EXPECT_EQ(found[0].company, "Acme");
  EXPECT_EQ(found[0].made, "2025-03-11 093000");
  // Pointing find at the "Tallowmere Backups" folder itself finds the same backup.
  auto same = backup::find((folder / "Tallowmere Backups").string(), key);
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].path, found[0].path);

  EXPECT_EQ(error_of([&] { backup::find(folder.string(), "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789"); }),
            "That recovery key doesn't open this backup");
  EXPECT_EQ(error_of([&] { backup::find(testenv::fresh_dir("empty").string(), key); }),
            "No backups found in that folder");
}

// Acme's newest backup becomes noise and Beta's becomes empty; find falls back to each company's
// 10 March backup, with Beta's name read from that older file.
TEST_F(BackupTest, FindPassesOverBackupsThatDontOpen) {
  auto a = add_company("Acme");
  auto b = add_company("Beta");
  std::string key = backups_on_two_days();
  const std::string newest = "2025-03-11 093000.tlwbackup";
  // Acme's newest is overwritten with noise of the same size, Beta's is empty.
  std::string size(fs::file_size(company_dir(a) / newest), 'z');
  std::ofstream(company_dir(a) / newest, std::ios::binary | std::ios::trunc) << size;
  std::ofstream(company_dir(b) / newest, std::ios::trunc).close();

  auto found = backup::find(folder.string(), key);
  // Sorted by company name, so the checks don't depend on the order find answers in.
  std::sort(found.begin(), found.end(), [](auto& x, auto& y) { return x.company < y.company; });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, (company_dir(a) / "2025-03-10 093000.tlwbackup").string());
  EXPECT_EQ(found[1].path, (company_dir(b) / "2025-03-10 093000.tlwbackup").string());
  EXPECT_EQ(found[1].company, "Beta");

  EXPECT_EQ(error_of([&] { backup::find(folder.string(), "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789"); }),
            "That recovery key doesn't open this backup");
  // Only files that are no backup at all: nothing found, whatever the key.
  fs::path only_empty = testenv::fresh_dir("only-empty");
  fs::create_directories(only_empty / "Tallowmere Backups" / "x");
  std::ofstream(only_empty / "Tallowmere Backups" / "x" / newest).close();
  // A folder whose only file is empty reports no backups rather than a key that doesn't open.
  EXPECT_EQ(error_of([&] { backup::find(only_empty.string(), key); }), "No backups found in that folder");
}

// Thirty seeded names (two in January, 28 in February) plus the run's own make 31; pruning goes by
// name, so the oldest, 2025-01-01, goes even though every seeded file holds only "old", and
// notes.txt stays.
TEST_F(BackupTest, KeepsTheNewestThirty) {
  auto a = add_company("Acme");
  backup::setup(*st, folder.string());
  // Thirty earlier runs (pruning goes by name only), and a file that is no backup.
  fs::create_directories(company_dir(a));
  std::vector<std::string> seeded = {"2025-01-01 093000", "2025-01-02 093000"};
  for (int day = 1; day <= 28; ++day) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2025-02-%02d 093000", day);
    seeded.push_back(stamp);
  }
  for (const auto& stamp : seeded) std::ofstream(company_dir(a) / (stamp + ".tlwbackup")) << "old";
  std::ofstream(company_dir(a) / "notes.txt") << "mine";
  ASSERT_EQ(names_in(company_dir(a)).size(), 31u);

  backup::run(*st);
  auto names = names_in(company_dir(a));
  // 31 entries: 30 backups and the notes.
  ASSERT_EQ(names.size(), 31u);                             // 30 backups and the notes
  EXPECT_EQ(names.front(), "2025-01-02 093000.tlwbackup");  // only the oldest went
  // The new backup sorts after all February names, and notes.txt sorts last because 'n' comes
  // after '2'.
  EXPECT_EQ(names[29], "2025-03-10 093000.tlwbackup");
  EXPECT_EQ(names.back(), "notes.txt");
}

// With 29 files stamped 1 to 29 May 2031, a real run on 30 May 2031 and two runs in June 2026
// there are 32 backups; pruning drops 1 and 2 May 2031 and keeps both 2026 files though they sort
// first, and find answers 2026-06-02, whose books hold the marker set after the 2031 run.
TEST_F(BackupTest, AClockPutBackNeitherLosesNorHidesNewBackups) {
  // Backups made while the clock read 2031, with the files' own times on
  // that clock too, or on the real one (as after a copy).
  for (bool on_that_clock : {true, false}) {
    SCOPED_TRACE(on_that_clock ? "file times on the wrong clock" : "file times real");
    // Emptied each pass so add_company makes a fresh Acme with a fresh folder.
    st->save_companies({});
    folder = testenv::fresh_dir("cloud");
    auto a = add_company("Acme");
    std::string key = backup::setup(*st, folder.string());
    // Sets a file's time to the program's 2031 clock only in the wrong-clock case; otherwise files
    // keep the real time they were written.
    auto made = [&](const fs::path& f) {
      if (on_that_clock) set_file_time(f, util::now());
    };
    fs::create_directories(company_dir(a));
    for (unsigned day = 1; day <= 29; ++day) {
      at(2031, 5, day, 9, 30, 0);
      std::ofstream(stamped_now(a)) << "old";
      made(stamped_now(a));
    }
    at(2031, 5, 30, 9, 30, 0);
    backup::run(*st);
    made(stamped_now(a));
    {
      db::Conn c = st->conn(a.id);
      schema::set_setting(c, "marker", "after the clock was put right");
    }

    at(2026, 6, 1, 9, 30, 0);
    // Returns true and runs, though backup_last reads a time in 2031.
    EXPECT_TRUE(backup::auto_(*st));  // the last backup "in 2031" doesn't hold it off
    made(stamped_now(a));
    at(2026, 6, 2, 9, 30, 0);
    EXPECT_EQ(backup::run(*st), 1);
    made(stamped_now(a));

    auto names = names_in(company_dir(a));
    ASSERT_EQ(names.size(), 30u);
    EXPECT_EQ(names[0], "2026-06-01 093000.tlwbackup");
    EXPECT_EQ(names[1], "2026-06-02 093000.tlwbackup");
    // 2031-05-03 comes third because 1 and 2 May were the two pruned.
    EXPECT_EQ(names[2], "2031-05-03 093000.tlwbackup");  // the wrong clock's go first, oldest first
    EXPECT_EQ(names.back(), "2031-05-30 093000.tlwbackup");

    auto found = backup::find(folder.string(), key);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].made, "2026-06-02 093000");
    auto restored = backup::restore(*st, found[0].path, key);
    db::Conn c = st->conn(restored.id);
    EXPECT_EQ(schema::get_setting(c, "marker"), "after the clock was put right");
  }
}

// 18:00 in Tokyo (JST-9) is 09:00 UTC; six hours later is 15:00 UTC, 07:00 under PST8 the same
// day. The new file "070000" sorts before the afternoon's "150000" to "152800" and the "180000"
// run, yet pruning removes 150000 and find calls 070000 newest.
TEST_F(BackupTest, AMoveWestKeepsTheNewestBackupNewest) {
  auto a = add_company("Acme");
  std::string key = backup::setup(*st, folder.string());
  std::chrono::system_clock::time_point evening;
  {
    testenv::ZoneScope tokyo("JST-9");
    fs::create_directories(company_dir(a));
    for (int minute = 0; minute <= 28; ++minute) {  // earlier that afternoon
      at(2026, 6, 1, 15, minute, 0);
      std::ofstream(stamped_now(a)) << "old";
      // File times follow the program's clock, as they would on a disk keeping the same time.
      set_file_time(stamped_now(a), util::now());
    }
    at(2026, 6, 1, 18, 0, 0);
    backup::run(*st);
    set_file_time(stamped_now(a), util::now());
    evening = util::now();
  }
  // Six hours later, eight hours west of Greenwich: the local clock reads 07:00.
  testenv::ZoneScope west("PST8");
  // Six hours after the evening run, well short of auto_'s twenty hours.
  auto later = evening + std::chrono::hours(6);
  util::set_clock([later] { return later; });
  EXPECT_FALSE(backup::auto_(*st));  // six hours after the last backup, though it reads 18:00
  EXPECT_EQ(backup::run(*st), 1);
  ASSERT_TRUE(fs::exists(stamped_now(a)));
  set_file_time(stamped_now(a), later);

  auto names = names_in(company_dir(a));
  ASSERT_EQ(names.size(), 30u);
  EXPECT_EQ(names[0], "2026-06-01 070000.tlwbackup");
  EXPECT_EQ(names[1], "2026-06-01 150100.tlwbackup");  // the oldest went
  EXPECT_EQ(backup::find(folder.string(), key)[0].made, "2026-06-01 070000");
}

// Both files get a time twenty days on, the older file one second later, yet find still names
// 2025-03-11 newest by file name; the clock is set an hour past the copy so no file time lies in
// the future.
TEST_F(BackupTest, CopiedBackupsGoByTheirNames) {
  auto a = add_company("Acme");
  std::string key = backups_on_two_days();
  // A copy weeks later gave both files its own time, the older one last.
  auto copied = util::now() + std::chrono::hours(24 * 20);
  set_file_time(company_dir(a) / "2025-03-11 093000.tlwbackup", copied);
  set_file_time(company_dir(a) / "2025-03-10 093000.tlwbackup", copied + std::chrono::seconds(1));
  util::set_clock([copied] { return copied + std::chrono::hours(1); });
  EXPECT_EQ(backup::find(folder.string(), key)[0].made, "2025-03-11 093000");
}

// A hook throwing before the finished file is renamed into place: the error is kept in
// backup_error, backup_last keeps its value, and only the earlier backup remains; without the hook
// the next run succeeds, clears the error and adds 080000.
TEST_F(BackupTest, InterruptedRunLeavesNoBrokenBackup) {
  auto a = add_company("Acme");
  std::string key = backup::setup(*st, folder.string());
  backup::run(*st);
  std::string last = *st->pref_get("backup_last");

  at(2025, 3, 11, 8, 0, 0);
  backup::set_before_rename_hook([](const fs::path&) { throw util::Error("disk went away"); });
  EXPECT_EQ(error_of([&] { backup::run(*st); }), "disk went away");
  EXPECT_EQ(st->pref_get("backup_error"), "disk went away");
  EXPECT_EQ(st->pref_get("backup_last"), last);
  EXPECT_EQ(names_in(company_dir(a)), std::vector<std::string>{"2025-03-10 093000.tlwbackup"});

  backup::set_before_rename_hook(nullptr);
  EXPECT_EQ(backup::run(*st), 1);
  EXPECT_EQ(st->pref_get("backup_error"), std::nullopt);
  EXPECT_EQ(names_in(company_dir(a)),
            (std::vector<std::string>{"2025-03-10 093000.tlwbackup", "2025-03-11 080000.tlwbackup"}));
  EXPECT_EQ(backup::find(folder.string(), key)[0].made, "2025-03-11 080000");
}

// On a 1 MiB tmpfs, both a full disk and one with 8 KiB left are too small for a backup; each run
// must fail with the disk-full sentence and leave no file, and once the disk is emptied a run
// makes its backup.
TEST_F(BackupTest, FullDestinationSaysSoAndLeavesNoPartialFile) {
  testenv::SmallDisk disk("small-cloud", 1 << 20);
  if (!disk.ok()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  auto a = add_company("Acme");
  backup::setup(*st, disk.path().string());
  for (size_t room : {0, 8 * 1024}) {
    SCOPED_TRACE(room);
    disk.fill(room);
    std::string e = error_of([&] { backup::run(*st); });
    EXPECT_EQ(e, "The backup folder's disk is full. Free some space there and back up again.");
    EXPECT_EQ(st->pref_get("backup_error"), e);
    fs::path dir = disk.path() / "Tallowmere Backups" / a.id;
    // The run may fail before making the company folder, and names_in would throw on a missing
    // one, hence the exists check first.
    EXPECT_TRUE(!fs::exists(dir) || names_in(dir).empty());
    disk.empty();
  }
  EXPECT_EQ(backup::run(*st), 1);
}

// A leftover .partial from an earlier run is removed; a file of the user's own, notes.txt, stays.
TEST_F(BackupTest, NextRunRemovesWhatAKilledRunLeft) {
  auto a = add_company("Acme");
  backup::setup(*st, folder.string());
  fs::create_directories(company_dir(a));
  std::ofstream(company_dir(a) / "2025-03-09 093000.ab12cd34.partial") << std::string(8192, 'p');
  std::ofstream(company_dir(a) / "notes.txt") << "mine";
  EXPECT_EQ(backup::run(*st), 1);
  EXPECT_EQ(names_in(company_dir(a)), (std::vector<std::string>{"2025-03-10 093000.tlwbackup", "notes.txt"}));
}

// Removed only are names of a timestamp, an optional lower-case tag like ab12cd34, and the ending
// .partial or .partial-journal; an upper-case tag, -wal, a .tlwbackup-journal, a non-stamp name or
// a prefixed name are left alone.
TEST_F(BackupTest, NextRunRemovesOnlyTheLeftoversItsOwnRunsName) {
  auto a = add_company("Acme");
  backup::setup(*st, folder.string());
  fs::create_directories(company_dir(a));
  struct Case {
    const char* name;
    bool removed;
  } cases[] = {
      {"2025-03-09 093000.ab12cd34.partial", true},
      {"2025-03-09 093000.ab12cd34.partial-journal", true},
      {"2025-03-08 093000.partial", true},  // named without a tag
      {"2025-03-08 093000.partial-journal", true},
      {"notes.partial", false},
      {"notes.partial-journal", false},
      {"2025-03-09 093000.AB12CD34.partial-journal", false},
      {"2025-03-09 093000.ab12cd34.partial-wal", false},
      {"2025-03-09 093000.tlwbackup-journal", false},
      {"copy of 2025-03-09 093000.partial-journal", false},
  };
  for (const Case& c : cases) std::ofstream(company_dir(a) / c.name) << std::string(512, 'p');
  EXPECT_EQ(backup::run(*st), 1);
  std::vector<std::string> want = {"2025-03-10 093000.tlwbackup"};
  for (const Case& c : cases) {
    if (!c.removed) want.push_back(c.name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(company_dir(a)), want);
}

TEST_F(BackupTest, FailureStopsTheRunAndKeepsEarlierCompanies) {
  auto a = add_company("Acme");
  auto b = add_company("Bolt");
  auto c = add_company("Core");
  backup::setup(*st, folder.string());
  {
    // 8192 'x' bytes in place of Bolt's database, so its books can't be opened with the key.
    std::ofstream garbage(st->db_path(b.id), std::ios::binary | std::ios::trunc);
    garbage << std::string(8192, 'x');
  }
  // Companies are taken in list order: Acme is backed up, Bolt fails, and the run stops before
  // Core.
  EXPECT_EQ(error_of([&] { backup::run(*st); }),
            "Could not unlock this company's books. The encryption key doesn't match.");
  EXPECT_EQ(st->pref_get("backup_error"),
            "Could not unlock this company's books. The encryption key doesn't match.");
  // A run that fails leaves backup_last unset, though Acme's file was made.
  EXPECT_EQ(st->pref_get("backup_last"), std::nullopt);
  EXPECT_EQ(names_in(company_dir(a)).size(), 1u);
  // names_in would throw on a missing folder, so Bolt's folder was made before its books failed to
  // open.
  EXPECT_TRUE(names_in(company_dir(b)).empty());
  EXPECT_FALSE(fs::exists(company_dir(c)));
}

// No folder chosen, then a folder without setup (also recorded in backup_error), then a set-up
// store with no companies: run answers 0, clears the error and records backup_last; an unusable
// company id or a stored key not of the key's form are each refused.
TEST_F(BackupTest, RunRefusals) {
  EXPECT_EQ(error_of([&] { backup::run(*st); }), "Choose where backups go first");
  st->pref_set("backup_dir", folder.string());
  EXPECT_EQ(error_of([&] { backup::run(*st); }), "Backups aren't set up yet");
  EXPECT_EQ(st->pref_get("backup_error"), "Backups aren't set up yet");

  backup::setup(*st, folder.string());
  EXPECT_EQ(backup::run(*st), 0);  // no companies
  EXPECT_EQ(st->pref_get("backup_error"), std::nullopt);
  EXPECT_EQ(st->pref_get("backup_last"), "2025-03-10 09:30");

  // An id that is no file name never becomes a folder.
  st->save_companies({{"../../escape", "Bad", "general", "2025-01-01"}});
  EXPECT_EQ(error_of([&] { backup::run(*st); }), "Invalid company id");
  // folder / "Tallowmere Backups" / "../../escape" resolves to the chosen folder's parent plus
  // "escape", so nothing may appear there.
  EXPECT_FALSE(fs::exists(folder.parent_path() / "escape"));

  // The stored key is replaced with text that is no recovery key.
  st->secret_set("backup-recovery-key", "x' || 1 --");
  EXPECT_EQ(error_of([&] { backup::run(*st); }),
            "The recovery key stored on this computer is damaged, so backups can't be made.");
}

// From 09:30 on 10 March: 04:30 next day is 19 hours and doesn't run, a clock set before the last
// backup doesn't run, and 05:30 is exactly 20 hours and runs, moving backup_last to that time.
TEST_F(BackupTest, AutoRunsWhenTwentyHoursHavePassed) {
  EXPECT_FALSE(backup::auto_(*st));  // not set up
  add_company("Acme");
  backup::setup(*st, folder.string());
  // Set up but never run: auto_ runs and records the time.
  EXPECT_TRUE(backup::auto_(*st));  // never ran
  EXPECT_EQ(st->pref_get("backup_last"), "2025-03-10 09:30");

  at(2025, 3, 11, 4, 30, 0);  // 19 hours later
  EXPECT_FALSE(backup::auto_(*st));
  at(2025, 3, 10, 8, 0, 0);  // clock set back
  EXPECT_FALSE(backup::auto_(*st));
  at(2025, 3, 11, 5, 30, 0);  // 20 hours
  EXPECT_TRUE(backup::auto_(*st));
  EXPECT_EQ(st->pref_get("backup_last"), "2025-03-11 05:30");

  st->pref_set("backup_last", "yesterday");
  // A backup_last that isn't a time counts as due.
  EXPECT_TRUE(backup::auto_(*st));
}

// A missing file, a file without the .tlwbackup ending (the company's own database), a wrong key,
// a FIFO, a link, a plain SQLite file and cut-short copies are each refused, and none adds a
// company or leaves a file among the books.
TEST_F(BackupTest, RestoreRefusalsLeaveNothingBehind) {
  auto a = add_company("Acme");
  std::string key = backup::setup(*st, folder.string());
  backup::run(*st);
  fs::path file = company_dir(a) / "2025-03-10 093000.tlwbackup";
  auto files_before = names_in(st->dir() / "companies");

  // Through restore a missing file gets "Choose a .tlwbackup file"; open_backup, below, says
  // "Couldn't find that backup file" instead.
  EXPECT_EQ(error_of([&] { backup::restore(*st, (company_dir(a) / "nope.tlwbackup").string(), key); }),
            "Choose a .tlwbackup file");
  EXPECT_EQ(error_of([&] { backup::restore(*st, st->db_path(a.id).string(), key); }),
            "Choose a .tlwbackup file");
  EXPECT_EQ(error_of([&] { backup::restore(*st, file.string(), "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789"); }),
            "That recovery key doesn't open this backup");
  // What stands at a backup's name is read only as the file it is: a FIFO
  // isn't waited on, a link isn't followed.
  fs::path fifo = company_dir(a) / "fifo.tlwbackup";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::path link = company_dir(a) / "link.tlwbackup";
  fs::create_symlink(file, link);
  for (const fs::path& p : {fifo, link}) {
    EXPECT_EQ(error_of([&] { backup::restore(*st, p.string(), key); }), "Choose a .tlwbackup file") << p;
  }
  fs::remove(fifo);
  fs::remove(link);

  // A plain SQLite file is no backup either.
  fs::path plain = company_dir(a) / "plain.tlwbackup";
  // A plain SQLite database with one table, written where a backup would be.
  db::Conn::open(plain.string()).exec("CREATE TABLE t(x)");
  EXPECT_EQ(error_of([&] { backup::open_backup(plain, key); }), "That recovery key doesn't open this backup");
  EXPECT_EQ(error_of([&] { backup::open_backup(company_dir(a) / "gone.tlwbackup", key); }),
            "Couldn't find that backup file");

  // An empty file opens with any key as an empty database; a cut-short one
  // keeps its first pages. Neither restores.
  std::string whole = slurp(file);
  struct Cut {
    const char* name;
    size_t keep;
  } cuts[] = {{"empty.tlwbackup", 0}, {"first-page.tlwbackup", 4096}, {"half.tlwbackup", whole.size() / 2}};
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    std::ofstream(company_dir(a) / c.name, std::ios::binary) << whole.substr(0, c.keep);
    EXPECT_EQ(error_of([&] { backup::restore(*st, (company_dir(a) / c.name).string(), key); }),
              "That file isn't a complete backup, so it can't be restored");
    EXPECT_EQ(st->companies().size(), 1u);
  }
  EXPECT_EQ(names_in(st->dir() / "companies"), files_before);

  // The registry can't be written: the restored database goes too.
  fs::remove(st->dir() / "companies.json");
  fs::create_directory(st->dir() / "companies.json");
  // The refusal carries the system's own message for writing to a folder.
  EXPECT_EQ(error_of([&] { backup::restore(*st, file.string(), key); }), "Is a directory");
  EXPECT_EQ(names_in(st->dir() / "companies"), files_before);
}

// Set in a child process: the folder and the name ending whose appearance
// there kills it, as a kill at that moment would.
fs::path watched_dir;
std::string deadly_ending;

// Called during SQLite statements; as soon as a file with the deadly ending is in watched_dir,
// SIGKILL ends the process on the spot, which nothing can catch, so the restore gets no chance to
// tidy up. Returning 0 lets the statement go on.
int die_on_file(void*) {
  for (const auto& e : fs::directory_iterator(watched_dir))
    if (e.path().filename().string().ends_with(deadly_ending)) raise(SIGKILL);
  return 0;
}

int watch_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
  // Registered as an auto-extension, so every connection opened afterwards in the process checks
  // the folder about every 50 virtual machine steps.
  sqlite3_progress_handler(db, 50, die_on_file, nullptr);
  return SQLITE_OK;
}

TEST_F(BackupTest, KilledRestoreLeavesNoFilesBehind) {
  auto a = add_company("Acme");
  std::string key = backup::setup(*st, folder.string());
  backup::run(*st);
  fs::path file = company_dir(a) / "2025-03-10 093000.tlwbackup";
  fs::path books = st->dir() / "companies";
  auto files_before = names_in(books);
  // The copy writes the new file under a rollback journal; opening it as
  // books then turns it to WAL.
  for (const char* ending : {".tlw-journal", ".tlw-wal"}) {
    SCOPED_TRACE(ending);
    // The fork keeps the kill and the hook on every connection in the child; the parent's SQLite
    // is never hooked.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      watched_dir = books;
      deadly_ending = ending;
      // From here each new connection in the child gets watch_connection.
      sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watch_connection));
      try {
        backup::restore(*st, file.string(), key);
      } catch (...) {
      }
      // _exit skips gtest's and the library's teardown in the child; reaching it means the restore
      // ended without the ending appearing, which the parent sees as not signalled.
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Being killed by a signal shows the file with the watched ending did appear during the
    // restore.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the restore was not killed";
    // The killed restore left something behind in the books folder.
    EXPECT_NE(names_in(books), files_before);
    // The next change of the company list clears what the restore left.
    st->update_companies([](std::vector<store::CompanyMeta>&) {});
    EXPECT_EQ(names_in(books), files_before);
    // The killed restore never registered a company.
    EXPECT_EQ(st->companies(), std::vector<store::CompanyMeta>{a});
  }
}

// A copy of a backup file, changed by `change` on a connection keyed with the
// recovery key, as someone with the key and the file could change it.
fs::path tampered(const fs::path& file, const fs::path& dest, const std::string& key,
                  const std::function<void(db::Conn&)>& change) {
  // When dest is file the backup is changed in place, as FindRunsNothingOfAForeignLayout and
  // RestoredNamesFollowTheNameRule use it.
  if (dest != file) fs::copy_file(file, dest, fs::copy_options::overwrite_existing);
  // The connection open_backup gives with true is written through by `change`.
  db::Conn c = backup::open_backup(dest, key, true);
  change(c);
  return dest;
}

// Restores a copy of company `a`'s backup `file` changed by `change`, hands
// the restored books to `check` and takes the company out again. Answers
// the refusal or "(no error)"; either way the registry and the books folder
// are as before.
std::string restore_changed(store::Store& st, const store::CompanyMeta& a, const fs::path& file,
                            const std::string& key, const std::function<void(db::Conn&)>& change,
                            const std::function<void(db::Conn&)>& check) {
  // The copy is always "case.tlwbackup" beside the original, the name
  // ARestoreRestoresWhatItChecked rewrites.
  fs::path copy = tampered(file, file.parent_path() / "case.tlwbackup", key, change);
  auto files_before = names_in(st.dir() / "companies");
  // Only if restore succeeds does `check` see the books; the registry is then put back to just `a`
  // and the restored file deleted, so every case starts alike.
  std::string got = error_of([&] {
    auto r = backup::restore(st, copy.string(), key);
    {
      db::Conn books = st.conn(r.id);
      check(books);
    }
    st.save_companies({a});
    st.delete_company_file(r.id);
  });
  // Checked whether the restore succeeded or was refused.
  EXPECT_EQ(st.companies(), std::vector<store::CompanyMeta>{a});
  EXPECT_EQ(names_in(st.dir() / "companies"), files_before);
  return got;
}

// Names are gathered before any DROP, so the schema isn't changed while the query over
// sqlite_master is still stepping.
void drop_all(db::Conn& c, const char* type, const char* glob) {
  std::vector<std::string> names;
  // GLOB is case-sensitive and * matches any run of characters, so "kept_book_*" takes every
  // trigger named kept_book_ something.
  auto st = c.query("SELECT name FROM sqlite_master WHERE type = ?1 AND name GLOB ?2", type, glob);
  while (st.step()) names.push_back(st.str(0));
  for (const std::string& n : names) c.exec(std::string("DROP ") + type + " \"" + n + "\"");
}

// The books as builds before the kept report sums made them.
void to_version_4(db::Conn& c) {
  // Takes out what version 5 added (the other_date column, the kept_book tables and their
  // triggers) before setting user_version to 4.
  c.exec("ALTER TABLE bank_txns DROP COLUMN other_date");
  drop_all(c, "trigger", "kept_book_*");
  c.exec("DROP TABLE kept_book; DROP TABLE kept_book_sums; PRAGMA user_version = 4");
}

// Foreign triggers, views, tables, columns and indexes, a missing index, a missing or mismatched
// version and a newer program's books are refused; version 4 books are migrated, and books lacking
// two speed indexes or holding what use adds are taken.
TEST_F(BackupTest, RestoreTakesOnlyBooksLaidOutAsTheProgramMakesThem) {
  auto a = add_company("Acme");
  std::string key = backup::setup(*st, folder.string());
  backup::run(*st);
  fs::path file = company_dir(a) / "2025-03-10 093000.tlwbackup";
  const std::string foreign =
      "That backup holds tables or triggers that Tallowmere doesn't make, so it can't be restored.";
  // Makes a change that runs the given SQL; the text is copied into the returned lambda so it
  // outlives the call.
  auto sql = [](std::string text) { return [text](db::Conn& c) { c.exec(text); }; };
  struct Case {
    const char* what;
    std::function<void(db::Conn&)> change;
    std::string error;  // empty: restores
  } cases[] = {
      {"a trigger that multiplies every new bank row",
       sql("CREATE TRIGGER scale AFTER INSERT ON bank_txns BEGIN "
           "UPDATE bank_txns SET amount = amount * 100 WHERE id = NEW.id; END"),
       foreign},
      {"a view in place of a table, at an older version",
       [](db::Conn& c) {
         // Version 4 books, which would be migrated, with accounts replaced by a view: the view
         // alone gets them refused.
         to_version_4(c);
         c.exec("DROP TABLE accounts; CREATE VIEW accounts AS SELECT 1 AS id");
       },
       foreign},
      {"no schema version", sql("PRAGMA user_version = 0"), foreign},
      {"a table of its own", sql("CREATE TABLE notes(x)"), foreign},
      {"a column of its own", sql("ALTER TABLE bank_txns ADD COLUMN extra INTEGER"), foreign},
      {"an index of its own", sql("CREATE INDEX je_memo ON journal_entries(memo)"), foreign},
      {"an index missing", sql("DROP INDEX je_date"), foreign},
      {"a later version's table at an older version", sql("PRAGMA user_version = 4"), foreign},
      {"a newer program's books", sql("PRAGMA user_version = " + std::to_string(schema::kVersion + 1)),
       "That backup was made by a newer version of Tallowmere. Update Tallowmere, then restore it."},
      // Migrated on restore.
      {"books of the version before", to_version_4, ""},
      // As builds made them before the last speed indexes came.
      {"books without some speed indexes", sql("DROP INDEX bt_audit; DROP INDEX inv_entry"), ""},
      {"books with what use adds",
       sql(tracking::kReviewLogSql + tracking::stamp_sql() + schema::kRetiredLinksSql + ";" +
           schema::kDateOrdersSql),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = restore_changed(*st, a, file, key, c.change, [](db::Conn& books) {
      // Every accepted case ends at the current version, so the version 4 books were migrated.
      EXPECT_EQ(books.one_i64("PRAGMA user_version"), schema::kVersion);
      // The one bank row must still read 12345; the "scale" trigger would have made it 1234500 had
      // it run on an insert.
      EXPECT_EQ(books.one_str("SELECT group_concat(amount) FROM bank_txns"), "12345");
    });
    EXPECT_EQ(got, c.error.empty() ? "(no error)" : c.error);
  }
}

// Another account hands over a backup of its own, with its key, and
// rewrites it in place while it is restored, a trigger of its own in it.
TEST_F(BackupTest, ARestoreRestoresWhatItChecked) {
  // `foreign` holds the bytes of a copy with the scale trigger added. Rewritten during the copy,
  // the restore is refused; rewritten after the check, the restored books are still the checked
  // ones, with no trigger and the row at 12345.
  auto a = add_company("Acme");
  std::string key = backup::setup(*st, folder.string());
  backup::run(*st);
  fs::path file = company_dir(a) / "2025-03-10 093000.tlwbackup";
  fs::path handed = company_dir(a) / "case.tlwbackup";  // what restore_changed restores
  std::string foreign = slurp(tampered(file, company_dir(a) / "foreign.tlwbackup", key, [](db::Conn& c) {
    c.exec(
        "CREATE TRIGGER scale AFTER INSERT ON bank_txns BEGIN "
        "UPDATE bank_txns SET amount = amount * 100 WHERE id = NEW.id; END");
  }));
  struct Case {
    const char* what;
    backup::RestoreStep when;
    std::string error;  // empty: restores the books as they were checked
  } cases[] = {
      {"rewritten while it is read", backup::RestoreStep::copied,
       "That backup file changed while it was being read, so it wasn't restored. Restore it again once "
       "nothing is writing to it."},
      {"rewritten between the check and the copy", backup::RestoreStep::checked, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backup::set_restore_hook([&](backup::RestoreStep step) {
      // The hook acts only at the step this case names.
      if (step != c.when) return;
      // Opened without O_TRUNC and written from offset 0, so the same file is rewritten in place
      // rather than replaced.
      int fd = ::open(handed.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::pwrite(fd, foreign.data(), foreign.size(), 0), static_cast<ssize_t>(foreign.size()));
      ::close(fd);
    });
    std::string got = restore_changed(
        *st, a, file, key, [](db::Conn&) {},
        [](db::Conn& books) {
          EXPECT_EQ(
              books.one_i64("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'scale'"),
              0);
          EXPECT_EQ(books.one_str("SELECT group_concat(amount) FROM bank_txns"), "12345");
        });
    EXPECT_EQ(got, c.error.empty() ? "(no error)" : c.error);
  }
}

// Calls of probe(), a function every connection of this process gets, like
// SQLite's own, so a backup's schema can call it and be seen to.
std::atomic<int> probe_calls{0};

int add_probe(sqlite3* db, char**, const sqlite3_api_routines*) {
  // Each call counts and answers 1.
  auto probe = [](sqlite3_context* ctx, int, sqlite3_value**) {
    ++probe_calls;
    sqlite3_result_int(ctx, 1);
  };
  // SQLITE_DETERMINISTIC and SQLITE_INNOCUOUS let SQLite accept probe in index expressions,
  // partial indexes and generated columns stored in a schema.
  return sqlite3_create_function(db, "probe", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                 nullptr, probe, nullptr, nullptr);
}

TEST_F(BackupTest, ForeignSchemaIsRefusedBeforeAnyOfItRuns) {
  auto a = add_company("Acme");
  std::string key = backup::setup(*st, folder.string());
  backup::run(*st);
  fs::path file = company_dir(a) / "2025-03-10 093000.tlwbackup";
  // Cast to the void (*)() type sqlite3_auto_extension takes.
  auto entry = reinterpret_cast<void (*)()>(&add_probe);
  // From here every new connection gets probe, so a schema that names it would parse and could
  // call it.
  ASSERT_EQ(sqlite3_auto_extension(entry), SQLITE_OK);
  struct Case {
    const char* what;
    const char* sql;
  } cases[] = {
      {"an index on an expression", "CREATE INDEX slow ON accounts(probe(name))"},
      {"a partial index", "CREATE INDEX slow ON bank_txns(date) WHERE probe(description)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path copy =
        tampered(file, company_dir(a) / "case.tlwbackup", key, [&](db::Conn& b) { b.exec(c.sql); });
    // Reset per case, after tampered's own connection is done with the copy.
    probe_calls = 0;
    EXPECT_EQ(error_of([&] { backup::restore(*st, copy.string(), key); }),
              "That backup holds tables or triggers that Tallowmere doesn't make, so it can't be restored.");
    // No call at all shows the refusal came before any index expression was evaluated.
    EXPECT_EQ(probe_calls, 0);
    EXPECT_EQ(st->companies(), std::vector<store::CompanyMeta>{a});
  }
  // Cancelled so connections in later tests don't get probe.
  sqlite3_cancel_auto_extension(entry);
}

// The newest backup's settings table gets a generated column calling probe; find never evaluates
// it, answers the older backup, and doesn't offer the foreign one even as an older choice.
TEST_F(BackupTest, FindRunsNothingOfAForeignLayout) {
  auto a = add_company("Acme");
  std::string key = backups_on_two_days();
  auto entry = reinterpret_cast<void (*)()>(&add_probe);
  ASSERT_EQ(sqlite3_auto_extension(entry), SQLITE_OK);
  // The newest backup's settings are rebuilt with a column that calls out.
  tampered(company_dir(a) / "2025-03-11 093000.tlwbackup", company_dir(a) / "2025-03-11 093000.tlwbackup", key,
           [](db::Conn& b) {
             b.exec(
                 "ALTER TABLE settings RENAME TO old_settings;"
                 "CREATE TABLE settings (key TEXT PRIMARY KEY, raw TEXT, value TEXT AS (probe(raw)));"
                 "INSERT INTO settings (key, raw) SELECT key, value FROM old_settings;"
                 "DROP TABLE old_settings;");
           });
  probe_calls = 0;
  auto found = backup::find(folder.string(), key);
  // Cancelled right after find, before any assertion can end the test early.
  sqlite3_cancel_auto_extension(entry);
  EXPECT_EQ(probe_calls, 0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, (company_dir(a) / "2025-03-10 093000.tlwbackup").string());
  EXPECT_TRUE(found[0].older.empty());
}

TEST_F(BackupTest, RestoredBooksHoldOnlyTextsAndSettingsTheProgramWrites) {
  auto a = add_company("Acme");
  std::string key = backup::setup(*st, folder.string());
  backup::run(*st);
  fs::path file = company_dir(a) / "2025-03-10 093000.tlwbackup";
  const std::string refused =
      "That backup holds text or settings Tallowmere doesn't write, so it can't be restored.";
  auto sql = [](std::string text) { return [text](db::Conn& c) { c.exec(text); }; };
  auto setting = [](const char* k, std::string v) {
    return [k, v](db::Conn& c) { schema::set_setting(c, k, v); };
  };
  auto account_named = [](std::string name) {
    return [name](db::Conn& c) { c.run("UPDATE accounts SET name = ?1 WHERE id = 1", name); };
  };
  struct Case {
    const char* what;
    std::function<void(db::Conn&)> change;
    std::string error;             // empty: restores
    // Empty: the account's name isn't checked.
    std::string account = "";      // the first account's name once restored
    // Empty: books_start must be absent or empty, since add_company sets none.
    std::string books_start = "";  // the setting once restored
  } cases[] = {
      {"an account name that is not UTF-8", account_named("Sales \xC0\xAF"), refused},
      {"a bank row's text that is not UTF-8",
       sql("UPDATE bank_txns SET description = 'Dep' || char(0) || X'FF'"), refused},
      {"bytes in a text column", sql("UPDATE journal_lines SET memo = X'C0AF'"), refused},
      {"a setting that is not UTF-8", setting("business_name", "Acme \xff"), refused},
      {"an account name with nothing to see", account_named("\u200B\u2066"), refused},
      {"an unknown basis", setting("basis", "hostile"), refused},
      {"a day that no month has", setting("books_start", "2026-99-99"), refused},
      {"a month past December", setting("fiscal_year_start_month", "13"), refused},
      {"a confirmation flag that is no flag", setting("auto_confirm", "yes"), refused},
      {"payment terms past a year", setting("invoice_terms_days", "366"), refused},
      {"a negative invoice number", setting("invoice_next_number", "-5"), refused},
      {"a quote number that is no number", setting("quote_next_number", "1e3"), refused},
      // Kept by the rule for names, as the chart's commands keep them.
      {"a right-to-left override", account_named("\u202E" "selaS"), "", "selaS"},
      {"zero-width characters and a line break", account_named("Sa\u200Bles\nUK\u200F"), "", "Sales UK"},
      {"a name past the longest", account_named(std::string(500, 'a')), "", std::string(120, 'a')},
      {"a start date of one-digit month and day", setting("books_start", "2026-1-5"), "", "", "2026-01-05"},
      {"settings as the program writes them",
       [](db::Conn& c) {
         // Each setting within the range the program writes, including a business name with an
         // override and a line break, which is taken as written.
         for (auto [k, v] : {std::pair{"basis", "accrual"}, {"auto_confirm", "0"},
                             {"fiscal_year_start_month", "7"}, {"invoice_terms_days", "0"},
                             {"invoice_next_number", "1002"}, {"stripe_test_mode", "1"},
                             {"books_start", "2025-01-01"},
                             {"business_name", "Acme \u202E Ltd\nLine two"}})
           schema::set_setting(c, k, v);
       },
       "", "", "2025-01-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = restore_changed(*st, a, file, key, c.change, [&](db::Conn& books) {
      // Only cases that name an expected account check it.
      if (!c.account.empty()) {
        EXPECT_EQ(books.one_str("SELECT name FROM accounts WHERE id = 1"), c.account);
      }
      EXPECT_EQ(schema::get_setting(books, "books_start").value_or(""), c.books_start);
    });
    EXPECT_EQ(got, c.error.empty() ? "(no error)" : c.error);
  }
}

// backup_company_name is cleaned on restore: overrides and zero-width marks go, line breaks become
// one space, bytes that aren't UTF-8 are replaced, a name with nothing to see becomes "Restored
// company", and a megabyte is cut to 120 characters.
TEST_F(BackupTest, RestoredNamesFollowTheNameRule) {
  auto a = add_company("Acme");
  std::string key = backup::setup(*st, folder.string());
  backup::run(*st);
  fs::path file = company_dir(a) / "2025-03-10 093000.tlwbackup";
  struct Case {
    std::string stored, want;
  } cases[] = {
      {"\u202E" "dtL emcA", "dtL emcA"},                  // right-to-left override
      {"Acme\u200B Ltd\u200F", "Acme Ltd"},               // zero-width space, right-to-left mark
      {"\u200B\u2066", "Restored company"},               // nothing to see
      {"Acme\nLtd\r\n", "Acme Ltd"},                      // one line
      {"Acme \xff Ltd", "Acme \xEF\xBF\xBD Ltd"},         // not UTF-8
      {std::string(1 << 20, 'a'), std::string(120, 'a')}, // a megabyte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Emptied each time so the restored name gets no "(restored …)" suffix and shows as cleaned.
    st->save_companies({});
    fs::path copy = tampered(file, company_dir(a) / "named.tlwbackup", key, [&](db::Conn& b) {
      schema::set_setting(b, "backup_company_name", c.stored);
    });
    auto r = backup::restore(*st, copy.string(), key);
    EXPECT_EQ(r.name, c.want);
    EXPECT_EQ(st->companies(), std::vector<store::CompanyMeta>{r});
  }
  // The list to choose from shows the name as it will be restored.
  tampered(file, file, key, [](db::Conn& b) { schema::set_setting(b, "backup_company_name", "\u202E" "dtL emcA"); });
  auto found = backup::find(folder.string(), key);
  ASSERT_EQ(found.size(), 1u);
  // find shows the name as restore would set it.
  EXPECT_EQ(found[0].company, "dtL emcA");
}

// With one byte of the newest backup flipped, restore refuses it and adds nothing; find still
// lists it as newest but offers the 10 March backup among the older ones, and that one restores.
TEST_F(BackupTest, DamagedNewestLeavesTheOlderOnesToChoose) {
  auto a = add_company("Acme");
  std::string key = backups_on_two_days();
  fs::path older = company_dir(a) / "2025-03-10 093000.tlwbackup";
  fs::path newest = company_dir(a) / "2025-03-11 093000.tlwbackup";
  {
    // One byte changed in the books' pages; the first page still opens with the key.
    // The byte is flipped, not set: a set value is already there one time in 256.
    std::fstream f(newest, std::ios::in | std::ios::out | std::ios::binary);
    const auto at = static_cast<std::streamoff>(fs::file_size(newest) - 200);
    f.seekg(at);
    const char was = static_cast<char>(f.get());
    f.seekp(at);
    // XOR with 0xff changes every bit, so the byte always differs, e.g. 0x41 becomes 0xBE.
    f.put(static_cast<char>(was ^ 0xff));
  }
  auto files_before = names_in(st->dir() / "companies");
  EXPECT_EQ(error_of([&] { backup::restore(*st, newest.string(), key); }),
            "That backup file is damaged, so it can't be restored. Try an older backup of this company.");
  EXPECT_EQ(st->companies().size(), 1u);
  EXPECT_EQ(names_in(st->dir() / "companies"), files_before);

  auto found = backup::find(folder.string(), key);
  ASSERT_EQ(found.size(), 1u);
  // find doesn't read far enough to see this damage, so the damaged file stays the first choice.
  EXPECT_EQ(found[0].path, newest.string());
  ASSERT_EQ(found[0].older.size(), 1u);
  EXPECT_EQ(found[0].older[0].path, older.string());
  EXPECT_EQ(found[0].older[0].made, "2025-03-10 093000");
  // The suffix date is the fixture clock's 11 March, not the backup's 10 March.
  EXPECT_EQ(backup::restore(*st, found[0].older[0].path, key).name, "Acme (restored 2025-03-11)");
}

}  // namespace
