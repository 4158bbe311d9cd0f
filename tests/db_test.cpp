/*
 * Exercises the encrypted database wrapper and its block heap through their public calls.
 * Connection tests open a fresh file per test with open_keyed, which keys it before any statement,
 * then check key validation, failure on the first read under a wrong key, ciphertext on disk,
 * opening by descriptor, binding, the statement cache and the rollback guard. Heap tests take,
 * resize and give blocks of many sizes, writing a seed-derived byte pattern with fill and reading
 * it back with holds so overlap or lost bytes show. One test moves blocks across threads, and
 * under AddressSanitizer one checks that given-back blocks stay poisoned.
 */
#include "base/db.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testenv.hpp"

namespace {

namespace fs = std::filesystem;

// A well-formed 64-digit key different from the test key, used to open a file under the wrong key.
const std::string kOtherKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Keys the connection right after opening; keying a wrong key does not fail by itself, as the
// wrong-key test shows.
db::Conn open_keyed(const fs::path& file, const std::string& key = testenv::test_key()) {
  db::Conn c = db::Conn::open(file.string());
  c.key_raw_hex(key);
  return c;
}

// Reads the whole file as raw bytes so the test can search the stored data for text that must not
// appear.
std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the message of a util::Error, or an empty string when f returns normally; other
// exception types pass through.
std::string error_of(auto&& f) {
  try {
    f();
  } catch (const util::Error& e) {
    return e.what();
  }
  return "";
}

TEST(Conn, LinkedLibraryIsSqlcipher4) {
  db::Conn c = open_keyed(testenv::fresh_dir("cipher") / "a.db");
  EXPECT_NO_THROW(c.require_sqlcipher4());
  // rfind with position 0 is a prefix test: the reported cipher version must start with "4.".
  EXPECT_EQ(c.one_str("PRAGMA cipher_version").value_or("").rfind("4.", 0), 0u);
}

TEST(Conn, WrongKeyFailsOnFirstRead) {
  auto file = testenv::fresh_dir("wrongkey") / "a.db";
  {
    db::Conn c = open_keyed(file);
    c.exec("CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('kept');");
  }
  // Opening and keying under the wrong key both succeed; the failure is expected only on the first
  // read below.
  db::Conn bad = open_keyed(file, kOtherKey);
  EXPECT_EQ(error_of([&] { bad.one_i64("SELECT count(*) FROM sqlite_schema"); }), "file is not a database");
  db::Conn good = open_keyed(file);
  // Reading the file again with the right key shows the failed attempt left the data intact.
  EXPECT_EQ(good.one_str("SELECT x FROM t"), "kept");
}

TEST(Conn, FilesOnDiskHoldNoPlaintext) {
  const std::string marker = "PLAINTEXT-MARKER-Quillfeather-48213";
  auto file = testenv::fresh_dir("plain") / "a.db";
  fs::path wal = file.string() + "-wal";
  {
    db::Conn c = open_keyed(file);
    // WAL mode makes the inserts land in the -wal file first, so that file can be searched before
    // any checkpoint.
    c.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x TEXT);");
    for (int i = 0; i < 50; ++i) c.run("INSERT INTO t VALUES (?1)", marker);
    ASSERT_TRUE(fs::exists(wal));
    std::string w = bytes_of(wal);
    EXPECT_GT(w.size(), 0u);
    EXPECT_EQ(w.find(marker), std::string::npos);
    EXPECT_EQ(w.find("CREATE TABLE"), std::string::npos);
    // TRUNCATE copies the log into the main file and empties the log, so the main file checked
    // below holds every row.
    c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::string main = bytes_of(file);
  ASSERT_GT(main.size(), 0u);
  // An unencrypted SQLite file starts with "SQLite format 3"; an encrypted one must not.
  EXPECT_NE(main.rfind("SQLite format 3", 0), 0u);
  EXPECT_EQ(main.find(marker), std::string::npos);
  EXPECT_EQ(main.find("CREATE TABLE"), std::string::npos);
  db::Conn again = open_keyed(file);
  // Reopening and finding all 50 rows proves the marker was stored, only not readable on disk.
  EXPECT_EQ(again.i64_or(0, "SELECT count(*) FROM t WHERE x = ?1", marker), 50);
}

TEST(Conn, RawKeyMustBe64HexDigits) {
  db::Conn c = db::Conn::open((testenv::fresh_dir("hexkey") / "a.db").string());
  const std::string good = testenv::test_key();
  // Each refused key is one step off: empty, 63 digits, 65 digits, then 64 characters ending in a
  // non-hex letter, a space, or a quote.
  const std::string refused[] = {
      "", good.substr(1), good + "0", good.substr(1) + "g", good.substr(1) + " ", good.substr(2) + "'x",
  };
  for (const std::string& key : refused) {
    SCOPED_TRACE(key);
    EXPECT_EQ(error_of([&] { c.key_raw_hex(key); }), "The encryption key must be 64 hex characters");
  }
  // Upper and lower case hex digits are both accepted.
  EXPECT_TRUE(db::is_hex64("ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789"));
}

// A descriptor's file is the one read, whatever has been renamed over its
// name since; other connections still open by name.
TEST(Conn, OpenFdReadsTheFileTheDescriptorHolds) {
  fs::path dir = testenv::fresh_dir("fd");
  for (const char* name : {"kept", "swapped-in"}) {
    db::Conn c = open_keyed(dir / name);
    c.exec("CREATE TABLE t(x TEXT); INSERT INTO t VALUES ('" + std::string(name) + "')");
  }
  // The descriptor holds the original file; the rename below only changes which file the name
  // points to.
  int fd = ::open((dir / "kept").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::rename(dir / "swapped-in", dir / "kept");
  db::Conn pinned = db::Conn::open_fd(fd);
  ::close(fd);
  pinned.key_raw_hex(testenv::test_key());
  EXPECT_EQ(pinned.one_str("SELECT x FROM t"), "kept");
  // A connection opened by name after the rename sees the file renamed over it.
  EXPECT_EQ(open_keyed(dir / "kept").one_str("SELECT x FROM t"), "swapped-in");
}

TEST(Stmt, EmptyTextBindsAsEmptyNotNull) {
  db::Conn c = open_keyed(testenv::fresh_dir("bind") / "a.db");
  c.exec("CREATE TABLE t (x TEXT NOT NULL)");
  // A default string_view has a null data pointer; it must still bind as empty text, or the NOT
  // NULL column would reject it.
  c.run("INSERT INTO t VALUES (?1)", std::string_view{});
  c.run("INSERT INTO t VALUES (?1)", std::string());
  EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM t WHERE x = ''"), 2);
}

// A statement handed back and taken again starts afresh: reset, unbound,
// seeing schema made since, independent of another of the same text in use.
TEST(Conn, CachedStatementsStartAfresh) {
  db::Conn c = open_keyed(testenv::fresh_dir("cached") / "a.db");
  c.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3); CREATE TABLE log (x INTEGER)");
  // With ?1 unbound it is NULL, so coalesce falls back to 2 and the query yields 2 and 3.
  const char* kRows = "SELECT x FROM t WHERE x >= coalesce(?1, 2) ORDER BY x";
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "cache on" : "cache off");
    c.set_statement_cache(enabled);
    // Clears the log from the previous pass so the final check sees only this pass's insert.
    c.run("DELETE FROM log");
    {
      db::Stmt st = c.cached_query(kRows, 1);
      ASSERT_TRUE(st.step());  // dropped mid-way, bound to 1
    }
    {
      // Unbound again: ?1 is NULL, so the rows from 2.
      db::Stmt outer = c.cached(kRows);
      std::string seen;
      while (outer.step()) {
        seen += std::to_string(outer.i64(0));
        // Taking the same text while the outer statement is mid-way must give a separate
        // statement; bound to 3 it yields 3.
        db::Stmt inner = c.cached_query(kRows, 3);  // same text while the outer one runs
        ASSERT_TRUE(inner.step());
        seen += "(" + std::to_string(inner.i64(0)) + ")";
      }
      // Outer yields 2 then 3, and each inner step gives 3, so the trace is 2(3)3(3).
      EXPECT_EQ(seen, "2(3)3(3)");
    }
    // A trigger made after the statement was first compiled still fires.
    c.cached_query("INSERT INTO t VALUES (?1)", 10).run();
    c.exec("CREATE TRIGGER t_log AFTER INSERT ON t BEGIN INSERT INTO log VALUES (NEW.x); END");
    c.cached_query("INSERT INTO t VALUES (?1)", 11).run();
    // Removing rows above 3 takes out 10 and 11, so the next pass starts from rows 1, 2 and 3
    // again.
    c.exec("DROP TRIGGER t_log; DELETE FROM t WHERE x > 3");
    // Only the insert of 11 ran after the trigger was made, so the log holds just 11.
    EXPECT_EQ(c.i64_or(-1, "SELECT group_concat(x) FROM log"), 11);
  }
}

