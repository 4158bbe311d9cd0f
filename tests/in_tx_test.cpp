/*
 * Tests util::in_tx, which runs a change in a transaction, runs the books check only when the
 * change wrote something, then commits and hands back the change's value. Each test gets a fresh
 * keyed database with WAL and foreign keys on, migrated, with the general chart and one checking
 * account added. The tests cover commit, rollback when the change, the check or the COMMIT itself
 * fails, a BEGIN refused under another writer's lock, and joining a transaction that is already
 * open. The clock is pinned so the last_check setting can be compared as text.
 */
#include "books/in_tx.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "books/coa.hpp"
#include "base/db.hpp"
#include "books/ledger.hpp"
#include "books/schema.hpp"
#include "testenv.hpp"
#include "base/util.hpp"

namespace {

db::Conn open_db(const std::filesystem::path& file) {
  db::Conn c = db::Conn::open(file.string());
  c.key_raw_hex(testenv::test_key());
  c.exec("PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
  return c;
}

class InTxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::home();
    // Pinned so that a check that ran stamps last_check as exactly "2026-03-15 09:30:00".
    testenv::set_local_time(2026, 3, 15, 9, 30);
    file_ = testenv::fresh_dir("in_tx") / "books.db";
    // The connection lives in an optional so that it can be built only after the fresh file path
    // is known.
    c_.emplace(open_db(file_));
    schema::migrate(c());
    coa::install(c(), "general");
    c().run(
        "INSERT INTO accounts(code, name, type, subtype, is_bank) VALUES ('1000', 'Checking', 'asset', "
        "'checking', 1)");
    // Rowid of the new checking account; both post and post_broken write lines against it.
    checking_ = c().last_insert_rowid();
    // The opening-equity account takes the offsetting half of each balanced entry.
    equity_ = coa::find_subtype(c(), "equity", "opening");
  }
  // Restores the real clock so that later tests don't inherit the pinned time.
  void TearDown() override { testenv::reset_clock(); }

  db::Conn& c() { return *c_; }
  int64_t entries() { return *c().one_i64("SELECT count(*) FROM journal_entries"); }
  // The setting is written only when a check has run, so an empty optional means no check ran
  // here.
  std::optional<std::string> last_check() { return schema::get_setting(c(), "last_check"); }
  // A sound change: one balanced entry.
  int64_t post(db::Conn& conn, int64_t amount) {
    // The two lines, amount and -amount, always sum to zero; the returned value is the new entry's
    // id.
    return ledger::post_entry(conn, "2026-03-01", "Opening balance", "opening",
                              {{checking_, amount, ""}, {equity_, -amount, ""}});
  }
  // A change the books check refuses: an entry with a single line.
  void post_broken(db::Conn& conn) {
    // Raw inserts go around the ledger, so the entry ends up with one line of 5, which the books
    // check refuses.
    conn.run("INSERT INTO journal_entries(date, memo, source) VALUES ('2026-03-01', 'Half', 'opening')");
    conn.run("INSERT INTO journal_lines(entry_id, account_id, amount) VALUES (?1, ?2, 5)",
             conn.last_insert_rowid(), checking_);
  }

  std::filesystem::path file_;
  std::optional<db::Conn> c_;
  int64_t checking_ = 0, equity_ = 0;
};

// Returns the exception's message, or the sentinel "(no error)" when f returns. Only
// std::exception is caught; anything else passes through.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(InTxTest, CommitsAfterTheCheckAndAnswersTheValue) {
  // The lambda's return value, the new entry id, comes back out of in_tx.
  int64_t id = util::in_tx(c(), [&](db::Conn& conn) { return post(conn, 100); });
  EXPECT_FALSE(c().in_transaction());
  EXPECT_EQ(*c().one_i64("SELECT count(*) FROM journal_entries WHERE id = ?1", id), 1);
  EXPECT_EQ(last_check(), "2026-03-15 09:30:00");  // the check ran
  // Another connection sees it: it was committed.
  db::Conn other = open_db(file_);
  EXPECT_EQ(*other.one_i64("SELECT count(*) FROM journal_entries"), 1);

  // A lambda that returns nothing is accepted too, and it is still committed.
  util::in_tx(c(), [&](db::Conn& conn) { post(conn, 200); });  // void change
  EXPECT_EQ(entries(), 2);
}

TEST_F(InTxTest, FailedChangeRollsBackWithItsOwnError) {
  EXPECT_EQ(error_of([&] {
              // The body only throws, so without -> int the lambda would deduce void; the explicit
              // type exercises the form that returns a value.
              util::in_tx(c(), [&](db::Conn& conn) -> int {
                post(conn, 100);
                throw util::Error("The change failed");
              });
            }),
            "The change failed");
  EXPECT_FALSE(c().in_transaction());
  EXPECT_EQ(entries(), 0);
  // Any exception type goes through unchanged.
  EXPECT_THROW(util::in_tx(c(),
                           [&](db::Conn& conn) {
                             post(conn, 100);
                             throw std::logic_error("bug");
                           }),
               std::logic_error);
  // The entry written before the logic_error was rolled back along with it.
  EXPECT_EQ(entries(), 0);
}

