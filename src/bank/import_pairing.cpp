// Pairing new bank rows with the rows another source stored.
#include "bank/import_pairing.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "bank/categorize.hpp"
#include "books/schema.hpp"

namespace import::pairing {

using held::Held;
using held::HeldRows;
using held::kKinds;
using held::typed_kind;

namespace {

// Rows of two sources up to 4 days apart may be one transaction.
constexpr int64_t kMostLag = 4;
// A transaction posts on the day it was made or up to 5 days later (weekends,
// holidays), and two sources may give the same kind of date a day apart
// (time stamps at midnight UTC, cut-offs).
constexpr int64_t kLongestPosting = 5;
constexpr int64_t kSlack = 1;
// A one-off is the only row of its amount and payee within a week; a source
// that lists days within a week of each other lists the days between.
constexpr int64_t kWeek = 7;
// How far apart two rows' own days may lie when their posting dates are the
// same (a CSV's row is dated when made, days before it posted).
constexpr int64_t kScan = kMostLag + 6;

// The names the lags are kept under; rows typed by the user have none. The
// lag of two sources' posting dates is kept apart, under their names and this.
constexpr std::array<std::string_view, kKinds> kNames = {"", "", "sync", "sync", "csv", "ofx"};
constexpr const char* kPosted = " posted";

// What a lag learned says: how many days the second source (by name) dates a
// transaction after the first, at the earliest and the latest, over how many
// one-offs.
struct Lag {
  int64_t earliest = 0;
  int64_t latest = 0;
  int64_t seen = 0;
};

// The days a held row may lie from a new row: held day - new day.
struct Window {
  int64_t lo = 0;
  int64_t hi = 0;
  bool alike() const { return lo == 0 && hi == 0; }
};

// The window a lag gives: the days it saw, a day more on the far side, and
// the same day (a posting may take none), never over kMostLag.
Window window_of(const Lag& l) {
  if (l.earliest == 0 && l.latest == 0) return {0, 0};
  if (l.earliest >= 0) return {0, std::min(l.latest + 1, kMostLag)};
  return {std::max(l.earliest - 1, -kMostLag), 0};
}

// The samples of one import: the direction more of them show (none on a tie).
std::optional<Lag> lag_of(const std::vector<int64_t>& samples) {
  const auto later = std::count_if(samples.begin(), samples.end(), [](int64_t s) { return s > 0; });
  const auto earlier = std::count_if(samples.begin(), samples.end(), [](int64_t s) { return s < 0; });
  if (later > 0 && later == earlier) return std::nullopt;
  std::optional<Lag> out;
  for (int64_t s : samples) {
    if ((s > 0 && earlier > later) || (s < 0 && later > earlier)) continue;
    if (!out) out = Lag{s, s, 0};
    out->earliest = std::min(out->earliest, s);
    out->latest = std::max(out->latest, s);
    ++out->seen;
  }
  return out;
}

// A stored lag and a new one: together where they point the same way, else
// the one more one-offs showed.
Lag merged(const std::optional<Lag>& kept, const Lag& now) {
  if (!kept) return now;
  const bool apart = (now.earliest < 0 && kept->latest > 0) || (now.latest > 0 && kept->earliest < 0);
  if (apart) return now.seen > kept->seen ? now : *kept;
  return Lag{std::min(kept->earliest, now.earliest), std::max(kept->latest, now.latest), kept->seen + now.seen};
}

// Whether a payee is that of a row without a description (an OFX block
// without NAME or MEMO): it names nothing to compare, so a pairing rests on
// the amount and the date alone.
bool no_description(std::string_view payee) {
  static const std::string kNone = categorize::normalize_payee("(no description)");
  return payee == kNone;
}

bool alike(std::string_view stored, std::string_view fresh) {
  return similar_payee(stored, fresh) || no_description(stored) || no_description(fresh);
}

// Runs of days a source lists, each within a week of the next: the days
// between its first and last are covered.
using Runs = std::vector<std::pair<int64_t, int64_t>>;

Runs runs_of(const std::vector<int64_t>& days) {
  Runs out;
  for (int64_t d : days) {
    if (!out.empty() && d - out.back().second <= kWeek) {
      out.back().second = d;
    } else {
      out.emplace_back(d, d);
    }
  }
  return out;
}

// Whether days a..b lie inside one run, its ends excluded (which may be cut
// mid-day).
bool covers(const Runs& runs, int64_t a, int64_t b) {
  auto it = std::upper_bound(runs.begin(), runs.end(), a,
                             [](int64_t x, const std::pair<int64_t, int64_t>& r) { return x <= r.first; });
  if (it == runs.begin()) return false;
  --it;
  return it->first < a && b < it->second;
}

auto from_day(const std::vector<Held>& list, int64_t day) {
  return std::lower_bound(list.begin(), list.end(), day, [](const Held& e, int64_t d) { return e.day < d; });
}

// Of the stored rows a new row could pair with, the first whose description
// agrees most, at least `least`.
struct Best {
  const Held* row = nullptr;
  int score;
  explicit Best(int least) : score(least - 1) {}
  void offer(const Held& e, const NewRow& r) {
    const int agree = held::agreement(e.description, r.description);
    if (agree > score) {
      row = &e;
      score = agree;
    }
  }
};

// Days between a stored and a new row (stored - new), on the posting dates
// where both give one.
struct Gap {
  int64_t days = 0;
  bool posted = false;
};

// The day a stored row was made, where its source says: a CSV's own date
// beside its post date, OFX's DTUSER, the sync's transaction time.
std::optional<int64_t> made_day(const Held& e) {
  if (typed_kind(e.kind)) return std::nullopt;
  if (e.kind == held::kMadeIdFile) return e.other_day ? std::optional<int64_t>(e.day) : std::nullopt;
  return e.other_day;
}

// Whether some day made and day posted fit the dates both rows give: each
// kind of date a day apart at most, and the posting on the day made or up
// to kLongestPosting days after (a day's slack either side).
bool dates_fit(std::optional<int64_t> posted_a, std::optional<int64_t> made_a,
               std::optional<int64_t> posted_b, std::optional<int64_t> made_b) {
  auto within = [](int64_t d, int64_t lo, int64_t hi) { return lo <= d && d <= hi; };
  if (posted_a && posted_b && !within(*posted_a - *posted_b, -kSlack, kSlack)) return false;
  if (made_a && made_b && !within(*made_a - *made_b, -kSlack, kSlack)) return false;
  if (made_a && posted_b && !within(*posted_b - *made_a, -kSlack, kLongestPosting)) return false;
  if (posted_a && made_b && !within(*posted_a - *made_b, -kSlack, kLongestPosting)) return false;
  return true;
}

// How a source dates its rows.
enum class Dating { posted, made, either };

// What a bank id names its source by: "ofx:", "sf:"; nothing for a made id.
std::string_view id_source(std::string_view id) {
  const size_t colon = id.find(':');
  if (colon == std::string_view::npos || !held::bank_id(id)) return {};
  return id.substr(0, colon + 1);
}

class Pairing {
 public:
  Pairing(HeldRows& h, std::vector<NewRow>& rows, const std::vector<CallRow>& call, size_t kind)
      : h_(h), call_(call), kind_(kind) {
    for (size_t i = 0; i < call.size(); ++i) {
      by_amount_[call[i].amount].push_back(i);
      days_.push_back(call[i].day);
    }
    for (auto& [amount, list] : by_amount_) {
      std::stable_sort(list.begin(), list.end(),
                       [&](size_t a, size_t b) { return call_[a].day < call_[b].day; });
    }
    std::sort(days_.begin(), days_.end());
    days_.erase(std::unique(days_.begin(), days_.end()), days_.end());
    for (size_t k = 0; k < kKinds; ++k) runs_[k] = runs_of(h.days[k]);
    for (NewRow& r : rows) {
      if (h.by_amount.count(r.amount)) by_day_.push_back(&r);
    }
    std::stable_sort(by_day_.begin(), by_day_.end(),
                     [](const NewRow* a, const NewRow* b) { return a->day < b->day; });
  }

