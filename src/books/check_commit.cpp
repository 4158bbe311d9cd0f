// The check at commit on a tracking connection: the rows each change
// touched, listed by temporary triggers; the whole audit of the books as
// tracking began, in a thread; the findings of the last checked commit with
// the touched rows audited again; and the clean stamp stored with the books.
// The triggers of both are made in books/tracking.cpp.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sqlite3.h>

#include "base/util.hpp"
#include "books/audit.hpp"
#include "books/check.hpp"
#include "books/schema.hpp"

namespace check {

// The problems already acknowledged by the last full check; a setting that
// is not a JSON list of texts counts as empty.
std::vector<std::string> known_problems(db::Conn& c) {
  auto text = schema::get_setting(c, "known_problems");
  if (!text) return {};
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> known;
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    known.push_back(item.get<std::string>());
  }
  return known;
}

namespace {

// --- what the commit-time check remembers between changes ---
//
// Auditing a large book takes far longer than a change should wait. A
// connection that tracks its changes keeps every problem its books had at
// its last checked commit, and temporary triggers (seen by this connection
// only, never stored in the file) list the rows each change touches; a
// commit then re-audits only those rows and the rows that depend on them.
// A commit by any other connection (data_version moves) or a changed account
// subtype makes the next check audit everything again.

// The rows that depend on a touched entry: its bank rows, invoice and card
// payment (each is audited against the entry's lines).
constexpr const char* kDependentsSql = R"(
INSERT OR IGNORE INTO temp.tlw_audit_2 SELECT t.id FROM main.bank_txns t
  WHERE t.entry_id IN (SELECT id FROM temp.tlw_audit_4);
INSERT OR IGNORE INTO temp.tlw_audit_6 SELECT i.id FROM main.invoices i
  WHERE i.entry_id IN (SELECT id FROM temp.tlw_audit_4);
INSERT OR IGNORE INTO temp.tlw_audit_8 SELECT p.id FROM main.stripe_payments p
  WHERE p.entry_id IN (SELECT id FROM temp.tlw_audit_4);
)";

// The distinct touched rows of each kind, with the rows that depend on them.
// A NULL id is left out: in "column IN (list)" it never makes a row match.
void list_touched(db::Conn& c) {
  std::string sql;
  for (const Watched& w : kWatched) {
    sql += "DELETE FROM " + listed(w.kind) + "; INSERT OR IGNORE INTO " + listed(w.kind) +
           " SELECT id FROM temp." + touched_list(w.kind) + " WHERE id IS NOT NULL;";
  }
  c.exec(sql + kDependentsSql);
}

}  // namespace

// The whole audit of the committed books on a reader of their own, in a
// thread, so that the first commit after a start finds it done. The thread
// never sees the kept connection; a failed or stopped audit is no result.
class Background {
  static constexpr int kBackgroundNice = 10;
  static constexpr std::chrono::milliseconds kStartAfter{200};

 public:
  // `reader` holds a read transaction on the books the kept connection saw
  // at data_version `version`.
  Background(db::Conn reader, int64_t version) {
    sqlite3_progress_handler(reader.raw(), 1000, &Background::stopping, &stop_);
    worker_ = std::thread([this, version, r = std::move(reader)]() mutable {
      db::Conn reader = std::move(r);  // closed before the thread ends
      // Behind the window's own work: Linux gives each thread its own nice
      // value, and raising it needs no privilege.
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBackgroundNice);
      // The command that began tracking (usually the dashboard) goes first.
      {
        std::unique_lock<std::mutex> lock(m_);
        if (woken_.wait_for(lock, kStartAfter, [this] { return stop_.load(); })) return;
      }
      try {
        result_ = audit_everything(reader, version);
      } catch (...) {
      }
      done_ = true;
    });
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    stop();
    if (worker_.joinable()) worker_.join();
  }

  // The audit, waiting for it with `wait`; otherwise one still running is
  // stopped and there is none: a thread behind the window's work can take
  // far longer than auditing at once.
  std::optional<Audited> take(bool wait) {
    if (!wait) stop();
    if (worker_.joinable()) worker_.join();
    return std::move(result_);
  }
  bool done() const { return done_.load(); }

 private:
  static int stopping(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; }
  void stop() {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
    woken_.notify_all();
  }

  std::mutex m_;
  std::condition_variable woken_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::optional<Audited> result_;  // written by the thread, read after join
  std::thread worker_;
};

// Starts the background audit at the books the kept connection sees now; no
// audit when another connection commits meanwhile, or the reader won't open.
std::unique_ptr<Background> start_background(db::Conn& c, const std::function<db::Conn()>& open_reader) {
  try {
    int64_t version = c.i64_or(-1, "PRAGMA data_version");
    db::Conn reader = open_reader();
    reader.exec("BEGIN");
    reader.one_i64("SELECT count(*) FROM sqlite_master");  // takes the snapshot
    if (c.i64_or(-1, "PRAGMA data_version") != version) return nullptr;
    return std::make_unique<Background>(std::move(reader), version);
  } catch (const std::exception&) {
    return nullptr;
  }
}

