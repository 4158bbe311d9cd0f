#include "bank/review.hpp"

#include <chrono>
#include <limits>
#include <queue>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bank/filer.hpp"
#include "bank/payee.hpp"
#include "base/util.hpp"
#include "books/tracking.hpp"

namespace categorize {

namespace {

// ---------------------------------------------------------------------------
// What the review queue's refresh reads, and what changed since the last one
//
// A waiting row's filing reads its own columns, the payee's confirmed
// history, the rows it may be a transfer with, the card payouts and open
// invoice balances a deposit may match, the rules, the accounts and the
// closed months. Triggers stored with the books (so every connection's
// changes count, and they outlive the process) log each change to those as
// the rows it can reach. A refresh files, in the queue's order, only the rows
// so reached, the rows an earlier pass left stale, and the rows waiting as an
// unconfirmed transfer (whose filing is rewritten on every pass); every other
// waiting row already carries exactly what filing it again would write.

// Log kinds; each names the waiting rows whose filing the change can reach.
enum Kind : int64_t {
  kOwn = 1,       // row `txn`; `amount` 1/0 when it waited or not before, NULL unknown
  kPayee = 2,     // rows of payee `text` (its confirmed history changed)
  kNear = 3,      // rows a row of `amount` dated `date` can be a transfer with
  kDeposits = 4,  // every deposit (open invoice balances changed)
  kAll = 5,       // every waiting row
  kRule = 6,      // rows whose haystack may hold rule text `text`
  kPayout = 7,    // deposits of `amount` a payout arriving `date` can match
  kRow = 8,       // bank row `txn` changed from (amount, date, text: payee) to (amount2, date2, text2)
};

// What a kRow change reaches, as the trigger marks it in `flags`.
constexpr int64_t kWaited = 1;    // the row waited before the change
constexpr int64_t kHistory = 2;   // its payees' confirmed history changed
constexpr int64_t kTransfer = 4;  // what a transfer with it reads changed
constexpr int64_t kInvoice = 8;   // what it pays on an invoice changed
constexpr int64_t kRenumbered = 16;

// Creates the log, the stale list and their triggers on first use. Until
// then nothing was logged, so the first pass after files every waiting row.
bool tracking(db::Conn& c) {
  return c.one_i64("SELECT 1 FROM sqlite_schema WHERE type = 'trigger' AND name = 'review_sp_u'").has_value();
}

// Books without a bank row have nothing to file: they start as filed under
// the setting given, where others start with every row to file.
void ensure_tracking(db::Conn& c, std::optional<bool> auto_confirm = std::nullopt) {
  if (tracking(c)) return;
  c.exec(::tracking::kReviewLogSql);
  if (auto_confirm && !c.one_i64("SELECT 1 FROM bank_txns LIMIT 1")) {
    c.run("INSERT OR REPLACE INTO review_state(id, auto_confirm) VALUES (1, ?1)",
          static_cast<int64_t>(*auto_confirm));
    return;
  }
  c.run("INSERT INTO review_log(kind) VALUES (?1)", static_cast<int64_t>(kAll));
}

constexpr const char* kWaiting = " AND status = 'review' AND transfer_pair_id IS NULL";

// Where a row stands in the queue: by date, then id.
using Pos = std::pair<std::string, int64_t>;

// One pass that files only the rows whose filing can differ.
class Pass {
 public:
  Pass(db::Conn& c, bool auto_confirm) : c_(c), auto_(auto_confirm) {}

  // Following an import's filings instead: every waiting row a change
  // reaches is left stale for the next pass, but for the row being filed,
  // which is current when the import files as the last pass did.
  void begin_digest() {
    digest_ = true;
    skip_own_ = c_.one_i64("SELECT auto_confirm FROM review_state WHERE id = 1") == static_cast<int64_t>(auto_);
    read_log();
  }
  void digest_filed(int64_t id, std::string date) {
    // Its filing reads every change logged before it.
    if (skip_own_) stale_.erase(id);
    current_ = Pos{std::move(date), id};
    filing_ = skip_own_ ? id : 0;
    read_log();
    keep_if_transfer(id);
    filing_ = 0;
  }
  void end_digest() { finish(); }

  int64_t run() {
    begin(false);
    file_some(std::numeric_limits<size_t>::max(), std::nullopt);
    finish();
    return confirmed_;
  }