// A cached statement moves with its connection, and may outlive it (it is
// then finalized, not kept).
TEST(Conn, CachedStatementOutlivesItsConnection) {
  const fs::path dir = testenv::fresh_dir("cached-life");
  std::optional<db::Stmt> kept;
  {
    db::Conn c = open_keyed(dir / "a.db");
    c.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7)");
    // run() steps to the end and hands the statement back to the cache.
    c.cached("SELECT x FROM t").run();  // idle in the cache
    db::Conn moved = std::move(c);
    // The moved-to connection must reuse what was cached under the old one.
    EXPECT_EQ(moved.cached("SELECT x FROM t").step(), true);
    // This statement is still held when the moved-to connection closes at the end of the scope.
    kept.emplace(moved.cached("SELECT x + 1 FROM t"));
    ASSERT_TRUE(kept->step());
    EXPECT_EQ(kept->i64(0), 8);
  }
  kept.reset();
}

TEST(Tx, RollsBackUnlessCommitted) {
  db::Conn c = open_keyed(testenv::fresh_dir("tx") / "a.db");
  c.exec("CREATE TABLE t (x INTEGER)");
  {
    // A Tx left without commit rolls back when it is destroyed, both at the end of a scope and
    // when an exception unwinds it.
    db::Tx tx(c);
    c.run("INSERT INTO t VALUES (1)");
  }
  EXPECT_FALSE(c.in_transaction());
  try {
    db::Tx tx(c);
    c.run("INSERT INTO t VALUES (2)");
    throw util::Error("stop");
  } catch (const util::Error&) {
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(c.i64_or(-1, "SELECT count(*) FROM t"), 0);
  {
    db::Tx tx(c);
    c.run("INSERT INTO t VALUES (3)");
    tx.commit();
  }
  EXPECT_EQ(c.i64_or(-1, "SELECT sum(x) FROM t"), 3);
}

}  // namespace