Tracked* tracked(db::Conn& c) { return static_cast<Tracked*>(c.extra().get()); }

namespace {

// --- the clean stamp ---
//
// A checked commit that finds the books clean leaves a stamp in the file, and
// triggers stored with it delete the stamp on any write, by any connection or
// program, to a table the audit reads. Tracking that begins on stamped books
// starts from them as clean, as from a finished background audit, so the
// first commit after a start audits only the rows it touched.

// Raised whenever the audit's queries change what they find, so that a stamp
// left by other queries is not trusted.
constexpr int64_t kStampFormat = 1;

bool has_stamp_table(db::Conn& c) {
  return c.cached("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'check_stamp'").step();
}

// The format of the stamp in its table, or nothing when there is none.
std::optional<int64_t> stamp_row(db::Conn& c) {
  db::Stmt st = c.cached("SELECT format FROM check_stamp WHERE id = 1");
  if (!st.step()) return std::nullopt;
  return st.opt_i64(0);
}

// The stamp's format, or nothing when the books carry none.
std::optional<int64_t> stamp_of(db::Conn& c) { return has_stamp_table(c) ? stamp_row(c) : std::nullopt; }

// Stamps clean books, or takes the stamp away, inside the commit's
// transaction after its last write. The table and its triggers come into
// being together or not at all; a stamp that can't be written only costs
// the next start its speed, and the change is committed all the same.
void stamp(db::Conn& c, bool clean) {
  const bool table = has_stamp_table(c);
  if (!clean) {
    if (table) c.cached("DELETE FROM check_stamp").run();
    return;
  }
  if (table && stamp_row(c) == kStampFormat) return;
  c.exec("SAVEPOINT tlw_stamp");
  try {
    if (!table) c.exec(tracking::stamp_sql());
    c.cached_query("INSERT OR REPLACE INTO check_stamp(id, format) VALUES (1, ?1)", kStampFormat).run();
    c.exec("RELEASE tlw_stamp");
  } catch (const std::exception&) {
    if (!c.in_transaction()) throw;
    c.exec("ROLLBACK TO tlw_stamp; RELEASE tlw_stamp");
  }
}

bool is_clean(const Audited& a) {
  return a.whole &&
         std::all_of(a.findings.begin(), a.findings.end(), [](const auto& f) { return f.empty(); });
}

// The books' data_version when they carry this format's stamp; nothing when
// another connection commits while it is read.
std::optional<int64_t> stamped_version(db::Conn& c) {
  try {
    const int64_t version = c.i64_or(-1, "PRAGMA data_version");
    if (version < 0 || stamp_of(c) != kStampFormat) return std::nullopt;
    // A stamp some of whose triggers are gone may outlive a write.
    if (c.i64_or(0, "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND name GLOB 'check_stamp_*'") !=
        static_cast<int64_t>(kStamped.size() * 3))
      return std::nullopt;
    if (c.i64_or(-1, "PRAGMA data_version") != version) return std::nullopt;
    return version;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Sorted ids of each kind of touched row, as list_touched left them.
std::map<int, std::vector<int64_t>> touched_rows(db::Conn& c) {
  std::map<int, std::vector<int64_t>> rows;
  for (const Watched& w : kWatched) {
    auto st = c.query("SELECT id FROM " + listed(w.kind) + " ORDER BY id");
    while (st.step()) rows[static_cast<int>(w.kind)].push_back(st.i64(0));
  }
  return rows;
}

// The last commit's findings with those about touched rows audited again.
Audited audit_touched(db::Conn& c, const Audited& last, int64_t version) {
  list_touched(c);
  std::map<int, std::vector<int64_t>> rows = touched_rows(c);
  Audited a;
  a.version = version;
  a.stamped = last.stamped;
  a.findings = last.findings;
  for (size_t q = 0; q < kQueries.size(); ++q) {
    auto& found_before = a.findings.at(q);
    for (auto it = found_before.begin(); it != found_before.end();) {
      const std::vector<int64_t>& ids = rows[kAbout.at(q).at(static_cast<size_t>(it->first.first))];
      if (std::binary_search(ids.begin(), ids.end(), it->first.second))
        it = found_before.erase(it);
      else
        ++it;
    }
    Finds found;
    kQueries.at(q)(c, Scope::kTouched, found);
    keep(a.findings, q, std::move(found));
    if (q == 0 && !a.findings[0].empty()) return a;
  }
  a.whole = true;
  return a;
}

// The audit's answer from complete findings: each query's first 20 in
}  // namespace

// order, at most 20 in all; unsound amounts alone when there are any.
Problems first_problems(const Findings& f) {
  Problems out;
  for (size_t q = 0; q < f.size() && out.size() < kMaxProblems; ++q) {
    size_t taken = 0;
    for (auto it = f[q].begin(); it != f[q].end() && taken < kMaxProblems; ++it, ++taken)
      out.push_back(it->second);
    if (q == 0 && !out.empty()) break;
  }
  if (out.size() > kMaxProblems) out.resize(kMaxProblems);
  return out;
}

// The books as tracking began, with every row this connection touched since
// listed, stand in for a last checked commit until there is one; the version
namespace {

// check of audit_for_commit drops them if another connection has committed.
void adopt_background(Tracked& t, bool wait) {
  if (t.committed || !t.background) return;
  t.committed = t.background->take(wait);
  t.background.reset();
}

}  // namespace

// The findings for the transaction being committed on a tracked connection.
Audited audit_for_commit(db::Conn& c, Tracked& t) {
  adopt_background(t, false);
  int64_t version = c.i64_or(-1, "PRAGMA data_version");
  bool subtype = c.one_i64("SELECT 1 FROM temp." + touched_list(kEverything) + " LIMIT 1").has_value();
  if (t.committed && t.committed->whole && t.committed->version == version && !subtype)
    return audit_touched(c, *t.committed, version);
  if (!subtype)
    if (std::optional<Audited> before = audit_before(c, t.open_reader, version))
      return audit_touched(c, *before, version);
  return audit_everything(c, version);
}

// The commit-time verdict on the audit's problems.
void judge(db::Conn& c, const Problems& problems) {
  if (problems.empty()) {
    schema::set_setting(c, "last_check", now());
    return;
  }
  std::vector<std::string> known = known_problems(c);
  for (const auto& p : problems) {
    if (std::find(known.begin(), known.end(), p) == known.end())
      throw util::Error("Orvo double-checked this change and found a problem: " + p + ". Nothing was saved.");
  }
}

void track(db::Conn& c, const std::function<db::Conn()>& open_reader) {
  // Triggers made inside a transaction would vanish with its rollback.
  if (tracked(c) || c.in_transaction()) return;
  // recursive_triggers: rows that INSERT OR REPLACE deletes are listed too.
  c.exec("PRAGMA temp_store = MEMORY; PRAGMA recursive_triggers = ON;");
  c.exec(tracking::touched_sql());
  auto t = std::make_shared<Tracked>();
  t->open_reader = open_reader;
  // After the triggers: every change from the stamp's or the reader's
  // snapshot on is listed.
  if (std::optional<int64_t> version = stamped_version(c)) {
    t->committed.emplace();
    t->committed->whole = true;
    t->committed->version = *version;
    t->committed->stamped = true;
  } else if (open_reader) {
    t->background = start_background(c, open_reader);
  }
  c.extra() = std::move(t);
}

bool knows_books(db::Conn& c) {
  Tracked* t = tracked(c);
  if (!t) return false;
  adopt_background(*t, true);
  return t->committed && t->committed->whole && t->committed->version == c.i64_or(-1, "PRAGMA data_version");
}

bool auditing(db::Conn& c) {
  Tracked* t = tracked(c);
  return t && !t->committed && t->background && !t->background->done();
}

std::shared_ptr<void>* kept_state(db::Conn& c) {
  Tracked* t = tracked(c);
  return t ? &t->other : nullptr;
}

std::optional<db::Conn> open_reader(db::Conn& c) {
  Tracked* t = tracked(c);
  if (!t || !t->open_reader) return std::nullopt;
  return t->open_reader();
}

void before_commit(db::Conn& c) {
  Tracked* t = tracked(c);
  judge(c, t ? first_problems(audit_for_commit(c, *t).findings) : audit(c));
}

void checked_commit(db::Conn& c) {
  Tracked* t = tracked(c);
  if (!t) {
    Problems problems = audit(c);
    judge(c, problems);
    stamp(c, problems.empty());
    c.exec("COMMIT");
    return;
  }
  Audited a = audit_for_commit(c, *t);
  judge(c, first_problems(a.findings));
  stamp(c, is_clean(a));
  c.exec("COMMIT");
  // The findings now stand for the committed books; the rows they cover are
  // no longer news. If the list can't be cleared, the next check audits
  // everything rather than trust it.
  t->committed.reset();
  try {
    std::string clear;
    for (Kind k : kTracked) clear += "DELETE FROM temp." + touched_list(k) + ";";
    c.exec(clear);
    t->committed = std::move(a);
  } catch (const std::exception&) {
  }
  // The audit's own lists are emptied by the commit that filled them, not
  // by the next one: a filing that touched a payee's thousands of rows left
  // lists that took the next one-row filing milliseconds to free. The next
  // audit empties them first anyway, so a failure here changes nothing.
  try {
    std::string clear;
    for (const Watched& w : kWatched) clear += "DELETE FROM " + listed(w.kind) + ";";
    c.exec(clear);
  } catch (const std::exception&) {
  }
}

}  // namespace check