  // What the pass files: the stale rows and what the log reaches. With
  // `listed`, the stale list keeps its rows until each is filed (a pass in
  // parts), instead of being emptied at once; `known` are its rows when
  // they were just written.
  void begin(bool listed, std::vector<Pos>* known = nullptr) {
    ensure_tracking(c_);
    // Rows left as the other setting files them are all out of date.
    if (c_.one_i64("SELECT auto_confirm FROM review_state WHERE id = 1") != static_cast<int64_t>(auto_))
      reach(kAll, std::nullopt, "", "");
    if (known) {
      // The stale list as just written.
      for (Pos& pos : *known) {
        listed_.insert(pos.second);
        ahead_.push(std::move(pos));
      }
    } else {
      db::Stmt st = c_.query(
          std::string(
              "SELECT s.txn, t.date FROM review_stale s CROSS JOIN bank_txns t ON t.id = s.txn WHERE 1") +
          kWaiting);
      while (st.step()) {
        if (listed) listed_.insert(st.i64(0));
        ahead_.emplace(st.str(1), st.i64(0));
      }
    }
    if (!known) {
      c_.exec(listed ? std::string("DELETE FROM review_stale WHERE NOT EXISTS (SELECT 1 FROM bank_txns WHERE "
                                   "id = txn") +
                           kWaiting + ")"
                     : std::string("DELETE FROM review_stale"));
    }
    read_log();
    filer_.emplace(c_);
  }

  // Files up to `rows` rows, in queue order, stopping early at `until`.
  // Answers whether rows are left.
  bool file_some(size_t rows, std::optional<std::chrono::steady_clock::time_point> until) {
    if (!status_) status_.emplace(c_.prepare("SELECT status FROM bank_txns WHERE id = ?1"));
    while (!ahead_.empty()) {
      if (rows == 0 || (until && std::chrono::steady_clock::now() >= *until)) return true;
      Pos pos = ahead_.top();
      ahead_.pop();
      if (current_ && pos <= *current_) continue;  // already filed, or queued twice
      const int64_t id = pos.second;
      unlist(id);
      if (auto was = waited_.find(id); was != waited_.end() && !was->second) {
        // It joined the queue during this pass, which files only the rows
        // waiting when it began.
        if (waiting(id)) stale_.insert(id);
        continue;
      }
      status_->reset();
      status_->bind(1, id);
      const bool review = status_->step() && status_->str(0) == "review";
      status_->reset();
      if (!review) continue;
      --rows;
      current_ = std::move(pos);
      filing_ = id;
      if (filer_->apply(id, auto_)) ++confirmed_;
      read_log();
      keep_if_transfer(id);
      filing_ = 0;
    }
    return false;
  }

  // Between two parts of a pass, the books read as if the pass had ended
  // there: the rows still ahead of it wait in the stale list with the rows it
  // left behind, and the log is read and emptied. Any refresh in between
  // then files what this pass would have.
  void pause() {
    keep_reached();
    db::Stmt& keep = keep_stmt();
    auto list = [&](int64_t id) {
      if (listed_.contains(id)) return;
      keep.reset();
      keep.bind(1, id);
      keep.run();
      if (c_.changes() > 0) listed_.insert(id);
    };
    for (int64_t id : stale_) list(id);
    for (const Pos& pos : ahead_.items())
      if (!current_ || pos > *current_) list(pos.second);
    end_log();
  }

  // The last part of a pass in parts.
  void end() { finish(); }

  bool auto_confirm() const { return auto_; }
  db::Conn& conn() const { return c_; }

 private:
  // A kind of change the pass has seen, and where the pass stood then.
  struct Reached {
    int64_t kind = 0;
    std::optional<int64_t> amount;
    std::string date, text;
    std::optional<Pos> first;  // nothing: before the first filing
    std::optional<Pos> last;   // the last time a filing in the pass made it
    int64_t last_filing = 0;
    std::optional<Pos> kept;  // `last` when its stale rows were last kept
  };

  // An unconfirmed transfer is written again by every pass: it stays stale.
  void keep_if_transfer(int64_t id) {
    static const std::string sql =
        std::string("SELECT 1 FROM bank_txns WHERE id = ?1 AND suggestion_source = 'transfer'") + kWaiting;
    if (c_.cached_query(sql, id).step()) stale_.insert(id);
  }

  bool waiting(int64_t id) {
    return c_.one_i64(std::string("SELECT 1 FROM bank_txns WHERE id = ?1") + kWaiting, id).has_value();
  }

  // A waiting row a change reaches: filed later in this pass when it is
  // still ahead, else left stale for the next one. A filing leaves its own
  // row as filing it again would.
  void found(int64_t id, std::string date, int64_t skip) {
    if (id == skip) return;
    if (digest_) {
      stale_.insert(id);
      return;
    }
    Pos pos{std::move(date), id};
    if (!current_ || pos > *current_) {
      ahead_.push(std::move(pos));
    } else {
      stale_.insert(id);
    }
  }

