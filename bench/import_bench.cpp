// Importing a 10,000-row CSV statement into a company that already holds
// 100,000 bank rows (preview and commit through the command layer, books
// check included), re-importing it, the same for OFX statements, and
// listing 1,000 rows. Each import meets a new copy of the same 100,000-row
// book: rows an earlier run imported would make the next one dearer. TLW_BENCH_KEEP_DIR keeps the
// 100,000-row book in that folder for later runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "api/api.hpp"
#include "bigbook.hpp"
#include "books/check.hpp"
#include "books/store.hpp"

namespace fs = std::filesystem;
using api::json;

namespace {

class BigStore {
 public:
  BigStore() {
    setenv("TLW_KEY_HEX", bigbook::kKeyHex, 1);
    if (const char* keep = std::getenv("TLW_BENCH_KEEP_DIR")) {
      // The book made by an earlier run is used again (copies of it are
      // still made and deleted), so that a run is mostly its imports.
      keep_ = true;
      root_ = fs::path(keep) / "import-100000";
      fs::create_directories(root_);
    } else {
      std::string tmpl = (fs::temp_directory_path() / "tlw-import-bench-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) std::abort();
      root_ = tmpl;
    }
    store_ = store::Store::open(root_ / "data");
    for (const store::CompanyMeta& m : store_->companies())
      if (m.name == "Big Books") book_ = m;
    if (book_.id.empty()) {
      book_ = {store::random_uuid(), "Big Books", "general", "2016-01-01"};
      db::Conn c = store_->conn(book_.id, true);
      bigbook::make(c, 100'000);
      // As the program leaves a book: its last commit checked, and the books
      // stamped clean for the next start.
      c.exec("BEGIN IMMEDIATE");
      c.run("UPDATE accounts SET name = name WHERE id = (SELECT min(id) FROM accounts)");
      check::checked_commit(c);
    }
    {
      db::Conn c = store_->conn(book_.id);
      account_ =
          c.i64_or(0, "SELECT id FROM accounts WHERE is_bank = 1 AND type = 'asset' ORDER BY code LIMIT 1");
    }
    fresh();
  }

  // The commands go to a new copy of the book, on a new connection as after
  // a start; the previous copy is deleted.
  void fresh() {
    if (!company_.id.empty()) store_->delete_company_file(company_.id);
    company_ = {store::random_uuid(), "Copy", "general", "2016-01-01"};
    fs::copy_file(store_->db_path(book_.id), store_->db_path(company_.id));
    store_->save_companies({book_, company_});
  }
  ~BigStore() {
    std::error_code ec;
    if (keep_) {
      store_->delete_company_file(company_.id);
      store_->save_companies({book_});
      return;
    }
    fs::remove_all(root_, ec);
  }

  json run(std::string_view cmd, json args) {
    args["company"] = company_.id;
    api::Answer a = api::dispatch(*store_, cmd, args);
    if (!a.ok) {
      std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(cmd.size()), cmd.data(), a.error.c_str());
      std::abort();
    }
    return a.value;
  }
  // One statement on the copy's books, outside the commands.
  void exec(const std::string& sql) { store_->conn(company_.id).exec(sql); }
  int64_t account() const { return account_; }
  // Waits for the books check's background audit that the first command
  // began: in the window a statement is picked seconds after the dashboard.
  void settle() { check::knows_books(store_->books_conn(company_.id)); }

 private:
  fs::path root_;
  bool keep_ = false;
  std::shared_ptr<store::Store> store_;
  store::CompanyMeta book_;     // only ever copied once made
  store::CompanyMeta company_;  // the copy the commands go to
  int64_t account_ = 0;
};

BigStore& big() {
  static BigStore b;
  return b;
}

constexpr std::array<const char*, 16> kMerchants = {"SQ *BLUE BOTTLE COFFEE #",
                                                    "POS DEBIT SHELL OIL ",
                                                    "AMAZON MKTPLACE PMTS ",
                                                    "ADOBE *CREATIVE CLD ",
                                                    "HOME DEPOT #",
                                                    "UBER TRIP HELP.UBER.COM ",
                                                    "COMCAST CABLE ",
                                                    "STAPLES STORE ",
                                                    "FEDEX ",
                                                    "GUSTO PAYROLL ",
                                                    "CHEVRON ",
                                                    "TST* LOCAL BISTRO ",
                                                    "DELTA AIR ",
                                                    "VERIZON WIRELESS ",
                                                    "OFFICE DEPOT #",
                                                    "ACH DEPOSIT CLIENT "};

// One statement line of 2025.
struct Line {
  int month = 1;
  int day = 1;
  const char* merchant = "";
  bool deposit = false;
  long long cents = 0;            // the amount's magnitude
  unsigned long long number = 0;  // after the merchant
};

Line random_line(std::mt19937_64& gen, int64_t deposit_percent) {
  Line l;
  l.month = 1 + static_cast<int>(gen() % 12);
  l.day = 1 + static_cast<int>(gen() % 28);
  l.merchant = kMerchants[gen() % kMerchants.size()];
  l.deposit = static_cast<int64_t>(gen() % 100) < deposit_percent;
  l.cents = 100 + static_cast<long long>(gen() % 50'000);
  l.number = gen() % 100'000;
  return l;
}

// A 10,000-row statement over 2025 with `deposit_percent` of money in;
// `seed` makes a different file.
std::string statement(uint64_t seed, int64_t deposit_percent) {
  std::mt19937_64 gen(seed);
  std::string text = "Account Number:,XXXX4417\nDate,Description,Amount\n";
  for (int k = 0; k < 10'000; ++k) {
    const Line l = random_line(gen, deposit_percent);
    char line[160];
    std::snprintf(line, sizeof line, "%02d/%02d/2025,%s%llu,%s%lld.%02lld\n", l.month, l.day, l.merchant,
                  l.number, l.deposit ? "" : "-", l.cents / 100, l.cents % 100);
    text += line;
  }
  return text;
}

// The same as an OFX statement of money out. Each transaction has a FITID
// of its own, or, as some banks give them, all of a day's transactions
// share one.
std::string ofx_statement(uint64_t seed, bool one_fitid_a_day) {
  std::mt19937_64 gen(seed);
  std::string text = "OFXHEADER:100\n<OFX><BANKMSGSRSV1><STMTTRNRS><STMTRS><BANKTRANLIST>\n";
  for (int k = 0; k < 10'000; ++k) {
    const Line l = random_line(gen, 0);
    const std::string own = one_fitid_a_day ? "" : "-" + std::to_string(seed) + "-" + std::to_string(k);
    char line[240];
    std::snprintf(line, sizeof line,
                  "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>2025%02d%02d120000<TRNAMT>-%lld.%02lld<FITID>D%02d%02d%s"
                  "<NAME>%s%llu</STMTTRN>\n",
                  l.month, l.day, l.cents / 100, l.cents % 100, l.month, l.day, own.c_str(), l.merchant,
                  l.number);
    text += line;
  }
  return text + "</BANKTRANLIST></STMTRS></STMTTRNRS></BANKMSGSRSV1></OFX>\n";
}

uint64_t next_seed() {
  static uint64_t seed = 1;
  return seed++;
}

// A new 10,000-row file: preview, then commit (all rows new). The argument
// is the share of deposits in percent: each deposit is also matched against
// the open invoices.
void import_each(benchmark::State& state, bool dashboard_first) {
  BigStore& b = big();
  for (auto _ : state) {
    state.PauseTiming();
    b.fresh();
    if (dashboard_first) {
      b.run("dashboard", json::object());
      b.run("dashboard", json::object());
      b.settle();
    }
    std::string text = statement(next_seed(), state.range(0));
    state.ResumeTiming();
    b.run("import.preview", {{"text", text}});
    json r = b.run("import.commit", {{"text", text}, {"account_id", b.account()}});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}

void BM_ImportCsv10k(benchmark::State& state) { import_each(state, false); }
BENCHMARK(BM_ImportCsv10k)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same after the dashboard has been read twice, as the window does: the
// second read keeps the report sums, whose triggers then follow every row
// the import writes, and the first began the books check's background audit.
void BM_ImportCsv10kAfterDashboard(benchmark::State& state) { import_each(state, true); }
BENCHMARK(BM_ImportCsv10kAfterDashboard)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same file again: every row is a duplicate.
void BM_ReimportCsv10k(benchmark::State& state) {
  BigStore& b = big();
  for (auto _ : state) {
    state.PauseTiming();
    b.fresh();
    std::string text = statement(next_seed(), 0);
    b.run("import.commit", {{"text", text}, {"account_id", b.account()}});
    state.ResumeTiming();
    b.run("import.preview", {{"text", text}});
    json r = b.run("import.commit", {{"text", text}, {"account_id", b.account()}});
    if (r["imported"] != 0) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_ReimportCsv10k)->Unit(benchmark::kMillisecond)->Iterations(1);

// A new 10,000-row OFX file, then the same file again (every row a
// duplicate). The argument is 1 when a day's transactions share one FITID.
void BM_ImportOfx10k(benchmark::State& state) {
  BigStore& b = big();
  for (auto _ : state) {
    state.PauseTiming();
    b.fresh();
    std::string text = ofx_statement(next_seed(), state.range(0) == 1);
    state.ResumeTiming();
    json r = b.run("import.commit", {{"text", text}, {"account_id", b.account()}});
    if (r["imported"] != 10'000) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_ImportOfx10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// `held_as` changes the ids the first import stored, if given.
void reimport_ofx(benchmark::State& state, bool one_fitid_a_day, const char* held_as) {
  BigStore& b = big();
  for (auto _ : state) {
    state.PauseTiming();
    b.fresh();
    std::string text = ofx_statement(next_seed(), one_fitid_a_day);
    b.run("import.commit", {{"text", text}, {"account_id", b.account()}});
    if (held_as) b.exec(held_as);
    state.ResumeTiming();
    json r = b.run("import.commit", {{"text", text}, {"account_id", b.account()}});
    if (r["imported"] != 0) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}

void BM_ReimportOfx10k(benchmark::State& state) { reimport_ofx(state, state.range(0) == 1, nullptr); }
BENCHMARK(BM_ReimportOfx10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// A file of one FITID a day again, into books where an earlier build stored
// its rows under the FITID and "#" and a number: each row is looked for by
// its date, amount and text.
void BM_ReimportOfx10kHeldByEarlierBuild(benchmark::State& state) {
  reimport_ofx(state, true,
               "UPDATE bank_txns SET external_id = substr(external_id, 1, instr(external_id, '#')) || id "
               "WHERE external_id LIKE 'ofx:%#%'");
}
BENCHMARK(BM_ReimportOfx10kHeldByEarlierBuild)->Unit(benchmark::kMillisecond)->Iterations(1);

// The page's list: every row not excluded, newest 1,000.
void BM_TxnsList1000(benchmark::State& state) {
  BigStore& b = big();
  for (auto _ : state) benchmark::DoNotOptimize(b.run("txns.list", {{"status", "all"}, {"limit", 1000}}));
}
BENCHMARK(BM_TxnsList1000)->Unit(benchmark::kMillisecond);

void BM_TxnsListSearch1000(benchmark::State& state) {
  BigStore& b = big();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.run("txns.list", {{"status", "all"}, {"limit", 1000}, {"search", "coffee"}}));
  }
}
BENCHMARK(BM_TxnsListSearch1000)->Unit(benchmark::kMillisecond);

void BM_TxnsListReview1000(benchmark::State& state) {
  BigStore& b = big();
  for (auto _ : state) benchmark::DoNotOptimize(b.run("txns.list", {{"status", "review"}, {"limit", 1000}}));
}
BENCHMARK(BM_TxnsListReview1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