  void learn(db::Conn& c, int64_t account_id);
  // `least`: the least agreement of descriptions taken, so that where
  // several stored rows could pair, the one whose description agrees goes first.
  void same_day(int least);
  void within_lag(int least);
  void one_offs(int least);
  void near();

 private:
  HeldRows& h_;
  const std::vector<CallRow>& call_;
  size_t kind_;
  std::unordered_map<int64_t, std::vector<size_t>> by_amount_;  // the call's rows, by day
  std::vector<int64_t> days_;                                   // the call's days, each once
  std::vector<NewRow*> by_day_;
  std::array<Runs, kKinds> runs_;
  std::array<std::optional<Window>, kKinds> window_;  // known lags of own dates, as held - new
  std::array<std::optional<Window>, kKinds> shift_;   // of posting dates where both give one

  const std::vector<Held>& list(const NewRow& r) const { return h_.by_amount.at(r.amount); }
  int64_t from() const { return days_.front(); }
  int64_t to() const { return days_.back(); }

  Gap gap(const Held& e, const NewRow& r) const {
    const std::optional<int64_t> p = posted_day(e.kind, e.day, e.other_day);
    if (p && r.posted) return {*p - *r.posted, true};
    return {e.day - r.day, false};
  }

  // Whether a stored row of a source that lists a transaction once was taken
  // for a row of this one under another id (an earlier statement's).
  bool stands_for_another(const Held& e, const NewRow& r) const {
    const std::string_view source = id_source(r.id);
    auto it = h_.twins.find(e.row.id);
    if (source.empty() || it == h_.twins.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const std::string& id) { return id != r.id && id_source(id) == source; });
  }