  // The waiting rows a logged change of this kind reaches. An import reaches
  // the rows near each row it files: compiled once per connection.
  db::Stmt rows_of(const Reached& r) {
    const std::string head = "SELECT id, date FROM bank_txns WHERE ";
    switch (r.kind) {
      case kPayee:
        return c_.cached_query(head + "payee = ?1" + kWaiting, r.text);
      case kNear:
        return c_.cached_query(head + "amount = ?1 AND abs(julianday(date) - julianday(?2)) <= 6" + kWaiting,
                        -*r.amount, r.date);
      case kPayout:
        return c_.cached_query(head + "amount = ?1 AND julianday(date) - julianday(?2) BETWEEN -3 AND 6" + kWaiting,
                        *r.amount, r.date);
      case kDeposits:
        return c_.cached_query(head + "amount > 0" + kWaiting);
      case kRule: {
        // LIKE folds ASCII letters only; a row with any other character may
        // still lower-case to the text, so it is always reached.
        std::string pattern = "%";
        for (char ch : lower(r.text)) {
          if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
          pattern += ch;
        }
        pattern += '%';
        return c_.cached_query(
            head + "((description || ' ' || payee) LIKE ?1 ESCAPE '\\' OR (description || payee) GLOB ?2)" +
                kWaiting,
            pattern, std::string("*[^\x01-\x7f]*"));
      }
      default:
        return c_.cached_query(head + "1" + kWaiting);
    }
  }

  // The rows of a change are looked up once per pass; when filings reach it
  // again, the rows already passed are left stale at the end.
  void reach(int64_t kind, std::optional<int64_t> amount, std::string date, std::string text) {
    if ((kind == kNear || kind == kPayout) && !amount) return;
    if (kind == kNear && *amount == INT64_MIN) return;  // no amount is its opposite
    if (kind != kNear && kind != kPayout) {
      amount.reset();
      date.clear();
    }
    if (kind != kPayee && kind != kRule) text.clear();
    std::string key = std::to_string(kind) + '\x1f' + (amount ? std::to_string(*amount) : "") + '\x1f' +
                      date + '\x1f' + text;
    auto [it, fresh] = reached_.try_emplace(std::move(key));
    Reached& r = it->second;
    if (fresh) {
      r.kind = kind;
      r.amount = amount;
      r.date = std::move(date);
      r.text = std::move(text);
      r.first = current_;
      db::Stmt st = rows_of(r);
      while (st.step()) found(st.i64(0), st.str(1), filing_);
    }
    if (current_) {
      r.last = current_;
      r.last_filing = filing_;
    }
  }

  // The row itself, when it waits.
  void own(int64_t id) {
    if (id == filing_) return;
    if (!date_of_)
      date_of_.emplace(c_.prepare(std::string("SELECT date FROM bank_txns WHERE id = ?1") + kWaiting));
    date_of_->reset();
    date_of_->bind(1, id);
    std::optional<std::string> date;
    if (date_of_->step()) date = date_of_->str(0);
    date_of_->reset();
    if (date) found(id, std::move(*date), filing_);
  }

  void read_log() {
    struct Entry {
      int64_t seq, kind;
      std::optional<int64_t> txn, amount, amount2;
      std::optional<std::string> date, text, date2, text2;
      int64_t flags;
    };
    std::vector<Entry> entries;
    {
      // Read after every row a pass files: compiled once per connection.
      db::Stmt st = c_.cached_query(
          "SELECT seq, kind, txn, amount, date, text, amount2, date2, text2, flags FROM review_log "
          "WHERE seq > ?1 ORDER BY seq",
          seq_);
      while (st.step()) {
        entries.push_back(Entry{st.i64(0), st.i64(1), st.opt_i64(2), st.opt_i64(3), st.opt_i64(6),
                                st.opt_str(4), st.opt_str(5), st.opt_str(7), st.opt_str(8),
                                st.is_null(9) ? 0 : st.i64(9)});
      }
    }
    for (Entry& e : entries) {
      seq_ = e.seq;
      if (e.kind == kOwn) {
        if (e.txn) own(*e.txn);
      } else if (e.kind == kRow) {
        if (!e.txn) continue;
        // Whether a row changed in this pass was in the queue when it began.
        if (current_) waited_.try_emplace(*e.txn, (e.flags & kWaited) != 0);
        if (e.flags & kRenumbered) reach(kAll, std::nullopt, "", "");
        own(*e.txn);
        if (e.flags & kHistory) {
          if (e.text) reach(kPayee, std::nullopt, "", *e.text);
          if (e.text2 && e.text2 != e.text) reach(kPayee, std::nullopt, "", *e.text2);
        }
        if (e.flags & kTransfer) {
          if (e.date) reach(kNear, e.amount, *e.date, "");
          if (e.date2 && (e.amount2 != e.amount || e.date2 != e.date)) reach(kNear, e.amount2, *e.date2, "");
        }
        if (e.flags & kInvoice) reach(kDeposits, std::nullopt, "", "");
      } else {
        reach(e.kind, e.amount, e.date.value_or(""), e.text.value_or(""));
      }
    }
  }

