// The books check on a large book: the commit-time audit and the full check.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bigbook.hpp"
#include "books/check.hpp"
#include "base/db.hpp"
#include "books/in_tx.hpp"
#include "books/ledger.hpp"

namespace {

constexpr int kRows = 100'000;

// One large book per process, with every month closed and fingerprinted and a
// reported balance on every bank account, so the full check does all its work.
bigbook::TempBooks& books() {
  static std::unique_ptr<bigbook::TempBooks> b = [] {
    auto t = std::make_unique<bigbook::TempBooks>();
    db::Conn& c = t->conn();
    bigbook::make(c, kRows);
    db::Tx tx(c);
    c.run(
        "WITH RECURSIVE m(d) AS (SELECT date('2016-01-01') UNION ALL SELECT date(d, '+1 month') FROM m "
        "WHERE d < '2025-11-01') INSERT INTO closed_months(month) SELECT substr(d, 1, 7) FROM m");
    c.run("UPDATE accounts SET bank_balance = 123456, bank_balance_date = '2025-12-31' WHERE is_bank = 1");
    check::full(c);
    tx.commit();
    // As a company file usually is: its log folded back into the database.
    c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return t;
  }();
  return *b;
}

// The commit-time check on the command's connection, inside its transaction.
void BM_BeforeCommit(benchmark::State& state) {
  db::Conn& c = books().conn();
  for (auto _ : state) {
    db::Tx tx(c);
    check::before_commit(c);
  }
}
BENCHMARK(BM_BeforeCommit)->Unit(benchmark::kMillisecond);

// As a command runs it: a fresh connection (empty page cache) per command.
void BM_BeforeCommitFreshConnection(benchmark::State& state) {
  books();
  for (auto _ : state) {
    state.PauseTiming();
    db::Conn c = books().open_again();
    state.ResumeTiming();
    db::Tx tx(c);
    check::before_commit(c);
  }
}
BENCHMARK(BM_BeforeCommitFreshConnection)->Unit(benchmark::kMillisecond);

// As commands meet it: a kept connection that tracks its changes. Each
// change refiles one bank row; only the checked commit is timed.
void BM_CheckedCommitOneRow(benchmark::State& state) {
  books();
  db::Conn c = books().open_again();
  check::track(c);
  // The first checked commit learns the whole book.
  util::in_tx(c, [](db::Conn& tx) { tx.run("UPDATE accounts SET name = name || '' WHERE id = 1"); });
  // Rows of the month still open.
  std::vector<int64_t> rows;
  auto st =
      c.query("SELECT id FROM bank_txns WHERE date >= '2025-12-01' AND transfer_pair_id IS NULL ORDER BY id");
  while (st.step()) rows.push_back(st.i64(0));
  size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    int64_t row = rows.at(n++ % rows.size());
    c.exec("BEGIN IMMEDIATE");
    c.run("UPDATE bank_txns SET description = description || '' WHERE id = ?1", row);
    ledger::repost(c, row);
    state.ResumeTiming();
    check::checked_commit(c);
  }
}
BENCHMARK(BM_CheckedCommitOneRow)->Unit(benchmark::kMillisecond);

// Books another program has written since the last checked commit: no
// clean stamp to start from.
void unstamp(db::Conn& c) {
  if (c.one_i64("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'check_stamp'"))
    c.exec("DELETE FROM check_stamp");
}

// The same connection's first checked commit: the whole book is audited,
// or with `stamped` only the rows it touched, on books the last checked
// commit left stamped clean.
void BM_CheckedCommitFirst(benchmark::State& state) {
  books();
  for (auto _ : state) {
    state.PauseTiming();
    db::Conn c = books().open_again();
    if (!state.range(0)) unstamp(c);
    check::track(c);
    c.exec("BEGIN IMMEDIATE");
    c.run("UPDATE accounts SET name = name || '' WHERE id = 1");
    state.ResumeTiming();
    check::checked_commit(c);
  }
}
BENCHMARK(BM_CheckedCommitFirst)->ArgName("stamped")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same with the whole audit started in the background when tracking
// begins, and the commit `delay_ms` later (0: at once, waiting for it).
void BM_CheckedCommitFirstBackground(benchmark::State& state) {
  books();
  const auto delay = std::chrono::milliseconds(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    db::Conn c = books().open_again();
    unstamp(c);
    check::track(c, [] { return books().open_again(); });
    std::this_thread::sleep_for(delay);
    c.exec("BEGIN IMMEDIATE");
    c.run("UPDATE accounts SET name = name || '' WHERE id = 1");
    state.ResumeTiming();
    check::checked_commit(c);
  }
}
BENCHMARK(BM_CheckedCommitFirstBackground)
    ->ArgName("delay_ms")
    ->Arg(0)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

void BM_Full(benchmark::State& state) {
  db::Conn& c = books().conn();
  for (auto _ : state) {
    db::Tx tx(c);
    benchmark::DoNotOptimize(check::full(c));
  }
}
BENCHMARK(BM_Full)->Unit(benchmark::kMillisecond);

void BM_FullFreshConnection(benchmark::State& state) {
  books();
  for (auto _ : state) {
    state.PauseTiming();
    db::Conn c = books().open_again();
    state.ResumeTiming();
    db::Tx tx(c);
    benchmark::DoNotOptimize(check::full(c));
  }
}
BENCHMARK(BM_FullFreshConnection)->Unit(benchmark::kMillisecond);

// The full check on a kept connection that has committed a checked change.
void BM_FullTracked(benchmark::State& state) {
  books();
  db::Conn c = books().open_again();
  check::track(c);
  util::in_tx(c, [](db::Conn& tx) { tx.run("UPDATE accounts SET name = name || '' WHERE id = 1"); });
  for (auto _ : state) {
    db::Tx tx(c);
    benchmark::DoNotOptimize(check::full(c));
  }
}
BENCHMARK(BM_FullTracked)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