  // The days on which the stored row's source could list the new row: what
  // the row gives of the kind of date that source dates by, with a day's
  // slack either side (none where `exact`); where it gives another kind,
  // as far as a posting may lie from it, or where `plain`, that date as if
  // it were of the same kind. Widened by what the two sources were seen to
  // differ by.
  enum class Reach { any, plain, exact };
  std::pair<int64_t, int64_t> listing_days(const Held& e, const NewRow& r, Reach reach) const {
    const int64_t s = reach == Reach::exact ? 0 : kSlack;
    const bool any = reach == Reach::any;
    const int64_t base = r.posted ? *r.posted : r.day;
    // A CSV's date without a post date beside it: the day made where its
    // header says so.
    const bool made_only = !r.posted && r.date_posted == false;
    std::pair<int64_t, int64_t> out{base - s, base + s};
    std::optional<Window> seen;  // of own dates, or of posting dates from `base`
    int64_t from = r.day;
    switch (dating_of(e, !any)) {
      case Dating::posted:
        if (!r.posted && (any || made_only)) out.second = r.day + kLongestPosting;
        seen = r.posted ? shift_[e.kind] : window_[e.kind];
        if (r.posted) from = base;
        break;
      case Dating::made:
        if (r.made) {
          out = {*r.made - s, *r.made + s};
        } else if (r.posted || any) {
          out.first = base - kLongestPosting;
        }
        break;
      case Dating::either:
        if (any) out = {base - kLongestPosting, (r.posted ? base + s : base + kLongestPosting)};
        seen = window_[e.kind];
        break;
    }
    if (seen) out = {std::min(out.first, from + seen->lo), std::max(out.second, from + seen->hi)};
    return out;
  }

  // How a stored row's source dates its rows: OFX and the sync by the day
  // posted, a CSV with post dates by the day made, one without as its header
  // said, where `header` (a bank's CSV "Posting Date" may lie days before
  // its OFX's), else either.
  Dating dating_of(const Held& e, bool header) const {
    if (e.kind != held::kMadeIdFile) return Dating::posted;
    if (e.other_day) return Dating::made;
    if (header && h_.csv_date_posted) return *h_.csv_date_posted ? Dating::posted : Dating::made;
    return Dating::either;
  }

  // Whether the stored row's source could have listed the new row: on a day
  // it covers.
  bool could_list(const Held& e, const NewRow& r, Reach reach) const {
    const auto [lo, hi] = listing_days(e, r, reach);
    const Runs& runs = runs_[e.kind];
    auto it =
        std::upper_bound(runs.begin(), runs.end(), hi,
                         [](int64_t x, const std::pair<int64_t, int64_t>& run) { return x < run.first; });
    return it != runs.begin() && std::prev(it)->second >= lo;
  }

