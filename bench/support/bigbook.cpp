/*
 * Builds a large, repeatable set of test books for benchmarks and keeps them in a temporary keyed
 * database. setup_chart installs the chart of accounts, five bank accounts with opening balances,
 * and extra income and expense accounts. Generator then fills a fixed number of bank-transaction
 * slots over ten years from a fixed-seed Rng: expenses, income, account-to-account transfers and
 * invoice payments. It hands each row to Writer, which inserts the row together with its balanced
 * journal entry using statements prepared once. make runs the whole fill inside one transaction
 * with an enlarged page cache. TempBooks owns the folder, the file and the connection.
 */
#include "bigbook.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "books/coa.hpp"
#include "books/ledger.hpp"
#include "books/schema.hpp"
#include "base/util.hpp"

namespace bigbook {

namespace {

namespace chr = std::chrono;

// Fixed seed, so the same slot count always yields the same books.
constexpr uint64_t kSeed = 0x5eed'b16b'00c0'ffeeULL;

class Rng {
 public:
  // Reduces one 64-bit draw modulo n, giving a value in [0, n).
  int64_t below(int64_t n) { return static_cast<int64_t>(gen_() % static_cast<uint64_t>(n)); }
  // Inclusive on both ends. For example, between(1, 3) draws below(3) and returns 1, 2 or 3.
  int64_t between(int64_t lo, int64_t hi) { return lo + below(hi - lo + 1); }
  template <class T, size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[static_cast<size_t>(below(N))];
  }