TEST_F(InTxTest, RefusedCheckRollsBack) {
  std::string err = error_of([&] {
    util::in_tx(c(), [&](db::Conn& conn) {
      post(conn, 100);
      // The balanced entry is id 1, so the broken one is entry 2, as the refusal message names it.
      post_broken(conn);
      return 1;
    });
  });
  EXPECT_EQ(err,
            "Orvo double-checked this change and found a problem: entry 2 (\"Half\") has only 1 line. "
            "Nothing was saved.");
  EXPECT_FALSE(c().in_transaction());
  EXPECT_EQ(entries(), 0);
  // The refused check leaves last_check unset, just as the rolled-back entries leave no rows.
  EXPECT_FALSE(last_check());
}

TEST_F(InTxTest, ReadOnlyChangeSkipsTheCheck) {
  // Outside in_tx the connection autocommits, so the damaged entry is stored at once.
  post_broken(c());  // damaged outside any checked change
  int64_t n =
      util::in_tx(c(), [&](db::Conn& conn) { return *conn.one_i64("SELECT count(*) FROM journal_lines"); });
  // The count of 1 is the broken entry's single line; the read-only change commits without a
  // check, so last_check stays unset.
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(last_check());
  // A change that writes is checked, and refused on the damage.
  EXPECT_THROW(util::in_tx(c(), [&](db::Conn& conn) { post(conn, 1); }), util::Error);
  // Only the broken entry remains; the new balanced one was rolled back when the check refused.
  EXPECT_EQ(entries(), 1);
}

TEST_F(InTxTest, FailedCommitRollsBackWithTheDatabaseMessage) {
  // Deferred foreign keys are only enforced at COMMIT, after the check passed.
  std::string err = error_of([&] {
    util::in_tx(c(), [&](db::Conn& conn) {
      conn.exec("PRAGMA defer_foreign_keys = ON");
      post(conn, 100);
      // Both lines move to an account id the fixture never creates, so the entry still balances
      // and passes the check; only COMMIT reports the dangling reference.
      conn.run("UPDATE journal_lines SET account_id = 9999 WHERE amount = 100");
      conn.run("UPDATE journal_lines SET account_id = 9999 WHERE amount = -100");
    });
  });
  EXPECT_EQ(err, "FOREIGN KEY constraint failed");
  EXPECT_FALSE(c().in_transaction());
  EXPECT_EQ(entries(), 0);
}

TEST_F(InTxTest, BeginFailsWhileAnotherConnectionWrites) {
  db::Conn other = open_db(file_);
  other.exec("BEGIN IMMEDIATE");
  // With no busy wait, BEGIN fails at once rather than waiting the 5 seconds set by open_db.
  c().exec("PRAGMA busy_timeout = 0");
  bool ran = false;
  EXPECT_EQ(error_of([&] { util::in_tx(c(), [&](db::Conn&) { ran = true; }); }), "database is locked");
  // The change never ran, because the transaction has to begin before the body is called.
  EXPECT_FALSE(ran);
  EXPECT_FALSE(c().in_transaction());
  // Releases the other connection's write lock.
  other.exec("ROLLBACK");
}

TEST_F(InTxTest, JoinsAnOpenTransaction) {
  // The caller's transaction decides: a failing inner change leaves it open
  // with the writes made so far, and no check runs inside.
  c().exec("BEGIN IMMEDIATE");
  post(c(), 100);
  EXPECT_THROW(util::in_tx(c(),
                           [&](db::Conn& conn) {
                             post_broken(conn);
                             throw util::Error("inner");
                           }),
               util::Error);
  EXPECT_TRUE(c().in_transaction());
  // The outer entry and the inner broken entry both remain; the inner failure rolled nothing back,
  // and no check ran to refuse the broken entry.
  EXPECT_EQ(entries(), 2);
  c().exec("ROLLBACK");
  // The caller's own ROLLBACK is what removes both entries.
  EXPECT_EQ(entries(), 0);

  // Nested in_tx: the inner one joins, the outer checks everything once.
  EXPECT_THROW(util::in_tx(c(),
                           [&](db::Conn& conn) {
                             // The inner call joins the outer transaction, so its broken entry is
                             // left for the outer check, which refuses the whole change.
                             util::in_tx(conn, [&](db::Conn& inner) { post_broken(inner); });
                             EXPECT_TRUE(conn.in_transaction());  // the inner call did not commit
                             post(conn, 100);
                           }),
               util::Error);
  EXPECT_EQ(entries(), 0);
  int64_t inner_id = util::in_tx(c(), [&](db::Conn& conn) {
    post(conn, 100);
    // The inner call returns its entry id through both lambdas; the outer call then commits both
    // entries after one check.
    return util::in_tx(conn, [&](db::Conn& inner) { return post(inner, 200); });
  });
  EXPECT_FALSE(c().in_transaction());
  EXPECT_EQ(*c().one_i64("SELECT count(*) FROM journal_entries WHERE id = ?1", inner_id), 1);
  EXPECT_EQ(entries(), 2);
}

}  // namespace
