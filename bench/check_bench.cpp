// The books check on a large book: the commit-time audit and the full check.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bigbook.hpp"
#include "check.hpp"
#include "db.hpp"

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

}  // namespace

BENCHMARK_MAIN();