  // The rows of changes reached again after their rows were filed: the
  // rows passed by then are stale. Each change is looked up once per time
  // the pass stood further on.
  void keep_reached() {
    for (auto& [key, r] : reached_) {
      if (!r.last || (r.first && *r.last <= *r.first) || r.kept == r.last) continue;
      r.kept = r.last;
      db::Stmt st = rows_of(r);
      while (st.step()) {
        Pos pos{st.str(1), st.i64(0)};
        if (pos <= *r.last && pos.second != r.last_filing) stale_.insert(pos.second);
      }
    }
  }

  db::Stmt& keep_stmt() {
    if (!keep_)
      keep_.emplace(c_.prepare(
          std::string("INSERT OR IGNORE INTO review_stale(txn) SELECT id FROM bank_txns WHERE id = ?1") +
          kWaiting));
    return *keep_;
  }

  // A row about to be filed leaves the stale list a pause put it in.
  void unlist(int64_t id) {
    if (listed_.erase(id)) c_.cached_query("DELETE FROM review_stale WHERE txn = ?1", id).run();
  }

  // Every entry is read: the log starts again (its numbers with it).
  void end_log() {
    c_.exec("DELETE FROM review_log");
    seq_ = 0;
    if (digest_) return;  // the rows' filings are as the last pass left them
    c_.run("INSERT OR REPLACE INTO review_state(id, auto_confirm) VALUES (1, ?1)",
           static_cast<int64_t>(auto_));
  }

  void finish() {
    keep_reached();
    db::Stmt& keep = keep_stmt();
    for (int64_t id : stale_) {
      keep.reset();
      keep.bind(1, id);
      keep.run();
    }
    end_log();
  }

  // The queue, whose rows a pause lists.
  struct Queue : std::priority_queue<Pos, std::vector<Pos>, std::greater<>> {
    const std::vector<Pos>& items() const { return c; }
  };

