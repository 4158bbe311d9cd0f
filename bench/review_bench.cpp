// Longer than most: every case runs on the same large books through one
// command harness, kept here beside them.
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
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/api.hpp"
#include "bigbook.hpp"
#include "books/check.hpp"
#include "bank/import.hpp"
#include "books/store.hpp"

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

// A command as the window sends it; a refusal ends the run.
json run_on(store::Store& st, const std::string& company, std::string_view cmd, json args) {
  if (!company.empty()) args["company"] = company;
  api::Answer a = api::dispatch(st, cmd, args);
  if (!a.ok) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(cmd.size()), cmd.data(), a.error.c_str());
    std::abort();
  }
  return a.value;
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

  json run(std::string_view cmd, json args) { return run_on(*store_, company_, cmd, std::move(args)); }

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

// ---------------------------------------------------------------------------
// Books of real shapes, made once and copied for every run, so that each run
// meets the same books on a new store, as after a start. TLW_BENCH_KEEP_DIR
// keeps each made book in a folder of its own for later runs (a 500,000-row
// book takes minutes to make).

class CopiedBook {
 public:
  CopiedBook(const std::string& name, const std::function<void(CopiedBook&)>& make) {
    setenv("TLW_KEY_HEX", bigbook::kKeyHex, 1);
    if (const char* keep = std::getenv("TLW_BENCH_KEEP_DIR")) {
      keep_ = true;
      root_ = fs::path(keep) / name;
      fs::create_directories(root_);
    } else {
      std::string tmpl = (fs::temp_directory_path() / "tlw-review-bench-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) std::abort();
      root_ = tmpl;
    }
    store_ = store::Store::open(root_ / "data");
    for (const store::CompanyMeta& m : store_->companies())
      if (m.name == "Made") made_ = m;
    if (made_.id.empty()) {
      company_ = run("companies.create", {{"name", "Made"}})["id"].get<std::string>();
      make(*this);
      made_ = store_->company(company_);
      store_.reset();  // closes the kept connection: the file holds everything
      store_ = store::Store::open(root_ / "data");
    }
    company_.clear();
  }
  ~CopiedBook() {
    drop_copy();
    if (!keep_) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  // A new copy of the made book and a new store on it.
  void fresh() {
    drop_copy();
    store_ = store::Store::open(root_ / "data");
    copy_ = {store::random_uuid(), "Copy", made_.industry, made_.created_at};
    fs::copy_file(store_->db_path(made_.id), store_->db_path(copy_.id));
    store_->save_companies({made_, copy_});
    company_ = copy_.id;
    store_ = store::Store::open(root_ / "data");
  }
  // As the window starts: the dashboard, then the books check's background
  // audit given time to finish before the first click.
  void start_window() {
    run("dashboard", json::object());
    check::knows_books(store_->books_conn(company_));
  }
  // As the window closes and starts again: the report sums read and stored
  // with the books.
  void close_and_start() {
    run("reports.pnl", {{"from", "2000-01-01"}, {"to", "2099-12-31"}});
    api::close_books(*store_);
    store_.reset();
    store_ = store::Store::open(root_ / "data");
  }

  json run(std::string_view cmd, json args) { return run_on(*store_, company_, cmd, std::move(args)); }
  db::Conn conn() { return store_->conn(company_); }
  int64_t id_of(const std::string& sql) { return conn().one_i64(sql).value_or(0); }
  void import_rows(int64_t account, const std::vector<import::Row>& rows) {
    db::Conn c = conn();
    db::Tx tx(c);
    import::add_rows(c, account, rows, "csv", true);
    tx.commit();
  }

  // Each row's filing, to count the rows a command changed.
  std::unordered_map<int64_t, std::string> filings() {
    std::unordered_map<int64_t, std::string> out;
    db::Conn c = conn();
    db::Stmt st = c.query(
        "SELECT id, status || '|' || coalesce(category_id, '') || '|' || suggestion_source || '|' || "
        "suggestion_reason FROM bank_txns");
    while (st.step()) out.emplace(st.i64(0), st.str(1));
    return out;
  }

 private:
  void drop_copy() {
    if (copy_.id.empty()) return;
    store_.reset();
    store_ = store::Store::open(root_ / "data");
    store_->delete_company_file(copy_.id);
    store_->save_companies({made_});
    copy_ = {};
    company_.clear();
  }

  fs::path root_;
  bool keep_ = false;
  std::shared_ptr<store::Store> store_;
  std::string company_;
  store::CompanyMeta made_, copy_;
};

// A command as a click sends it, and the row it files (not counted among the
// rows it changes).
struct Click {
  std::string cmd;
  json args;
  int64_t id = 0;
};

// Times one command on a fresh copy after `before` (untimed), and counts in
// `k` the other rows whose filing it changed. `pick` (untimed too) looks up
// the command's ids on a connection of its own, which opening would add to
// the time. Only the command is timed (manual time): paused timing still
// counted up to 30 ms of the loop's own work at 500,000 rows.
template <class Before, class Pick>
void on_copy(benchmark::State& state, CopiedBook& b, Before&& before, Pick&& pick) {
  int64_t k = 0;
  for (auto _ : state) {
    b.fresh();
    before(b);
    const Click click = pick(b);
    const auto was = b.filings();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(b.run(click.cmd, click.args));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    k = 0;
    for (const auto& [id, f] : b.filings()) {
      auto it = was.find(id);
      if (id != click.id && (it == was.end() || it->second != f)) ++k;
    }
  }
  state.counters["k"] = static_cast<double>(k);
  state.counters["limit_ms"] = 20 + 0.025 * static_cast<double>(k);
}

// A real business's books: `rows` bank rows over ten years from eight
// payees, imported a year at a time into one checking account; rules made
// before the imports file six payees, and the other two payees' rows (an
// eighth each) wait in review.
CopiedBook& real_book(int64_t rows) {
  static std::map<int64_t, std::unique_ptr<CopiedBook>> books;
  auto& b = books[rows];
  if (b) return *b;
  b = std::make_unique<CopiedBook>("real-" + std::to_string(rows), [rows](CopiedBook& m) {
    const int64_t account = m.run("bank.create", {{"name", "Checking"}, {"kind", "checking"}})["id"];
    for (int p = 0; p < 8; ++p) {
      const int64_t cat = m.run("accounts.create", {{"name", "Cat " + letters(p)}, {"type", "expense"}})["id"];
      if (p < 6)
        m.run("rules.create",
              {{"match_text", "shop " + letters(p) + " store"}, {"direction", "any"}, {"category_id", cat}});
    }
    std::mt19937_64 gen(static_cast<uint64_t>(rows));
    for (int year = 0; year < 10; ++year) {
      std::vector<import::Row> batch;
      for (int64_t k = 0; k < rows / 10; ++k) {
        char date[11];
        std::snprintf(date, sizeof date, "20%02d-%02d-%02d", 16 + year, 1 + static_cast<int>(gen() % 12),
                      1 + static_cast<int>(gen() % 28));
        batch.push_back(import::Row{date,
                                    "SHOP " + letters(static_cast<int64_t>(gen() % 8)) + " STORE #" +
                                        std::to_string(gen() % 10'000),
                                    -(100 + static_cast<int64_t>(gen() % 50'000)),
                                    "r:" + std::to_string(year) + ":" + std::to_string(k)});
      }
      m.import_rows(account, batch);
    }
  });
  return *b;
}

// The newest (nth newest) waiting row of payee `p` of the real book.
int64_t waiting_of(CopiedBook& b, int p, int nth = 0) {
  return b.id_of("SELECT id FROM bank_txns WHERE payee = 'Shop " + letters(p) +
                 " Store' AND status = 'review' ORDER BY date DESC, id DESC LIMIT 1 OFFSET " +
                 std::to_string(nth));
}

// Filing that row under its payee's category.
Click filing_real(CopiedBook& b, int p, int nth = 0) {
  const int64_t id = waiting_of(b, p, nth);
  const int64_t cat = b.id_of("SELECT id FROM accounts WHERE name = 'Cat " + letters(p) + "'");
  return {"txns.categorize", {{"ids", {id}}, {"category_id", cat}}, id};
}

void file_real(CopiedBook& b, int p, int nth = 0) {
  const Click click = filing_real(b, p, nth);
  benchmark::DoNotOptimize(b.run(click.cmd, click.args));
}

// The real book's clicks, in order: 0 the first filing of a waiting payee (its
// other rows take the new history), 1 the first of the second payee, 2 a
// second filing of the first payee (auto-confirm takes its rows), 3 filing
// a row of a payee the rules file (no other row changes).
void BM_RealBook(benchmark::State& state) {
  CopiedBook& b = real_book(state.range(0));
  const int64_t step = state.range(1);
  on_copy(
      state, b,
      [step](CopiedBook& c) {
        c.start_window();
        if (step > 0) file_real(c, 6);
        if (step > 1) file_real(c, 7);
        if (step > 2) file_real(c, 6);
      },
      [step](CopiedBook& c) -> Click {
        switch (step) {
          case 0:
            return filing_real(c, 6);
          case 1:
            return filing_real(c, 7);
          case 2:
            return filing_real(c, 6);
          default: {
            const int64_t id = c.id_of("SELECT max(id) FROM bank_txns WHERE payee = 'Shop A Store'");
            const int64_t cat = c.id_of("SELECT id FROM accounts WHERE name = 'Cat B'");
            return {"txns.categorize", {{"ids", {id}}, {"category_id", cat}}, id};
          }
        }
      });
}
BENCHMARK(BM_RealBook)
    ->ArgNames({"rows", "step"})
    ->ArgsProduct({{100'000}, {0, 1, 2, 3}})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Only with TLW_BENCH_BIG: the book takes minutes to make without a kept one.
[[maybe_unused]] const bool kBigBooks = [] {
  if (std::getenv("TLW_BENCH_BIG")) {
    benchmark::RegisterBenchmark("BM_RealBook", BM_RealBook)
        ->ArgNames({"rows", "step"})
        ->ArgsProduct({{500'000}, {0, 1, 2, 3}})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

// A connection to a copy for the least-writes benches: the kept
// connection's page cache, no checkpoint in a commit (the program leaves it
// to a thread), and unless `own_triggers`, none of this program's own
// triggers (review log, books check, report sums).
db::Conn least_conn(CopiedBook& b, bool own_triggers) {
  db::Conn c = b.conn();
  c.exec("PRAGMA cache_size = -65536; PRAGMA wal_autocheckpoint = 0");
  std::vector<std::string> drops;
  {
    db::Stmt st = c.query(
        "SELECT name FROM sqlite_schema WHERE type = 'trigger' AND (name LIKE 'review\\_%' ESCAPE '\\' OR "
        "name LIKE 'check\\_%' ESCAPE '\\' OR name LIKE 'kept\\_%' ESCAPE '\\')");
    while (st.step()) drops.push_back("DROP TRIGGER \"" + st.str(0) + "\"");
  }
  if (!own_triggers)
    for (const std::string& sql : drops) c.exec(sql);
  return c;
}

// The least the booking rule asks of that first filing, for comparison: on
// the same copy, without the review pass or the books check, and with or
// without this program's own triggers, each of the payee's waiting rows
// gets a fresh entry against the new category, the row points at it and the
// old entry goes, in one transaction. Counters: k rows, commit_ms of the
// whole.
void BM_RealBookLeastWrites(benchmark::State& state) {
  CopiedBook& b = real_book(state.range(0));
  double commit_ms = 0;
  size_t k = 0;
  for (auto _ : state) {
    b.fresh();
    b.start_window();
    db::Conn c = least_conn(b, state.range(1) != 0);
    const int64_t cat = c.one_i64("SELECT id FROM accounts WHERE name = 'Cat G'").value_or(0);
    std::vector<std::pair<int64_t, int64_t>> rows;
    {
      db::Stmt st = c.query(
          "SELECT id, entry_id FROM bank_txns WHERE payee = 'Shop G Store' AND status = 'review' AND entry_id IS NOT "
          "NULL ORDER BY date, id");
      while (st.step()) rows.emplace_back(st.i64(0), st.i64(1));
    }
    k = rows.size();
    const auto start = std::chrono::steady_clock::now();
    c.exec("BEGIN IMMEDIATE");
    db::Stmt entry = c.prepare("INSERT INTO journal_entries(date, memo, source) SELECT date, memo, source FROM "
                               "journal_entries WHERE id = ?1");
    db::Stmt lines = c.prepare(
        "INSERT INTO journal_lines(entry_id, account_id, amount, memo) SELECT ?2, CASE WHEN account_id = "
        "(SELECT account_id FROM bank_txns WHERE id = ?3) THEN account_id ELSE ?4 END, amount, memo FROM "
        "journal_lines WHERE entry_id = ?1 ORDER BY id");
    db::Stmt row = c.prepare("UPDATE bank_txns SET category_id = ?2, entry_id = ?3 WHERE id = ?1");
    db::Stmt gone = c.prepare("DELETE FROM journal_entries WHERE id = ?1");
    for (const auto& [id, old] : rows) {
      entry.reset();
      entry.bind_all(old);
      entry.run();
      const int64_t fresh = c.last_insert_rowid();
      lines.reset();
      lines.bind_all(old, fresh, id, cat);
      lines.run();
      row.reset();
      row.bind_all(id, cat, fresh);
      row.run();
      gone.reset();
      gone.bind_all(old);
      gone.run();
    }
    const auto commit = std::chrono::steady_clock::now();
    c.exec("COMMIT");
    const auto end = std::chrono::steady_clock::now();
    commit_ms = std::chrono::duration<double, std::milli>(end - commit).count();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["k"] = static_cast<double>(k);
  state.counters["commit_ms"] = commit_ms;
}
BENCHMARK(BM_RealBookLeastWrites)
    ->ArgNames({"rows", "own_triggers"})
    ->ArgsProduct({{100'000}, {0, 1}})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
[[maybe_unused]] const bool kBigLeastWrites = [] {
  if (std::getenv("TLW_BENCH_BIG"))
    benchmark::RegisterBenchmark("BM_RealBookLeastWrites", BM_RealBookLeastWrites)
        ->ArgNames({"rows", "own_triggers"})
        ->ArgsProduct({{500'000}, {0, 1}})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  return true;
}();

// The first filing of a waiting payee as the program's first command.
void BM_RealFirstAfterStart(benchmark::State& state) {
  CopiedBook& b = real_book(state.range(0));
  on_copy(state, b, [](CopiedBook&) {}, [](CopiedBook& c) { return filing_real(c, 6); });
}
BENCHMARK(BM_RealFirstAfterStart)->Arg(100'000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reads after the first filing of a waiting payee: 0 the dashboard, 1 the
// queue's first page, 2 a year's profit and loss; with `saved` the window
// was closed before (the report sums stored with the books), without it
// the books were left otherwise (a crash, another program). Only the read
// is timed.
void BM_RealReadAfterFile(benchmark::State& state) {
  CopiedBook& b = real_book(state.range(0));
  const json reads[] = {json::object(), {{"status", "review"}, {"limit", 100}},
                        {{"from", "2025-01-01"}, {"to", "2025-12-31"}}};
  const char* cmds[] = {"dashboard", "txns.list", "reports.pnl"};
  const int64_t which = state.range(1);
  for (auto _ : state) {
    b.fresh();
    if (state.range(2) != 0) b.close_and_start();
    b.start_window();
    file_real(b, 6);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(b.run(cmds[which], reads[which]));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_RealReadAfterFile)
    ->ArgNames({"rows", "read", "saved"})
    ->ArgsProduct({{100'000}, {0, 1, 2}, {1, 0}})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One payee with a running number ("UBER TRIP <n> HELP.UBER.COM"), `rows`
// rows over a year as a CSV statement.
std::string one_payee_statement(int64_t rows) {
  std::mt19937_64 gen(static_cast<uint64_t>(rows));
  std::string text = "Date,Description,Amount\n";
  for (int64_t k = 0; k < rows; ++k) {
    char line[120];
    const int64_t cents = 500 + static_cast<int64_t>(gen() % 5'000);
    std::snprintf(line, sizeof line, "%02d/%02d/2025,UBER TRIP %lld HELP.UBER.COM,-%lld.%02lld\n",
                  1 + static_cast<int>(gen() % 12), 1 + static_cast<int>(gen() % 28),
                  static_cast<long long>(100'000 + k), static_cast<long long>(cents / 100),
                  static_cast<long long>(cents % 100));
    text += line;
  }
  return text;
}

CopiedBook& one_payee_book(int64_t rows) {
  static std::map<int64_t, std::unique_ptr<CopiedBook>> books;
  auto& b = books[rows];
  if (b) return *b;
  b = std::make_unique<CopiedBook>("uber-" + std::to_string(rows), [rows](CopiedBook& m) {
    const int64_t account = m.run("bank.create", {{"name", "Checking"}, {"kind", "checking"}})["id"];
    m.run("accounts.create", {{"name", "Rides"}, {"type", "expense"}});
    if (rows == 0) {
      // Two rows of the payee filed by hand: its history.
      m.import_rows(account, {import::Row{"2024-12-30", "UBER TRIP 99998 HELP.UBER.COM", -1'234, "u:1"},
                              import::Row{"2024-12-31", "UBER TRIP 99999 HELP.UBER.COM", -2'345, "u:2"}});
      const int64_t cat = m.id_of("SELECT id FROM accounts WHERE name = 'Rides'");
      for (const char* id : {"u:1", "u:2"})
        m.run("txns.categorize",
              {{"ids", {m.id_of(std::string("SELECT id FROM bank_txns WHERE external_id = '") + id + "'")}},
               {"category_id", cat}});
    } else {
      m.run("import.commit", {{"account_id", account}, {"text", one_payee_statement(rows)}});
    }
  });
  return *b;
}

// Importing `rows` rows of a payee with two rows filed: auto-confirm takes
// every one.
void BM_OnePayeeImport(benchmark::State& state) {
  CopiedBook& b = one_payee_book(0);
  const std::string text = one_payee_statement(state.range(0));
  on_copy(state, b, [](CopiedBook& c) { c.start_window(); },
          [&text](CopiedBook& c) -> Click {
            const int64_t account = c.id_of("SELECT id FROM accounts WHERE name = 'Checking'");
            return {"import.commit", {{"account_id", account}, {"text", text}}};
          });
}
BENCHMARK(BM_OnePayeeImport)->Arg(12'000)->Arg(24'000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The least the booking rule asks of that import, for comparison (as
// BM_RealBookLeastWrites, with or without this program's own triggers):
// each row's "bank" entry against the payee's category and the row itself,
// filed and pointing at it, in one transaction; no reading of the
// statement, no suggesting.
void BM_OnePayeeImportLeastWrites(benchmark::State& state) {
  CopiedBook& b = one_payee_book(0);
  const int64_t rows = state.range(0);
  for (auto _ : state) {
    b.fresh();
    b.start_window();
    db::Conn c = least_conn(b, state.range(1) != 0);
    const int64_t account = c.one_i64("SELECT id FROM accounts WHERE name = 'Checking'").value_or(0);
    const int64_t cat = c.one_i64("SELECT id FROM accounts WHERE name = 'Rides'").value_or(0);
    const auto start = std::chrono::steady_clock::now();
    c.exec("BEGIN IMMEDIATE");
    db::Stmt entry = c.prepare("INSERT INTO journal_entries(date, memo, source) VALUES (?1, ?2, 'bank')");
    db::Stmt line = c.prepare("INSERT INTO journal_lines(entry_id, account_id, amount) VALUES (?1, ?2, ?3)");
    db::Stmt row = c.prepare(
        "INSERT INTO bank_txns(account_id, date, description, payee, amount, external_id, source, status, "
        "category_id, suggestion_source, suggestion_reason, entry_id) VALUES (?1, ?2, ?3, 'Uber Trip', ?4, ?5, "
        "'csv', 'confirmed', ?6, 'history', 'Same as 2 earlier Uber Trip transactions', ?7)");
    for (int64_t k = 0; k < rows; ++k) {
      char date[11];
      std::snprintf(date, sizeof date, "2025-%02d-%02d", 1 + static_cast<int>(k % 12), 1 + static_cast<int>(k % 28));
      const std::string text = "UBER TRIP " + std::to_string(10'000 + k) + " HELP.UBER.COM";
      const int64_t cents = -(500 + k % 4'000);
      entry.reset();
      entry.bind_all(std::string_view(date), text);
      entry.run();
      const int64_t id = c.last_insert_rowid();
      for (const auto& [acct, amount] : {std::pair{account, cents}, std::pair{cat, -cents}}) {
        line.reset();
        line.bind_all(id, acct, amount);
        line.run();
      }
      row.reset();
      row.bind_all(account, std::string_view(date), text, cents, "x:" + std::to_string(k), cat, id);
      row.run();
    }
    c.exec("COMMIT");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["k"] = static_cast<double>(rows);
}
BENCHMARK(BM_OnePayeeImportLeastWrites)
    ->ArgNames({"rows", "own_triggers"})
    ->ArgsProduct({{12'000, 24'000}, {0, 1}})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same payee's rows imported first, then filed by hand: the second
// filing lets auto-confirm take the others.
void BM_OnePayeeFileSecond(benchmark::State& state) {
  CopiedBook& b = one_payee_book(state.range(0));
  auto filing = [](CopiedBook& c) -> Click {
    const int64_t id = c.id_of("SELECT id FROM bank_txns WHERE status = 'review' ORDER BY id LIMIT 1");
    const int64_t cat = c.id_of("SELECT id FROM accounts WHERE name = 'Rides'");
    return {"txns.categorize", {{"ids", {id}}, {"category_id", cat}}, id};
  };
  on_copy(
      state, b,
      [&filing](CopiedBook& c) {
        c.start_window();
        const Click first = filing(c);
        benchmark::DoNotOptimize(c.run(first.cmd, first.args));
      },
      filing);
}
BENCHMARK(BM_OnePayeeFileSecond)->Arg(12'000)->Arg(24'000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// A first import of history (100,000 rows of 20,000 payees, all waiting, no
// rule or filing yet), then the first filing.
void BM_HistoryFirstFile(benchmark::State& state) {
  static CopiedBook b("history-100000", [](CopiedBook& m) {
    const int64_t account = m.run("bank.create", {{"name", "Checking"}, {"kind", "checking"}})["id"];
    m.run("accounts.create", {{"name", "Bench expense"}, {"type", "expense"}});
    std::mt19937_64 gen(100'000 * 31 + 20'000);
    for (int start = 0; start < 100'000; start += 10'000) {
      std::vector<import::Row> batch;
      for (int k = start; k < start + 10'000; ++k) {
        char date[11];
        std::snprintf(date, sizeof date, "20%02d-%02d-%02d", 16 + static_cast<int>(gen() % 10),
                      1 + static_cast<int>(gen() % 12), 1 + static_cast<int>(gen() % 28));
        const int64_t cents = -(100 + static_cast<int64_t>(gen() % 500'000));
        batch.push_back(import::Row{date, "SHOP " + letters(static_cast<int64_t>(gen() % 20'000)) + " STORE",
                                    cents, "b:" + std::to_string(k)});
      }
      m.import_rows(account, batch);
    }
  });
  on_copy(state, b, [](CopiedBook& c) { c.start_window(); },
          [](CopiedBook& c) -> Click {
            const int64_t id = c.id_of("SELECT max(id) FROM bank_txns");
            const int64_t cat = c.id_of("SELECT id FROM accounts WHERE name = 'Bench expense'");
            return {"txns.categorize", {{"ids", {id}}, {"category_id", cat}}, id};
          });
}
BENCHMARK(BM_HistoryFirstFile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Books made by an older build: the real book without the review log's
// tables and triggers, as a build before them left it.
void make_older(CopiedBook& b) {
  db::Conn c = b.conn();
  std::vector<std::string> drops;
  {
    db::Stmt st = c.query(
        "SELECT type, name FROM sqlite_schema WHERE name LIKE 'review\\_%' ESCAPE '\\' AND type IN ('trigger', "
        "'table') ORDER BY type = 'table'");
    while (st.step()) drops.push_back("DROP " + st.str(0) + " \"" + st.str(1) + "\"");
  }
  for (const std::string& sql : drops) c.exec(sql);
}

// Whether the review log is made and nothing is left waiting to be filed
// again, read on a connection of its own.
bool review_caught_up(CopiedBook& b) {
  db::Conn c = b.conn();
  return c.one_i64("SELECT 1 FROM sqlite_schema WHERE type = 'trigger' AND name = 'review_sp_u'") &&
         c.one_i64("SELECT count(*) FROM review_stale") == 0 && c.one_i64("SELECT count(*) FROM review_log") == 0;
}

// Older books opened (the dashboard), then `delay_ms` later, as a person
// clicks once the window is up, click 0: the first filing of a waiting payee
// (BM_RealBook step 0 on books made today), or 1: a confirm of no rows, which
// only refreshes the queue (on books made today it files nothing). Counters:
// caught_up_ms, when the review log was made and nothing was left to file
// (nothing: the click itself made it), and read_max_ms, the slowest of the
// queue's first page read every 20 ms from opening until the click, as
// clicks made while the work at opening runs.
void BM_OlderBookFirstFile(benchmark::State& state) {
  CopiedBook& b = real_book(state.range(0));
  const auto delay = std::chrono::milliseconds(state.range(1));
  double caught_up_ms = -1, read_max_ms = 0;
  on_copy(
      state, b,
      [&](CopiedBook& c) {
        make_older(c);
        const auto opened = std::chrono::steady_clock::now();
        c.run("dashboard", json::object());
        caught_up_ms = -1;
        read_max_ms = 0;
        for (;;) {
          const auto now = std::chrono::steady_clock::now();
          if (now - opened >= delay) break;
          if (caught_up_ms < 0 && review_caught_up(c))
            caught_up_ms = std::chrono::duration<double, std::milli>(now - opened).count();
          const auto start = std::chrono::steady_clock::now();
          c.run("txns.list", {{"status", "review"}, {"limit", 100}});
          read_max_ms = std::max(
              read_max_ms,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      },
      [&state](CopiedBook& c) -> Click {
        if (state.range(2) == 0) return filing_real(c, 6);
        return {"txns.confirm", {{"ids", json::array()}}, 0};
      });
  state.counters["caught_up_ms"] = caught_up_ms;
  state.counters["read_max_ms"] = read_max_ms;
}
BENCHMARK(BM_OlderBookFirstFile)
    ->ArgNames({"rows", "delay_ms", "click"})
    ->ArgsProduct({{100'000}, {0, 300, 3000}, {0, 1}})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