  // Whether the new rows' days cover the stored row's, their ends excluded.
  bool call_covers(const Held& e) const { return from() < e.day && e.day < to(); }

  // A row's day made or posted where its source gives it, else where its
  // CSV's header says its one date is of that kind.
  std::optional<int64_t> dated(const Held& e, Dating kind) const {
    const std::optional<int64_t> given =
        kind == Dating::made ? made_day(e) : posted_day(e.kind, e.day, e.other_day);
    if (given || dating_of(e, true) != kind) return given;
    return e.day;
  }
  static std::optional<int64_t> dated(const NewRow& r, Dating kind) {
    const std::optional<int64_t> given = kind == Dating::made ? r.made : r.posted;
    if (given || r.date_posted != (kind == Dating::posted)) return given;
    return r.day;
  }

  // Whether rows more than 4 days apart may be one: one gives the day it
  // posted and the other the day it was made (a CSV's date where its header
  // says so), or both the day posted, and the posting fits between them.
  bool far_apart_fits(const Held& e, const NewRow& r) const {
    if (gap(e, r).posted) return true;
    const std::optional<int64_t> made_e = dated(e, Dating::made), made_r = dated(r, Dating::made);
    const std::optional<int64_t> posted_e = posted_day(e.kind, e.day, e.other_day);
    return (made_e && r.posted && dates_fit(std::nullopt, made_e, r.posted, std::nullopt)) ||
           (made_r && posted_e && dates_fit(posted_e, std::nullopt, std::nullopt, made_r));
  }

  // Where two exports meet (the new rows' days don't cover the stored row),
  // posting dates a day apart (a CSV's "Posting Date" too) are one only where
  // the days made agree, or the stored row's source covers the new row's day
  // itself: there a charge's next day is another charge.
  bool posted_apart(const Held& e, const NewRow& r) const {
    if (call_covers(e)) return false;
    const std::optional<int64_t> posted_e = dated(e, Dating::posted), posted_r = dated(r, Dating::posted);
    if (!posted_e || !posted_r || *posted_e == *posted_r) return false;
    return !(made_day(e) && r.made) && !could_list(e, r, Reach::exact);
  }

  // Where the new rows' days don't cover the stored row (two exports that
  // meet), a posting as long as any could take is no evidence: the dates
  // must tell. Days made that agree, posting dates as the two sources give
  // them, or a date of the new row as if of the kind the stored row's
  // source dates by, a day's slack either side, inside what it covers.
  bool across_the_seam(const Held& e, const NewRow& r) const {
    if (call_covers(e)) return true;
    if (made_day(e) && r.made) return true;
    const Gap g = gap(e, r);
    if (g.posted) {
      const Window w = shift_[e.kind].value_or(Window{0, 0});
      if (w.lo <= g.days && g.days <= w.hi) return true;
    }
    return could_list(e, r, Reach::plain);
  }

  // Another source's row not taken yet, whose dates allow the new row's;
  // the payees are compared last (`alike`). A row the user typed has no
  // dates of a kind.
  bool may_pair(const Held& e, const NewRow& r) const {
    if (e.kind == kind_ || h_.matched.count(e.row.id)) return false;
    if (typed_kind(e.kind)) return true;
    return dates_fit(posted_day(e.kind, e.day, e.other_day), made_day(e), r.posted, r.made) &&
           could_list(e, r, Reach::any) && across_the_seam(e, r) && !stands_for_another(e, r);
  }

  // The only row of its amount and payee within a week of the call's rows.
  bool one_off(const NewRow& r) const {
    const std::vector<size_t>& same = by_amount_.at(r.amount);
    auto i = std::lower_bound(same.begin(), same.end(), r.day - kWeek,
                              [&](size_t x, int64_t d) { return call_[x].day < d; });
    for (; i != same.end() && call_[*i].day <= r.day + kWeek; ++i) {
      if (*i != r.at && alike(call_[*i].payee, r.payee)) return false;
    }
    return true;
  }

