// The review queue at real sizes, through the command layer as the window
// runs it (one kept store, books check included): filing, confirming,
// excluding, restoring and unpairing one waiting row, the first filing after
// the program starts, and the queue's list. Books of 10,000 and 100,000
// waiting rows, with many payees (five rows each) or eight payees, the
// latter so that one filing changes a whole payee's rows. TLW_BENCH_KEEP_DIR
// keeps the books in that folder for the next run (filings stay filed).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api.hpp"
#include "bigbook.hpp"
#include "import.hpp"
#include "store.hpp"

namespace fs = std::filesystem;
using api::json;

namespace {

// A payee name of letters only, so that normalisation keeps it whole.
std::string letters(int64_t k) {
  std::string s;
  do {
    s += static_cast<char>('A' + k % 26);
    k /= 26;
  } while (k > 0);
  return s;
}

class ReviewBook {
 public:
  ReviewBook(int rows, int payees) {
    setenv("TLW_KEY_HEX", bigbook::kKeyHex, 1);
    if (const char* keep = std::getenv("TLW_BENCH_KEEP_DIR")) {
      // A book made by an earlier run is used again: it takes a minute to
      // make. One folder per size.
      keep_ = true;
      root_ = fs::path(keep) / (std::to_string(rows) + "-" + std::to_string(payees));
      fs::create_directories(root_);
      open();
      if (!store_->companies().empty()) {
        company_ = store_->companies()[0].id;
        db::Conn c = store_->conn(company_);
        account_ = c.one_i64("SELECT id FROM accounts WHERE name = 'Checking'").value_or(0);
        category_ = c.one_i64("SELECT id FROM accounts WHERE name = 'Bench expense'").value_or(0);
        list_waiting();
        return;
      }
    } else {
      std::string tmpl = (fs::temp_directory_path() / "tlw-review-bench-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) std::abort();
      root_ = tmpl;
      open();
    }
    company_ = run("companies.create", {{"name", "Review Co"}})["id"].get<std::string>();
    account_ = run("bank.create", {{"name", "Checking"}, {"kind", "checking"}})["id"];
    category_ = run("accounts.create", {{"name", "Bench expense"}, {"type", "expense"}})["id"];
    // One statement per 10,000 rows, every row waiting: a first import of
    // history, before any rule or filing.
    std::mt19937_64 gen(static_cast<uint64_t>(rows) * 31 + static_cast<uint64_t>(payees));
    for (int start = 0; start < rows; start += 10'000) {
      std::vector<import::Row> batch;
      for (int k = start; k < std::min(rows, start + 10'000); ++k) {
        char date[11];
        std::snprintf(date, sizeof date, "20%02d-%02d-%02d", 16 + static_cast<int>(gen() % 10),
                      1 + static_cast<int>(gen() % 12), 1 + static_cast<int>(gen() % 28));
        const int64_t cents = -(100 + static_cast<int64_t>(gen() % 500'000));
        batch.push_back(import::Row{date, "SHOP " + letters(static_cast<int64_t>(gen() % payees)) + " STORE",
                                    cents, "b:" + std::to_string(k)});
      }
      db::Conn c = store_->conn(company_);
      db::Tx tx(c);
      import::add_rows(c, account_, batch, "csv", true);
      tx.commit();
    }
    // The program has filed with this queue before: its first refresh.
    run("txns.confirm", {{"ids", json::array()}});
    list_waiting();
  }
  ~ReviewBook() {
    if (keep_) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A new store, as when the program starts.
  void open() { store_ = store::Store::open(root_ / "data"); }

  json run(std::string_view cmd, json args) {
    if (!company_.empty()) args["company"] = company_;
    api::Answer a = api::dispatch(*store_, cmd, args);
    if (!a.ok) {
      std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(cmd.size()), cmd.data(), a.error.c_str());
      std::abort();
    }
    return a.value;
  }

  // The next row still waiting, in a fixed random order.
  int64_t next_waiting() {
    db::Conn c = store_->conn(company_);
    while (next_ < ids_.size()) {
      const int64_t id = ids_[next_++];
      if (c.one_str("SELECT status FROM bank_txns WHERE id = ?1", id) == "review") return id;
    }
    std::fprintf(stderr, "no waiting rows left\n");
    std::abort();
  }

  // The waiting rows, in a fixed random order.
  void list_waiting() {
    db::Conn c = store_->conn(company_);
    db::Stmt st = c.query("SELECT id FROM bank_txns WHERE status = 'review' ORDER BY id");
    while (st.step()) ids_.push_back(st.i64(0));
    std::shuffle(ids_.begin(), ids_.end(), std::mt19937_64(7));
  }

  int64_t category() const { return category_; }
  int64_t account() const { return account_; }
  db::Conn conn() { return store_->conn(company_); }

 private:
  fs::path root_;
  bool keep_ = false;
  std::shared_ptr<store::Store> store_;
  std::string company_;
  int64_t account_ = 0, category_ = 0;
  std::vector<int64_t> ids_;
  size_t next_ = 0;
};

// Books by (rows, payees), made on first use.
ReviewBook& book(int64_t rows, int64_t payees) {
  static std::map<std::pair<int64_t, int64_t>, std::unique_ptr<ReviewBook>> books;
  auto& b = books[{rows, payees}];
  if (!b) b = std::make_unique<ReviewBook>(static_cast<int>(rows), static_cast<int>(payees));
  return *b;
}

// Many payees: five rows each; few: eight in all.
int64_t payees_of(const benchmark::State& state) { return state.range(1) ? state.range(0) / 5 : 8; }

// A rule that files a share of the queue: time goes with the rows it files.
void BM_RuleFilesPayee(benchmark::State& state) {
  ReviewBook& b = book(state.range(0), payees_of(state));
  int64_t k = 0;
  for (auto _ : state) {
    const std::string text = "SHOP " + letters(k++) + " STORE";
    json r =
        b.run("rules.create", {{"match_text", text}, {"direction", "any"}, {"category_id", b.category()}});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RuleFilesPayee)
    ->ArgNames({"rows", "many"})
    ->Args({100'000, 0})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// Runs a command on the next waiting row each iteration and times only the
// command.
template <class Cmd>
void on_each_waiting(benchmark::State& state, Cmd&& cmd) {
  ReviewBook& b = book(state.range(0), payees_of(state));
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t id = b.next_waiting();
    state.ResumeTiming();
    cmd(b, id);
  }
}

// Filing one waiting row under a category, no rule.
void file_one(ReviewBook& b, int64_t id) {
  benchmark::DoNotOptimize(b.run("txns.categorize", {{"ids", {id}}, {"category_id", b.category()}}));
}

// A note on one row: a command that writes one row and refreshes nothing,
// the floor under every filing (transaction, books check, commit).
void note_one(ReviewBook& b, int64_t id) {
  benchmark::DoNotOptimize(b.run("txns.note", {{"id", id}, {"note", "seen"}}));
}

void BM_File(benchmark::State& state) { on_each_waiting(state, file_one); }
BENCHMARK(BM_File)
    ->ArgNames({"rows", "many"})
    ->Args({10'000, 1})
    ->Args({100'000, 1})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
// Eight payees: a filing rewrites every waiting row of its payee (the count in
// their reason changes); a second filing of a payee lets auto-confirm take
// them all.
BENCHMARK(BM_File)
    ->ArgNames({"rows", "many"})
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

void BM_Note(benchmark::State& state) { on_each_waiting(state, note_one); }
BENCHMARK(BM_Note)
    ->ArgNames({"rows", "many"})
    ->Args({10'000, 1})
    ->Args({100'000, 1})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

// The first filing after the program starts: a new store and connection.
// With a delay, the window's first command (the dashboard) comes first and
// the filing that many milliseconds later, as a person clicks once the
// dashboard is up; without, the filing is the program's first command.
template <class Cmd>
void first_after_start(benchmark::State& state, Cmd&& cmd) {
  ReviewBook& b = book(state.range(0), payees_of(state));
  const auto delay = std::chrono::milliseconds(state.range(2));
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t id = b.next_waiting();
    b.open();
    if (delay.count() > 0) {
      b.run("dashboard", json::object());
      std::this_thread::sleep_for(delay);
    }
    state.ResumeTiming();
    cmd(b, id);
  }
}

void BM_FileFirstAfterStart(benchmark::State& state) { first_after_start(state, file_one); }
BENCHMARK(BM_FileFirstAfterStart)
    ->ArgNames({"rows", "many", "delay_ms"})
    ->Args({10'000, 1, 0})
    ->Args({100'000, 1, 0})
    ->Args({100'000, 1, 500})
    ->Args({100'000, 1, 1000})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The same for a note: what starting costs any first command.
void BM_NoteFirstAfterStart(benchmark::State& state) { first_after_start(state, note_one); }
BENCHMARK(BM_NoteFirstAfterStart)
    ->ArgNames({"rows", "many", "delay_ms"})
    ->Args({10'000, 1, 0})
    ->Args({100'000, 1, 0})
    ->Args({100'000, 1, 500})
    ->Args({100'000, 1, 1000})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Confirming what one waiting row carries, then excluding, restoring and
// unpairing one.
void BM_Confirm(benchmark::State& state) {
  on_each_waiting(state, [](ReviewBook& b, int64_t id) {
    benchmark::DoNotOptimize(b.run("txns.confirm", {{"ids", {id}}}));
  });
}
BENCHMARK(BM_Confirm)
    ->ArgNames({"rows", "many"})
    ->Args({100'000, 1})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

void BM_ExcludeRestore(benchmark::State& state) {
  on_each_waiting(state, [](ReviewBook& b, int64_t id) {
    b.run("txns.exclude", {{"ids", {id}}});
    benchmark::DoNotOptimize(b.run("txns.restore", {{"ids", {id}}}));
  });
}
BENCHMARK(BM_ExcludeRestore)
    ->ArgNames({"rows", "many"})
    ->Args({100'000, 1})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

// Filing a row as a transfer to a second account pairs it; unpairing puts
// both back in the queue.
void BM_PairUnpair(benchmark::State& state) {
  ReviewBook& b = book(state.range(0), payees_of(state));
  static int64_t savings = 0;
  if (!savings) savings = b.run("bank.create", {{"name", "Savings"}, {"kind", "savings"}})["id"];
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t id = b.next_waiting();
    {
      db::Conn c = b.conn();
      db::Stmt st = c.query("SELECT date, amount FROM bank_txns WHERE id = ?1", id);
      st.step();
      import::Row row{st.str(0), "FROM CHECKING", -st.i64(1), "p:" + std::to_string(id)};
      db::Tx tx(c);
      import::add_rows(c, savings, {row}, "csv", false);
      tx.commit();
    }
    b.run("txns.categorize", {{"ids", {id}}, {"category_id", savings}});
    state.ResumeTiming();
    benchmark::DoNotOptimize(b.run("txns.unpair", {{"id", id}}));
  }
}
BENCHMARK(BM_PairUnpair)
    ->ArgNames({"rows", "many"})
    ->Args({100'000, 1})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// The queue's list and its other filters.
void BM_List(benchmark::State& state) {
  ReviewBook& b = book(state.range(0), payees_of(state));
  const json filters[] = {
      {{"status", "review"}, {"limit", 100}},
      {{"status", "all"}, {"limit", 100}},
      {{"status", "uncategorized"}, {"limit", 100}},
      {{"status", "review"}, {"limit", 100}, {"account_id", b.account()}},
      {{"status", "review"}, {"limit", 100}, {"search", "shop b"}},
      {{"status", "review"}, {"limit", 100}, {"from", "2020-01-01"}, {"to", "2020-12-31"}},
  };
  const json& args = filters[state.range(2)];
  for (auto _ : state) benchmark::DoNotOptimize(b.run("txns.list", args));
}
BENCHMARK(BM_List)
    ->ArgNames({"rows", "many", "filter"})
    ->ArgsProduct({{100'000}, {1}, {0, 1, 2, 3, 4, 5}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