  db::Conn& c_;
  const bool auto_;
  Queue ahead_;
  std::optional<Pos> current_;  // the row filed last
  int64_t filing_ = 0;          // the row being filed, 0 between filings
  int64_t seq_ = 0;             // the last log entry read
  std::set<int64_t> stale_;
  std::unordered_map<int64_t, bool> waited_;  // in the queue when the pass began
  std::unordered_map<std::string, Reached> reached_;
  std::optional<db::Stmt> date_of_, status_, keep_;
  std::optional<Filer> filer_;
  std::unordered_set<int64_t> listed_;  // put in the stale list by a pause
  int64_t confirmed_ = 0;
  bool digest_ = false;
  bool skip_own_ = false;
};

}  // namespace

struct ReviewDigest::Impl {
  Impl(db::Conn& c, bool auto_confirm) : pass(c, auto_confirm) {}
  Pass pass;
};

ReviewDigest::ReviewDigest(db::Conn& c, bool auto_confirm) {
  util::e([&] {
    if (!tracking(c)) return;  // nothing is logged until a refresh makes the log
    impl_ = std::make_unique<Impl>(c, auto_confirm);
    impl_->pass.begin_digest();
  });
}
ReviewDigest::~ReviewDigest() = default;

void ReviewDigest::filed(int64_t id, const std::string& date) {
  if (impl_) util::e([&] { impl_->pass.digest_filed(id, date); });
}

void ReviewDigest::finish() {
  if (impl_) util::e([&] { impl_->pass.end_digest(); });
}

void track_review(db::Conn& c, bool auto_confirm) {
  util::e([&] { ensure_tracking(c, auto_confirm); });
}

struct CatchUp::Impl {
  std::optional<Pass> pass;
  // Before the log is made: the waiting rows of the table read so far, up
  // to row `read_to`.
  std::vector<Pos> waiting;
  std::optional<int64_t> read_to;
};

CatchUp::CatchUp() : impl_(std::make_unique<Impl>()) {}
CatchUp::~CatchUp() = default;

std::unique_ptr<CatchUp> CatchUp::for_books(db::Conn& c) {
  return util::e([&] { return tracking(c) ? nullptr : std::unique_ptr<CatchUp>(new CatchUp()); });
}

bool CatchUp::step(db::Conn& c, bool auto_confirm, bool undisturbed, size_t rows,
                   std::optional<std::chrono::steady_clock::time_point> until) {
  Impl& s = *impl_;
  try {
    return util::e([&] {
      if (!undisturbed) {
        s.waiting.clear();
        s.read_to.reset();
      }
      if (s.pass && (!undisturbed || s.pass->auto_confirm() != auto_confirm || &s.pass->conn() != &c))
        s.pass.reset();
      if (!tracking(c)) {
        // The waiting rows are read in table order (a quarter of a book may
        // wait, and the status index would look each one up in the table),
        // a few parts of the table at a time: read at once, a large book's
        // held the books lock for a tenth of a second.
        const int64_t most = static_cast<int64_t>(std::min<size_t>(rows, 1'000'000)) * 16;
        int64_t read = 0;
        bool done = true;
        {
          db::Stmt st = c.query(
              "SELECT id, date, status = 'review' AND transfer_pair_id IS NULL FROM bank_txns WHERE id > ?1 "
              "ORDER BY id",
              s.read_to.value_or(std::numeric_limits<int64_t>::min()));
          while (st.step()) {
            s.read_to = st.i64(0);
            if (st.i64(2)) s.waiting.emplace_back(st.str(1), st.i64(0));
            if (++read >= most || (until && read % 256 == 0 && std::chrono::steady_clock::now() >= *until)) {
              done = false;
              break;
            }
          }
        }
        if (!done) return true;
        // Made as the first refresh makes the log, but with every waiting
        // row listed stale (the same rows to file) rather than logged, so
        // that the pass's parts take them off the list as they file them.
        c.exec(::tracking::kReviewLogSql);
        c.run("INSERT OR REPLACE INTO review_state(id, auto_confirm) VALUES (1, ?1)",
              static_cast<int64_t>(auto_confirm));
        db::Stmt add = c.prepare("INSERT INTO review_stale(txn) VALUES (?1)");
        for (const Pos& pos : s.waiting) {
          add.reset();
          add.bind(1, pos.second);
          add.run();
        }
        s.pass.emplace(c, auto_confirm);
        s.pass->begin(true, &s.waiting);
        s.waiting.clear();
        s.read_to.reset();
      }
      if (!s.pass) {
        s.pass.emplace(c, auto_confirm);
        s.pass->begin(true);
      }
      if (s.pass->file_some(rows, until)) {
        s.pass->pause();
        return true;
      }
      s.pass->end();
      s.pass.reset();
      return false;
    });
  } catch (...) {
    // What it did is rolled back with the caller's transaction.
    s.pass.reset();
    s.waiting.clear();
    s.read_to.reset();
    throw;
  }
}

int64_t refresh_review(db::Conn& c, bool auto_confirm) {
  return util::e([&] { return Pass(c, auto_confirm).run(); });
}

int64_t refresh_review_all(db::Conn& c, bool auto_confirm) {
  return util::e([&] {
    // What this pass changes is logged as it goes; that is all a later
    // pass needs to know.
    ensure_tracking(c);
    c.exec("DELETE FROM review_log; DELETE FROM review_stale;");
    c.run("INSERT OR REPLACE INTO review_state(id, auto_confirm) VALUES (1, ?1)",
          static_cast<int64_t>(auto_confirm));
    std::vector<int64_t> queue;
    {
      db::Stmt st = c.query(
          "SELECT id FROM bank_txns WHERE status = 'review' AND transfer_pair_id IS NULL ORDER BY date, id");
      while (st.step()) queue.push_back(st.i64(0));
    }
    Filer filer(c, true, false);
    db::Stmt status = c.prepare("SELECT status FROM bank_txns WHERE id = ?1");
    int64_t confirmed = 0;
    for (int64_t id : queue) {
      // An earlier pairing in this pass may already have confirmed the row.
      status.reset();
      status.bind(1, id);
      const bool waiting = status.step() && status.str(0) == "review";
      status.reset();
      if (!waiting) continue;
      if (filer.apply(id, auto_confirm)) ++confirmed;
    }
    return confirmed;
  });
}

}  // namespace categorize