 private:
  std::mt19937_64 gen_{kSeed};
};

constexpr std::array<const char*, 5> kExtraIncome = {"Consulting income", "Service income", "Product sales",
                                                     "Subscription income", "Interest income"};
constexpr std::array<const char*, 18> kExtraExpense = {"Software subscriptions",
                                                       "Cloud hosting",
                                                       "Contractors",
                                                       "Professional dues",
                                                       "Postage",
                                                       "Printing",
                                                       "Parking",
                                                       "Tolls",
                                                       "Equipment rental",
                                                       "Internet",
                                                       "Cleaning",
                                                       "Alarm service",
                                                       "Bank interest",
                                                       "Client gifts",
                                                       "Conferences",
                                                       "Books & publications",
                                                       "Mobile phones",
                                                       "Web services"};
constexpr std::array<const char*, 16> kWords1 = {"Harbor", "Summit",   "Maple",  "Granite", "Blue", "Cedar",
                                                 "North",  "Copper",   "Willow", "Atlas",   "Pine", "River",
                                                 "Golden", "Lakeside", "Iron",   "Sunset"};
constexpr std::array<const char*, 12> kWords2 = {"Cafe",       "Supply",   "Works",  "Labs",
                                                 "Market",     "Partners", "Studio", "Motors",
                                                 "Outfitters", "Systems",  "Foods",  "Print"};
constexpr std::array<const char*, 5> kPrefixes = {"POS PURCHASE ", "ACH DEBIT ", "CARD ", "ONLINE PMT ", ""};

// Account ids that the generator draws from. The vector order of banks is relied on by index
// elsewhere: 0 and 1 are checking, 2 is savings, 3 and 4 are cards.
struct Book {
  std::vector<int64_t> banks;  // checking 1, checking 2, savings, card 1, card 2
  std::vector<std::string> bank_names;
  std::vector<int64_t> income;
  std::vector<int64_t> expense;
  // Ids of the receivables account and of the uncategorized income and expense accounts, which
  // serve as the counter account for rows with no usable category.
  int64_t ar = 0, uncat_in = 0, uncat_out = 0;
};

// One bank transaction before insertion. The defaults give a confirmed row with no suggestion,
// category or invoice.
struct Row {
  int64_t account = 0;
  std::string date;
  std::string description;
  std::string payee;
  int64_t amount = 0;
  const char* status = "confirmed";
  std::optional<int64_t> category;
  const char* suggestion_source = "";
  std::string reason;
  std::optional<int64_t> invoice;
};

std::string upper(std::string s) {
  // Each char goes through unsigned char first, because passing a negative char to toupper is
  // undefined.
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string day_text(chr::sys_days d) { return util::ymd(util::Date{d}); }

// Collects the first column of every result row, in query order.
std::vector<int64_t> ids(db::Conn& c, const char* sql) {
  std::vector<int64_t> out;
  db::Stmt st = c.prepare(sql);
  while (st.step()) out.push_back(st.i64(0));
  return out;
}

// Accounts, categories and opening balances.
Book setup_chart(db::Conn& c) {
  Book b;
  // The "general" chart must exist first, because the uncat and ar lookups at the end of this
  // function search accounts it is expected to supply.
  coa::install(c, "general");
  struct Bank {
    const char* code;
    const char* name;
    const char* type;
    const char* subtype;
    const char* last4;
    int64_t opening;
  };
  const std::array<Bank, 5> banks = {{
      {"1000", "Business Checking", "asset", "checking", "4821", 2'500'000},
      {"1001", "Payroll Checking", "asset", "checking", "0937", 500'000},
      {"1002", "Reserve Savings", "asset", "savings", "7710", 10'000'000},
      {"2000", "Visa Business", "liability", "credit_card", "3301", -120'000},
      {"2001", "Amex Gold", "liability", "credit_card", "1005", -45'000},
  }};
  for (const Bank& k : banks) {
    c.run(
        "INSERT INTO accounts(code, name, type, subtype, is_bank, institution, last4) "
        "VALUES (?1, ?2, ?3, ?4, 1, 'First Harbor Bank', ?5)",
        k.code, k.name, k.type, k.subtype, k.last4);
    // The rowid is read straight after each insert, so b.banks keeps the same order as the table
    // above.
    b.banks.push_back(c.last_insert_rowid());
    b.bank_names.push_back(k.name);
    ledger::set_opening_balance(c, b.banks.back(), k.opening, "2015-12-31");
  }
  int code = 4100;
  for (const char* name : kExtraIncome) {
    // code is pre-incremented, so the income codes run 4110, 4120 and so on up to 4150. The
    // expense loop below likewise runs from 7010 to 7180.
    c.run("INSERT INTO accounts(code, name, type) VALUES (?1, ?2, 'income')", std::to_string(code += 10),
          name);
  }
  code = 7000;
  for (const char* name : kExtraExpense) {
    c.run("INSERT INTO accounts(code, name, type) VALUES (?1, ?2, 'expense')", std::to_string(code += 10),
          name);
  }
  // Ordered by code so that index positions, and therefore payee-to-category choices, are stable
  // between runs.
  b.income = ids(
      c,
      "SELECT id FROM accounts WHERE type = 'income' AND subtype != 'uncat' AND archived = 0 ORDER BY code");
  b.expense = ids(
      c,
      "SELECT id FROM accounts WHERE type = 'expense' AND subtype != 'uncat' AND archived = 0 ORDER BY code");
  b.ar = coa::find_subtype(c, "asset", "ar");
  b.uncat_in = coa::find_subtype(c, "income", "uncat");
  b.uncat_out = coa::find_subtype(c, "expense", "uncat");
  return b;
}

// Writes rows and their entries with statements prepared once.
class Writer {
 public:
  Writer(db::Conn& c, const Book& b)
      : c_(c),
        b_(b),
        txn_(c.prepare(
            "INSERT INTO bank_txns(account_id, date, description, payee, amount, external_id, source, "
            "status, "
            "category_id, suggestion_source, suggestion_reason, invoice_id, entry_id, transfer_pair_id) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'file', ?7, ?8, ?9, ?10, ?11, ?12, ?13)")),
        entry_(c.prepare("INSERT INTO journal_entries(date, memo, source) VALUES (?1, ?2, ?3)")),
        line_(c.prepare(
            "INSERT INTO journal_lines(entry_id, account_id, amount, memo) VALUES (?1, ?2, ?3, ?4)")),
        pair_(c.prepare("UPDATE bank_txns SET transfer_pair_id = ?2 WHERE id = ?1")) {}

  Stats stats;

  // A row booked as ledger::repost books a row that is not a transfer.
  int64_t bank_row(const Row& r) {
    std::optional<int64_t> entry;
    if (std::string_view(r.status) != "excluded") {
      entry = post(r.date, r.description, "bank", {{r.account, r.amount, ""}, {counter(r), -r.amount, ""}});
    }
    return insert(r, entry, std::nullopt);
  }

  // Both sides as ledger::pair_transfer(out, in) leaves them.
  void transfer(Row out, Row in) {
    // Each side's category is the other bank account.
    out.category = in.account;
    in.category = out.account;
    out.suggestion_source = in.suggestion_source = "transfer";
    // The entry takes the earlier of the two dates, chosen by comparing the date strings as text.
    const std::string& date = in.date < out.date ? in.date : out.date;
    const int64_t e =
        post(date, "Transfer: " + out.description, "transfer",
             {{out.account, out.amount, out.description}, {in.account, in.amount, in.description}});
    // The outgoing row is inserted unpaired first. The incoming row can then point at it, and the
    // update below points the outgoing row back at the incoming one once that id exists.
    const int64_t a = insert(out, e, std::nullopt);
    const int64_t b = insert(in, e, a);
    pair_.reset();
    pair_.bind_all(a, b);
    pair_.run();
    ++stats.transfers;
  }

 private:
  bool is_bank(int64_t account) const {
    for (int64_t id : b_.banks) {
      if (id == account) return true;
    }
    return false;
  }

  // Chooses the account that balances a row. A row without a category falls back to uncategorized,
  // by the sign of its amount. A review row whose suggested category is a bank account, the "Looks
  // like a transfer" case, also falls back, so an unconfirmed transfer guess never moves money
  // between banks.
  int64_t counter(const Row& r) const {
    const int64_t uncat = r.amount < 0 ? b_.uncat_out : b_.uncat_in;
    if (!r.category) return uncat;
    if (std::string_view(r.status) == "review" && is_bank(*r.category)) return uncat;
    return *r.category;
  }

  // Writes the header, reads its rowid, then writes one line per entry in the given order. Each
  // statement is reset before rebinding, because the statements are reused.
  int64_t post(const std::string& date, const std::string& memo, const char* source,
               const std::vector<ledger::Line>& lines) {
    entry_.reset();
    entry_.bind_all(date, memo, source);
    entry_.run();
    const int64_t e = c_.last_insert_rowid();
    for (const ledger::Line& l : lines) {
      line_.reset();
      line_.bind_all(e, l.account_id, l.amount, l.memo);
      line_.run();
    }
    ++stats.entries;
    return e;
  }

  int64_t insert(const Row& r, std::optional<int64_t> entry, std::optional<int64_t> pair) {
    txn_.reset();
    // The external id comes from the pre-incremented bank_txns counter, so ids run bb-1, bb-2 and
    // so on, and the final count equals the number of rows inserted.
    txn_.bind_all(r.account, r.date, r.description, r.payee, r.amount,
                  "bb-" + std::to_string(++stats.bank_txns), r.status, r.category, r.suggestion_source,
                  r.reason, r.invoice, entry, pair);
    txn_.run();
    return c_.last_insert_rowid();
  }

  db::Conn& c_;
  const Book& b_;
  db::Stmt txn_, entry_, line_, pair_;
};

// Draws the rows of one generation run.
class Generator {
 public:
  Generator(db::Conn& c, const Book& b, int n) : c_(c), b_(b), w_(c, b), n_(n) {}

  // A slot can consume two positions for a transfer, so the loop runs until next_ reaches n_
  // rather than for exactly n_ calls.
  Stats run() {
    while (next_ < n_) slot();
    // Stored so that later invoices continue numbering after the generated ones.
    schema::set_setting(c_, "invoice_next_number", std::to_string(next_invoice_));
    Stats s = w_.stats;
    // Replaced with a table count, because invoice entries are posted through ledger::post_entry
    // and never reach the Writer's counter.
    s.entries = c_.i64_or(0, "SELECT count(*) FROM journal_entries");
    // Counts every invoice, including the unpaid ones.
    s.invoices = next_invoice_ - 1001;
    return s;
  }

 private:
  static constexpr int64_t kDays = 3653;  // kFirstDay .. kLastDay

  // Spreads the slots evenly over kDays from the first day. For example, with n_ = 1000, slot 500
  // lands 500 * 3653 / 1000 = 1826 days in.
  chr::sys_days day_of(int64_t slot) const {
    return chr::sys_days{chr::year{2016} / 1 / 1} + chr::days{slot * kDays / n_};
  }

  // Maps i in [0, 192) to a two-word name. For example, i = 25 gives kWords1[2] and kWords2[1],
  // which is "Maple Supply".
  std::string payee_name(int64_t i) const {
    return std::string(kWords1[static_cast<size_t>(i / 12 % 16)]) + " " +
           kWords2[static_cast<size_t>(i % 12)];
  }

  void slot() {
    // Roll ranges: below 8 is a transfer, but only if a second slot remains, otherwise it falls to
    // the next case. Below 12 is an invoice deposit. Below 86 is an expense and the rest are
    // income. Among plain rows, 12 and 13 are excluded, 14 to 19 are uncategorized review, 20 to
    // 23 are a history suggestion, 24 is a transfer suggestion, and everything else is confirmed.
    const int64_t roll = rng_.below(100);
    const chr::sys_days day = day_of(next_);
    if (roll < 8 && next_ + 1 < n_) return transfer(day);
    if (roll < 12) return invoice_deposit(day);
    Row r = roll < 86 ? expense(day) : income(day);
    if (roll < 14) {
      r.status = "excluded";
    } else if (roll < 20) {
      r.status = "review";
      r.category.reset();
    } else if (roll < 24) {
      r.status = "review";
      r.suggestion_source = "history";
      r.reason = "You filed " + r.payee + " here before";
    } else if (roll < 25) {
      r.status = "review";
      // Suggests savings, or checking 0 when the row is already on savings. counter then books the
      // row to uncategorized.
      r.category = b_.banks[r.account == b_.banks[2] ? 0 : 2];
      r.suggestion_source = "transfer";
      r.reason = "Looks like a transfer";
    } else {
      r.suggestion_source = rng_.below(2) == 0 ? "rule" : "you";
    }
    w_.bank_row(r);
    ++next_;
  }

  Row expense(chr::sys_days day) {
    // The payee index also picks the category, so a given payee always lands in the same expense
    // account.
    const int64_t p = rng_.below(16 * 12);
    Row r;
    r.account = b_.banks[static_cast<size_t>(spending_account())];
    r.date = day_text(day);
    r.payee = lower(payee_name(p));
    r.description =
        rng_.pick(kPrefixes) + upper(payee_name(p)) + " #" + std::to_string(rng_.between(1000, 9999));
    // One expense in ten is drawn from the large range.
    r.amount = -(rng_.below(10) == 0 ? rng_.between(50'000, 900'000) : rng_.between(300, 25'000));
    r.category = b_.expense[static_cast<size_t>(p % static_cast<int64_t>(b_.expense.size()))];
    return r;
  }

  Row income(chr::sys_days day) {
    const int64_t p = rng_.below(16 * 12);
    Row r;
    // Deposits land only in the two checking accounts.
    r.account = b_.banks[static_cast<size_t>(rng_.below(2))];
    r.date = day_text(day);
    r.payee = lower(payee_name(p));
    r.description = "DEPOSIT " + upper(payee_name(p));
    r.amount = rng_.between(5'000, 400'000);
    r.category = b_.income[static_cast<size_t>(p % static_cast<int64_t>(b_.income.size()))];
    return r;
  }

  // Cards carry most purchases.
  int64_t spending_account() {
    // Weights by bank index: checking 0 has 3, checking 1 has 2, card 3 has 3 and card 4 has 2.
    // Savings is never used.
    static constexpr std::array<int64_t, 10> kSpend = {0, 0, 0, 1, 1, 3, 3, 3, 4, 4};
    return rng_.pick(kSpend);
  }

  void transfer(chr::sys_days day) {
    static constexpr std::array<std::pair<int, int>, 6> kRoutes = {
        {{0, 2}, {2, 0}, {0, 1}, {1, 0}, {0, 3}, {1, 4}}};
    const auto [from, to] = rng_.pick(kRoutes);
    const int64_t amount = rng_.between(10'000, 1'500'000);
    Row out, in;
    out.account = b_.banks[static_cast<size_t>(from)];
    in.account = b_.banks[static_cast<size_t>(to)];
    out.date = day_text(day);
    // The receiving side posts 0 to 2 days after the sending side.
    in.date = day_text(day + chr::days{rng_.below(3)});
    out.description = "ONLINE TRANSFER TO " + upper(b_.bank_names[static_cast<size_t>(to)]);
    // Routes into indices 3 and 4 are card payments, so they get the card-style description.
    in.description =
        to >= 3 ? "PAYMENT THANK YOU" : "TRANSFER FROM " + upper(b_.bank_names[static_cast<size_t>(from)]);
    out.amount = -amount;
    in.amount = amount;
    w_.transfer(out, in);
    next_ += 2;
  }

  int64_t customer() {
    // Draws from 60 fixed names. If the insert is skipped on conflict, the case-insensitive lookup
    // still returns the existing customer's id.
    const int64_t i = rng_.below(60);
    const std::string name = payee_name(i * 7 + 3);
    c_.run("INSERT INTO customers(name) VALUES (?1) ON CONFLICT DO NOTHING", name);
    return *c_.one_i64("SELECT id FROM customers WHERE lower(name) = lower(?1)", name);
  }

  // An open invoice with its "invoice" entry, as invoices::post books it.
  std::pair<int64_t, int64_t> invoice(chr::sys_days issue) {
    const int64_t cust = customer();
    const int64_t number = next_invoice_++;
    const std::string issue_text = day_text(issue);
    c_.run("INSERT INTO invoices(number, customer_id, issue_date, due_date) VALUES (?1, ?2, ?3, ?4)", number,
           cust, issue_text, day_text(issue + chr::days{30}));
    const int64_t id = c_.last_insert_rowid();
    const int64_t n_lines = rng_.between(1, 3);
    for (int64_t k = 0; k < n_lines; ++k) {
      const int64_t rate = rng_.between(5'000, 200'000);
      const int64_t cat = b_.income[static_cast<size_t>(rng_.below(static_cast<int64_t>(b_.income.size())))];
      c_.run(
          "INSERT INTO invoice_lines(invoice_id, description, quantity, rate, amount, category_id) "
          "VALUES (?1, ?2, 1, ?3, ?3, ?4)",
          id, "Services " + std::to_string(k + 1), rate, cat);
    }
    const std::string name = *c_.one_str("SELECT name FROM customers WHERE id = ?1", cust);
    // The receivables line starts at 0 and accumulates each category's total. For example, line
    // rates of 10,000 and 25,000 in one category give a receivables line of +35,000 and a category
    // line of -35,000.
    std::vector<ledger::Line> lines = {{b_.ar, 0, name}};
    db::Stmt st = c_.query(
        "SELECT category_id, sum(amount) FROM invoice_lines WHERE invoice_id = ?1 GROUP BY category_id "
        "HAVING sum(amount) != 0",
        id);
    while (st.step()) {
      lines.push_back({st.i64(0), -st.i64(1), ""});
      lines.front().amount += st.i64(1);
    }
    const int64_t entry = ledger::post_entry(
        c_, issue_text, "Invoice #" + std::to_string(number) + " \u00b7 " + name, "invoice", lines);
    c_.run("UPDATE invoices SET entry_id = ?2 WHERE id = ?1", id, entry);
    // Returns the invoice id together with its total, which is the receivables line amount.
    return {id, lines.front().amount};
  }

  void invoice_deposit(chr::sys_days day) {
    const chr::sys_days first{chr::year{2016} / 1 / 1};
    chr::sys_days issue = day - chr::days{rng_.between(10, 40)};
    // Issue dates are clamped to the first day of the range.
    if (issue < first) issue = first;
    // The extra invoice is created first and never paid. The paid one is the later invoice, so its
    // number is next_invoice_ - 1.
    if (rng_.below(10) == 0) invoice(issue);  // one left unpaid now and then
    const auto [id, total] = invoice(issue);
    const int64_t number = next_invoice_ - 1;
    Row r;
    r.account = b_.banks[static_cast<size_t>(rng_.below(2))];
    r.date = day_text(day);
    r.description = "MOBILE DEPOSIT REF " + std::to_string(rng_.between(100000, 999999));
    r.amount = total;
    // Categorized to receivables, so the row's entry credits receivables by the invoice total and
    // clears the invoice's debit.
    r.category = b_.ar;
    r.invoice = id;
    r.suggestion_source = "invoice";
    r.reason = "Payment for invoice #" + std::to_string(number);
    w_.bank_row(r);
    ++next_;
  }

  db::Conn& c_;
  const Book& b_;
  Writer w_;
  Rng rng_;
  int64_t n_;
  int64_t next_ = 0;
  int64_t next_invoice_ = 1001;
};

Stats fill(db::Conn& c, int n) {
  const Book book = setup_chart(c);
  return Generator(c, book, n).run();
}

}  // namespace

// A large page cache keeps the index inserts of one big transaction from
// spilling to disk and being decrypted again; the old size comes back after.
class BigCache {
 public:
  // Falls back to -2000 if the current size cannot be read. In SQLite, a negative cache_size is a
  // size in kibibytes rather than in pages.
  explicit BigCache(db::Conn& c) : c_(c), old_(c.i64_or(-2000, "PRAGMA cache_size")) {
    c_.exec("PRAGMA cache_size = -262144");
  }
  // Errors are swallowed, because a destructor must not throw.
  ~BigCache() {
    try {
      c_.exec("PRAGMA cache_size = " + std::to_string(old_));
    } catch (const std::exception&) {
      // Only a speed setting; the books are unaffected.
    }
  }
  BigCache(const BigCache&) = delete;
  BigCache& operator=(const BigCache&) = delete;

 private:
  db::Conn& c_;
  int64_t old_;
};

// cache is declared before tx, so the old cache size is restored only after the commit. If the
// caller already holds a transaction, the fill joins it and committing is left to the caller.
Stats make(db::Conn& c, int n_bank_txns) {
  BigCache cache(c);
  if (c.in_transaction()) return fill(c, n_bank_txns);
  db::Tx tx(c);
  Stats s = fill(c, n_bank_txns);
  tx.commit();
  return s;
}

db::Conn open_keyed(const std::filesystem::path& file) {
  db::Conn c = db::Conn::open(file.string());
  c.key_raw_hex(kKeyHex);
  c.exec("PRAGMA foreign_keys = ON");
  c.exec("PRAGMA journal_mode = WAL");
  c.exec("PRAGMA busy_timeout = 5000");
  return c;
}

TempBooks::TempBooks() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tlw-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl then names the folder it created.
  if (!mkdtemp(tmpl.data())) throw util::Error("Could not create a temporary folder");
  dir_ = tmpl;
  path_ = dir_ / "books.tlw";
  conn_.emplace(open_keyed(path_));
  schema::migrate(*conn_);
}

TempBooks::~TempBooks() {
  // The connection is closed before the folder is removed, so the database file is no longer open
  // when it is deleted.
  conn_.reset();
  std::error_code ec;
  // The error_code overload reports failures through ec instead of throwing.
  std::filesystem::remove_all(dir_, ec);
}

// Opens a separate keyed connection to the same file.
db::Conn TempBooks::open_again() const { return open_keyed(path_); }

}  // namespace bigbook