namespace {

// Fills a block with a pattern from `seed`; checks the first `n` bytes of it.
void fill(void* p, int n, unsigned seed) {
  auto* b = static_cast<unsigned char*>(p);
  // Byte i is seed plus 7 times i, modulo 256; for seed 3 the bytes run 3, 10, 17 and so on.
  for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + static_cast<unsigned>(i) * 7u);
}
bool holds(const void* p, int n, unsigned seed) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (int i = 0; i < n; ++i)
    if (b[i] != static_cast<unsigned char>(seed + static_cast<unsigned>(i) * 7u)) return false;
  return true;
}

}  // namespace

TEST(Heap, BlocksHoldTheirBytesThroughResizes) {
  // Sizes sit on either side of 16 and 1024, plus one large block, so every resize between size
  // classes is tried.
  const int sizes[] = {1, 8, 15, 16, 17, 100, 1023, 1024, 1025, 4096, 70000};
  for (int from : sizes) {
    for (int to : sizes) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      void* p = db::heap::take(from);
      ASSERT_NE(p, nullptr);
      // Every block handed out must be 8-byte aligned.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
      EXPECT_GE(db::heap::size_of(p), from);
      // size_of reports the usable capacity, which must equal round_up of the requested size.
      EXPECT_EQ(db::heap::size_of(p), db::heap::round_up(from));
      // Fills the whole capacity, not just the requested bytes, so any overlap with another block
      // would corrupt it.
      fill(p, db::heap::size_of(p), 3);
      void* q = db::heap::resize(p, to);
      ASSERT_NE(q, nullptr);
      EXPECT_GE(db::heap::size_of(q), to);
      // Only the smaller of the two sizes must survive the resize.
      EXPECT_TRUE(holds(q, std::min(from, to), 3));
      fill(q, db::heap::size_of(q), 5);
      db::heap::give(q);
    }
  }
  // A zero-byte request gives null, null has size zero, and giving back null does nothing.
  EXPECT_EQ(db::heap::take(0), nullptr);
  EXPECT_EQ(db::heap::size_of(nullptr), 0);
  db::heap::give(nullptr);
}

// Blocks taken on one thread and given back on another (a connection moved
// to a worker), reused there and left behind when the worker ends: nothing
// handed out twice, nothing overwritten.
TEST(Heap, BlocksCrossThreads) {
  constexpr int kBlocks = 3000;
  std::vector<void*> made;
  for (int i = 0; i < kBlocks; ++i) {
    // Sizes run from 1 to 1500; for i = 41 this gives 1 + 1517 % 1500 = 18.
    const int n = 1 + (i * 37) % 1500;
    made.push_back(db::heap::take(n));
    fill(made.back(), n, static_cast<unsigned>(i));
  }
  std::vector<void*> again;
  // The worker gives back every block taken on the main thread, then takes new ones with different
  // sizes and seeds before it ends.
  std::thread([&] {
    for (void* p : made) db::heap::give(p);
    for (int i = 0; i < kBlocks; ++i) {
      const int n = 1 + (i * 53) % 1500;
      again.push_back(db::heap::take(n));
      fill(again.back(), n, static_cast<unsigned>(i) + 1);
    }
  }).join();
  // A pointer handed out twice would collapse in the set and show as a smaller size.
  std::set<void*> distinct(again.begin(), again.end());
  EXPECT_EQ(distinct.size(), again.size());
  for (int i = 0; i < kBlocks; ++i) {
    const int n = 1 + (i * 53) % 1500;
    // The blocks are checked after the worker has ended, so blocks left behind by it must stay
    // intact.
    ASSERT_TRUE(holds(again[i], n, static_cast<unsigned>(i) + 1)) << i;
    db::heap::give(again[i]);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// A block given back is kept for reuse, not freed: the sanitizer must still
// see a read through the old pointer.
TEST(HeapDeathTest, KeptBlocksStayOutOfReach) {
  // The volatile read passed to printf cannot be removed, so the sanitizer must see it and report
  // use-after-poison.
  EXPECT_DEATH(
      {
        auto* p = static_cast<volatile char*>(db::heap::take(100));
        p[0] = 1;
        db::heap::give(const_cast<char*>(p));
        std::printf("%d\n", p[0]);
      },
      "use-after-poison");
}
#endif