  // The only row of its amount and payee within a week of its source's
  // (`same`: the stored rows of its amount).
  static bool one_off(const Held& e, const std::vector<Held>& same) {
    for (auto x = from_day(same, e.day - kWeek); x != same.end() && x->day <= e.day + kWeek; ++x) {
      if (x->row.id != e.row.id && x->kind == e.kind && alike(x->row.payee, e.row.payee)) return false;
    }
    return true;
  }

  // The stored rows a new row could pair with, by day: up to `reach` days
  // away, or kScan where the row gives its posting date (its own day may lie
  // further from the other's).
  template <class Visit>
  void candidates(const NewRow& r, int64_t reach, Visit&& visit) const {
    const std::vector<Held>& same = list(r);
    if (r.posted) reach = std::max(reach, kScan);
    for (auto e = from_day(same, r.day - reach); e != same.end() && e->day <= r.day + reach; ++e) {
      if (may_pair(*e, r)) visit(*e);
    }
  }

  void take(const Held& e, NewRow& r) {
    h_.matched.insert(e.row.id);
    r.held = true;
    r.with = e.row.id;
  }

  bool listed_around(const Held& e, const NewRow& r) const;
};

void Pairing::learn(db::Conn& c, int64_t account_id) {
  std::array<std::optional<Lag>, kKinds> kept, kept_posted;
  std::array<std::string, kKinds> keys;
  for (size_t k = 0; k < kKinds; ++k) {
    if (kNames[k].empty() || kNames[kind_].empty() || kNames[k] == kNames[kind_]) continue;
    keys[k] = kNames[k] < kNames[kind_] ? std::string(kNames[k]) + "/" + std::string(kNames[kind_])
                                        : std::string(kNames[kind_]) + "/" + std::string(kNames[k]);
  }
  // Made by the first import that learns a lag.
  const bool made = c.has_table("import_lags");
  if (made) {
    db::Stmt st = c.query("SELECT sources, earliest, latest, seen FROM import_lags WHERE account_id = ?1",
                          account_id);
    while (st.step()) {
      for (size_t k = 0; k < kKinds; ++k) {
        if (keys[k].empty()) continue;
        if (keys[k] == st.str(0)) kept[k] = Lag{st.i64(1), st.i64(2), st.i64(3)};
        if (keys[k] + kPosted == st.str(0)) kept_posted[k] = Lag{st.i64(1), st.i64(2), st.i64(3)};
      }
    }
  }
  // Samples as the second source's date less the first's (by name): of their
  // own dates, and of their posting dates where both give one.
  std::array<std::vector<int64_t>, kKinds> samples, posted_samples;
  bool others = false;
  for (size_t k = 0; k < kKinds; ++k) others = others || (!keys[k].empty() && !h_.days[k].empty());
  for (const NewRow* r : by_day_) {
    if (!others) break;
    std::array<int, kKinds> found{};
    std::array<const Held*, kKinds> one{};
    std::array<Gap, kKinds> days{};
    candidates(*r, kMostLag, [&](const Held& e) {
      const Gap g = gap(e, *r);
      if (typed_kind(e.kind) || keys[e.kind].empty() || std::abs(g.days) > (g.posted ? kSlack : kMostLag) ||
          !alike(e.row.payee, r->payee))
        return;
      ++found[e.kind];
      one[e.kind] = &e;
      days[e.kind] = g;
    });
    if (std::find(found.begin(), found.end(), 1) == found.end() || !one_off(*r)) continue;
    for (size_t k = 0; k < kKinds; ++k) {
      // Certainly one transaction: the only candidate, a one-off of its
      // source, and each row inside what the other source covers (as far as
      // a posting may take it where the dates compared are of two kinds).
      if (found[k] != 1 || !one_off(*one[k], list(*r))) continue;
      const bool inside = days[k].posted
                              ? call_covers(*one[k]) && could_list(*one[k], *r, Reach::plain)
                              : covers(runs_[k], r->day - kMostLag, r->day + kMostLag) &&
                                    one[k]->day - kMostLag > from() && one[k]->day + kMostLag < to();
      if (!inside) continue;
      (days[k].posted ? posted_samples : samples)[k].push_back(kNames[kind_] < kNames[k] ? days[k].days
                                                                                         : -days[k].days);
    }
  }
  // Kept as held - new.
  auto learned = [&](size_t k, const std::string& key, const std::optional<Lag>& before,
                     const std::vector<int64_t>& now_seen) -> std::optional<Window> {
    std::optional<Lag> lag = before;
    if (std::optional<Lag> now = now_seen.empty() ? std::nullopt : lag_of(now_seen)) {
      lag = merged(before, *now);
      c.exec(schema::kLagsSql);
      c.run(
          "INSERT INTO import_lags(account_id, sources, earliest, latest, seen) VALUES (?1, ?2, ?3, ?4, ?5) "
          "ON CONFLICT(account_id, sources) DO UPDATE SET earliest = excluded.earliest, "
          "latest = excluded.latest, seen = excluded.seen",
          account_id, key, lag->earliest, lag->latest, lag->seen);
    }
    if (!lag) return std::nullopt;
    const Window w = key == keys[k] ? window_of(*lag) : Window{lag->earliest, lag->latest};
    return kNames[kind_] < kNames[k] ? w : Window{-w.hi, -w.lo};
  };
  for (size_t k = 0; k < kKinds; ++k) {
    if (keys[k].empty()) continue;
    window_[k] = learned(k, keys[k], kept[k], samples[k]);
    shift_[k] = learned(k, keys[k] + kPosted, kept_posted[k], posted_samples[k]);
  }
}

void Pairing::same_day(int least) {
  for (NewRow* r : by_day_) {
    if (r->held) continue;
    Best best(least);
    candidates(*r, 0, [&](const Held& e) {
      const Gap g = gap(e, *r);
      if (g.posted) {
        // Like with like: posting dates as far apart as the two sources
        // were seen to give them (a sync a day early), else the same.
        const Window w = shift_[e.kind].value_or(Window{0, 0});
        if (g.days < w.lo || g.days > w.hi) return;
      } else {
        if (g.days != 0) return;
        // A lag known to be one: the same day is no better than another.
        if (!typed_kind(e.kind) && window_[e.kind] && !window_[e.kind]->alike()) return;
      }
      if (alike(e.row.payee, r->payee)) best.offer(e, *r);
    });
    if (best.row) take(*best.row, *r);
  }
}

void Pairing::within_lag(int least) {
  if (std::none_of(window_.begin(), window_.end(), [](const auto& w) { return w && !w->alike(); })) return;
  for (NewRow* r : by_day_) {
    if (r->held) continue;
    Best best(least);
    std::optional<bool> alone;
    candidates(*r, kMostLag, [&](const Held& e) {
      if (typed_kind(e.kind) || !window_[e.kind] || window_[e.kind]->alike()) return;
      const Window w = *window_[e.kind];
      const Gap g = gap(e, *r);
      // Rows that both give a posting date are paired by it.
      if (g.posted || g.days < w.lo || g.days > w.hi || !alike(e.row.payee, r->payee)) return;
      if (!alone) alone = one_off(*r);
      const bool one_off_each = *alone && one_off(e, list(*r));
      // Inside as far as any posting could take it that way, so that what is
      // inside doesn't shrink as the lag learns more.
      const Window most = w.lo < 0 ? Window{-kMostLag, 0} : Window{0, kMostLag};
      const bool inside_each = covers(runs_[e.kind], r->day + most.lo, r->day + most.hi) &&
                               from() < e.day - most.hi && e.day - most.lo < to();
      if (one_off_each || inside_each) best.offer(e, *r);
    });
    if (best.row) take(*best.row, *r);
  }
}

// A one-off of each source within 4 days, or a day's slack of the posting
// dates both give, is one transaction wherever a lag learned so far puts
// them: postings take longer over weekends, and banks change.
void Pairing::one_offs(int least) {
  for (NewRow* r : by_day_) {
    if (r->held) continue;
    Best best(least);
    std::optional<bool> alone;
    candidates(*r, kLongestPosting + kSlack, [&](const Held& e) {
      if (typed_kind(e.kind) || (!far_apart_fits(e, *r) && std::abs(e.day - r->day) > kMostLag) ||
          !alike(e.row.payee, r->payee))
        return;
      if (posted_apart(e, *r)) return;
      if (!alone) alone = one_off(*r);
      if (*alone && one_off(e, list(*r))) best.offer(e, *r);
    });
    if (best.row) take(*best.row, *r);
  }
}

// Whether the stored row's source lists days on both sides of the new
// row's, at most a week apart, between which the new rows fall on its day
// alone (else it lists none of theirs: the other source's period has a hole
// there), and no other listing of the charge lies beyond the new row: a row
// between two listings of a repeated charge is one its source didn't list,
// not one it dated otherwise.
bool Pairing::listed_around(const Held& e, const NewRow& r) const {
  const std::vector<int64_t>& listed = h_.days[e.kind];
  const auto after = std::upper_bound(listed.begin(), listed.end(), r.day);
  if (after == listed.end() || after == listed.begin()) return false;
  auto before = std::prev(after);
  if (*before == r.day) {
    if (before == listed.begin()) return false;
    before = std::prev(before);
  }
  if (*after - r.day > kWeek || r.day - *before > kWeek) return false;
  for (auto n = std::upper_bound(days_.begin(), days_.end(), *before); n != days_.end() && *n < *after; ++n) {
    if (*n != r.day) return false;
  }
  const std::vector<Held>& same = list(r);
  for (auto x = from_day(same, r.day - kWeek); x != same.end() && x->day <= r.day + kWeek; ++x) {
    if ((x->day - r.day) * (e.day - r.day) < 0 && x->kind == e.kind && alike(x->row.payee, r.payee))
      return false;
  }
  return true;
}

void Pairing::near() {
  for (NewRow* r : by_day_) {
    if (r->held) continue;
    const Held* typed = nullptr;
    Best listed(0);
    std::optional<bool> alone;  // asked only of a candidate that needs it
    candidates(*r, kMostLag, [&](const Held& e) {
      if (std::abs(e.day - r->day) > kMostLag || !alike(e.row.payee, r->payee)) return;
      if (typed_kind(e.kind)) {
        const int64_t gap = std::abs(e.day - r->day);
        if (!typed || gap < std::abs(typed->day - r->day) ||
            (gap == std::abs(typed->day - r->day) && e.order < typed->order))
          typed = &e;
        return;
      }
      // A lag known to be one, or two posting dates, tell (one-offs were
      // paired before). One learned to be none may rest on few one-offs,
      // each posted the same day.
      if ((window_[e.kind] && !window_[e.kind]->alike()) || gap(e, *r).posted) return;
      if (posted_apart(e, *r)) return;
      if (!(call_covers(e) || listed_around(e, *r))) {
        if (!alone) alone = one_off(*r);
        if (!*alone || !one_off(e, list(*r))) return;
      }
      listed.offer(e, *r);
    });
    if (const Held* e = typed ? typed : listed.row) take(*e, *r);
  }
}

}  // namespace

std::optional<int64_t> posted_day(size_t kind, int64_t day, std::optional<int64_t> other_day) {
  if (typed_kind(kind)) return std::nullopt;
  if (kind == held::kMadeIdFile) return other_day;
  return day;
}

void pair_rows(db::Conn& c, int64_t account_id, HeldRows& h, std::vector<NewRow>& rows,
               const std::vector<CallRow>& call, size_t kind) {
  if (call.empty() || rows.empty()) return;
  // Nothing to pair with: the account holds rows of this source only.
  bool others = false;
  for (size_t k = 0; k < kKinds; ++k) others = others || (k != kind && !h.days[k].empty());
  if (!others) return;
  Pairing p(h, rows, call, kind);
  p.learn(c, account_id);
  for (int least : {1, 0}) p.same_day(least);
  for (int least : {1, 0}) p.within_lag(least);
  for (int least : {1, 0}) p.one_offs(least);
  p.near();
}

}  // namespace import::pairing
