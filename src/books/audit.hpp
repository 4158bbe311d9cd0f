// The books check's pieces that its rooms share: the scopes an audit query
// runs in, the ten queries in audit order with the rows each finding is
// about, the findings an audit keeps, and the connection's tracked state.
// The queries live in audit_queries.cpp, the one pass over the books and
// the audit shared among readers in audit_pass.cpp, the tracking of touched
// rows and the clean stamp in check_commit.cpp (their triggers in
// books/tracking.cpp). Only the check's rooms include it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/db.hpp"
#include "books/tracking.hpp"

namespace check {

using namespace tracking;  // the kinds of touched rows, and their lists

inline constexpr size_t kMaxProblems = 20;

std::string quoted(const std::string& text);

// The audit reads most of the book several times over; a page cache that
// holds it keeps each page from being decrypted once per query. The
// connection's own setting is restored afterwards.
class AuditCache {
 public:
  explicit AuditCache(db::Conn& c) : c_(c) {
    int64_t pages = c_.i64_or(0, "PRAGMA cache_size");
    int64_t kib = pages < 0 ? -pages : pages * c_.i64_or(4096, "PRAGMA page_size") / 1024;
    if (kib >= kAuditCacheKib) return;
    old_ = pages;
    c_.exec("PRAGMA cache_size = -" + std::to_string(kAuditCacheKib));
  }
  AuditCache(const AuditCache&) = delete;
  AuditCache& operator=(const AuditCache&) = delete;
  ~AuditCache() {
    if (!old_) return;
    try {
      c_.exec("PRAGMA cache_size = " + std::to_string(*old_));
    } catch (...) {
    }
  }

 private:
  static constexpr int64_t kAuditCacheKib = 64 * 1024;
  db::Conn& c_;
  std::optional<int64_t> old_;
};

// --- the audit queries, in audit order ---
//
// Each query runs in one of three scopes: the commit-time audit's first 20
// rows, every row (to learn every problem of a book once), or only the rows a
// change touched (listed by the tracking triggers below). Each finding keeps
// the row it is about, so findings about rows a change touched can be
// replaced by what those rows say now.

using Problems = std::vector<std::string>;

// Rows whose id (of the kind a query filters on) is above `above` and at most
// `upto`; an absent bound is open. References stored as text sort above
// every number, so they fall in the part whose upper bound is open.
struct Range {
  std::optional<int64_t> above;
  std::optional<int64_t> upto;
};
using Part = std::map<int, Range>;  // per Kind; a kind not listed is not split

// A fourth scope, one part of every row, lets several readers share the
// whole audit: the parts of a kind cover each row exactly once.
struct Scope {
  enum Mode { kFirst20, kAll, kTouched, kPart };
  Scope(Mode m, const Part* p = nullptr) : mode(m), part(p) {}  // NOLINT(google-explicit-constructor)
  bool operator==(Mode m) const { return mode == m; }
  Mode mode;
  const Part* part;
};

struct Found {
  int branch = 0;  // which of a query's tables, in the query's order
  int64_t id = 0;  // the row the problem is about
  std::string text;
};
using Finds = std::vector<Found>;

std::string only_touched(Scope s, const char* column, Kind kind);

std::string limit(Scope s);

// The findings' texts the one pass writes as the queries do.
std::string unsound_text(int branch);
std::string date_text(int64_t entry, const std::string& date);
std::string shared_text(int64_t entry);
std::string orphan_text(int64_t entry, const std::string& memo);
std::string booked_text(int64_t row, const std::string& description, int64_t bank, int64_t books);
std::string unbalanced_text(int64_t entry, const std::string& memo, int64_t lines, int64_t sum);
void unsound_invoice_lines(db::Conn& c, Scope s, Finds& out);

// The queries, in audit order.
void unsound_amounts(db::Conn& c, Scope s, Finds& out);
void unbalanced_entries(db::Conn& c, Scope s, Finds& out);
void impossible_dates(db::Conn& c, Scope s, Finds& out);
void bank_rows_without_entries(db::Conn& c, Scope s, Finds& out);
void bank_rows_booked_otherwise(db::Conn& c, Scope s, Finds& out);
void shared_entries(db::Conn& c, Scope s, Finds& out);
void orphan_entries(db::Conn& c, Scope s, Finds& out);
void document_lines(db::Conn& c, Scope s, Finds& out);
void invoices_against_entries(db::Conn& c, Scope s, Finds& out);
void card_payments(db::Conn& c, Scope s, Finds& out);

using Query = void (*)(db::Conn&, Scope, Finds&);

// The audit's queries in order; the first (unsound amounts) stops the others.
inline constexpr std::array<Query, 10> kQueries = {unsound_amounts,
                                            unbalanced_entries,
                                            impossible_dates,
                                            bank_rows_without_entries,
                                            bank_rows_booked_otherwise,
                                            shared_entries,
                                            orphan_entries,
                                            document_lines,
                                            invoices_against_entries,
                                            card_payments};

// Which touched rows each query's findings are about, per branch.
inline constexpr std::array<std::array<Kind, 3>, 10> kAbout = {{
    {kJournalLine, kBankRow, kInvoiceLine},
    {kEntry},
    {kEntry},
    {kBankRow},
    {kBankRow},
    {kEntry},
    {kEntry},
    {kInvoiceLine, kQuoteLine},
    {kInvoice},
    {kCardPayment},
}};

std::vector<std::string> known_problems(db::Conn& c);

using Key = std::pair<int, int64_t>;                          // branch, row
using Findings = std::array<std::map<Key, std::string>, 10>;  // per query, in row order

struct Audited {
  Findings findings;
  // Every query ran: unsound amounts stop the others, and then the
  // findings can't stand for the whole book.
  bool whole = false;
  int64_t version = 0;  // data_version when taken
  // Stands on the books' clean stamp rather than on an audit of them.
  bool stamped = false;
};

void keep(Findings& into, size_t query, Finds&& found);
Audited audit_everything(db::Conn& c, int64_t version);
std::optional<Audited> audit_before(db::Conn& c, const std::function<db::Conn()>& open_reader,
                                    int64_t version);

class Background;

struct Tracked {
  std::function<db::Conn()> open_reader;  // a new connection to the same file, if any
  std::optional<Audited> committed;       // the books as of this connection's last checked commit
  // The whole audit of the books as tracking began, while nothing is committed.
  std::unique_ptr<Background> background;
  std::shared_ptr<void> other;  // see kept_state
};

Tracked* tracked(db::Conn& c);
Problems first_problems(const Findings& f);
Audited audit_for_commit(db::Conn& c, Tracked& t);
void judge(db::Conn& c, const Problems& problems);

}  // namespace check
