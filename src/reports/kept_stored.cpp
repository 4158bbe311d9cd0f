// The kept sums' stored form: a book as bytes for the file, and back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/reports_kept.hpp"

namespace reports::kept {

namespace {

// --- the stored form: numbers as varints (signed ones zigzagged), counts
// before their items, a series as date steps and day amounts: a third of
// the bytes of fixed-width numbers, and the file's pages are what a first
// reading waits for ---

class Writer {
 public:
  // Writes seven bits per byte, lowest group first, with the high bit set on every byte but the
  // last: 300 becomes 0xAC 0x02.
  void u64(uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  // Zigzag mapping, so that small negatives stay short: 0, -1, 1, -2 become 0, 1, 2, 3, since a
  // negative value's doubled bits are flipped by the all-ones mask.
  void i64(int64_t v) { u64((static_cast<uint64_t>(v) << 1) ^ (v < 0 ? ~uint64_t{0} : 0)); }
  void text(const std::string& t) {
    u64(t.size());
    out_ += t;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  // Reads at most ten bytes. It is false when the input ends inside a number, or when the tenth
  // byte still has its high bit set.
  bool u64(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ == in_.size()) return false;
      auto byte = static_cast<unsigned char>(in_[at_++]);
      v |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (byte < 0x80) return true;
    }
    return false;
  }
  bool u32(uint32_t& v) {
    uint64_t w = 0;
    if (!u64(w) || w > UINT32_MAX) return false;
    v = static_cast<uint32_t>(w);
    return true;
  }
  bool i64(int64_t& v) {
    uint64_t w = 0;
    if (!u64(w)) return false;
    // Undoes the zigzag: the low bit picks an all-ones or zero mask for the halved value, so 3
    // gives -2.
    v = static_cast<int64_t>((w >> 1) ^ (0 - (w & 1)));
    return true;
  }
  bool text(std::string& t) {
    uint64_t n = 0;
    // The length is checked against the bytes left before anything is copied, so a damaged length
    // can't read past the end.
    if (!u64(n) || n > in_.size() - at_) return false;
    t.assign(in_.substr(at_, n));
    at_ += n;
    return true;
  }
  // Whether `n` items can still follow, each of at least `size` bytes (a
  // count read from damaged bytes must not size a vector).
  bool room(uint64_t n, size_t size) const { return n <= (in_.size() - at_) / size; }
  bool done() const { return at_ == in_.size(); }

 private:
  std::string_view in_;
  size_t at_ = 0;
};

}  // namespace

// Drops date slots that no series point and no nonzero cash day refers to, and renumbers the
// series' indexes through `to`. With dates A, B, C and only A and C used, the output holds A and
// C, and index 2 becomes 1. Every index in `s.at` must be below `dates.size()`, since `used` is
// indexed without a check. Missing cash days are padded with empty ones.
Book compact(const Book& b) {
  std::vector<char> used(b.dates.size(), 0);
  for (const auto* basis : {&b.accrual, &b.cash})
    for (const auto& [account, s] : *basis)
      for (uint32_t d : s.at) used[d] = 1;
  for (size_t k = 0; k < b.cash_days.size() && k < used.size(); ++k) {
    const CashDay& d = b.cash_days[k];
    if (d.change != 0 || d.in != 0 || d.out != 0) used[k] = 1;
  }
  Book out = b;
  std::vector<uint32_t> to(b.dates.size(), 0);
  out.dates.clear();
  out.cash_days.clear();
  for (size_t k = 0; k < b.dates.size(); ++k) {
    if (!used[k]) continue;
    to[k] = static_cast<uint32_t>(out.dates.size());
    out.dates.push_back(b.dates[k]);
    out.cash_days.push_back(k < b.cash_days.size() ? b.cash_days[k] : CashDay{});
  }
  for (auto* basis : {&out.accrual, &out.cash})
    for (auto& [account, s] : *basis)
      for (uint32_t& d : s.at) d = to[d];
  return out;
}

// Writes the compacted book in this fixed order: dates, flags, each basis's accounts by ascending
// id, one cash day per date, payers, bank counts by id, then the four totals. `decode` reads back
// the same order.
std::string encode(const Book& full) {
  Book b = compact(full);
  Writer w;
  w.u64(b.dates.size());
  for (const std::string& d : b.dates) w.text(d);
  w.u64((b.cash_ok ? 1u : 0u) | (b.has_cash_accounts ? 2u : 0u));
  for (const auto* basis : {&b.accrual, &b.cash}) {
    w.u64(basis->size());
    for (int64_t id : sorted_ids(*basis)) {
      const Series& s = basis->at(id);
      w.i64(id);
      w.u64(s.at.size());
      uint32_t date = 0;
      uint64_t sum = 0;
      for (size_t k = 0; k < s.at.size(); ++k) {
        // Each point is stored as its distance from the one before: the first date step counts
        // from index 0, and the running sum's change is written signed, so a falling sum stays
        // short.
        w.u64(s.at[k] - date);
        w.i64(static_cast<int64_t>(s.through[k] - sum));
        w.u64(s.parts[k]);
        date = s.at[k];
        sum = s.through[k];
      }
    }
  }
  for (const CashDay& d : b.cash_days) {
    w.i64(d.change);
    w.i64(d.in);
    w.i64(d.out);
  }
  w.u64(b.payers.size());
  int64_t payer = 0;
  for (int64_t id : b.payers) {
    // Payers go out as unsigned steps from the previous id, starting from 0; `decode` rejects a
    // list that doesn't strictly ascend.
    w.u64(static_cast<uint64_t>(id) - static_cast<uint64_t>(payer));
    payer = id;
  }
  w.u64(b.bank.size());
  for (int64_t id : sorted_ids(b.bank)) {
    w.i64(id);
    w.i64(b.bank.at(id).txns);
    w.i64(b.bank.at(id).review);
  }
  for (int64_t n : {b.review, b.not_excluded, b.excluded, b.uncategorized}) w.i64(n);
  return w.take();
}

// Any malformed input gives nullopt, never a partial book. Each count is checked against the bytes
// left, at a minimum size per item, before it sizes a vector: one byte per date or payer, two per
// account, three per point, cash day or bank.
std::optional<Book> decode(std::string_view bytes) {
  Reader r(bytes);
  Book b;
  uint32_t n = 0, flags = 0;
  if (!r.u32(n) || !r.room(n, 1)) return std::nullopt;
  b.dates.resize(n);
  for (uint32_t k = 0; k < n; ++k)
    if (!r.text(b.dates[k]) || (k > 0 && !(b.dates[k - 1] < b.dates[k]))) return std::nullopt;
  if (!r.u32(flags) || flags > 3) return std::nullopt;
  b.cash_ok = (flags & 1) != 0;
  b.has_cash_accounts = (flags & 2) != 0;
  for (auto* basis : {&b.accrual, &b.cash}) {
    uint32_t accounts = 0;
    if (!r.u32(accounts) || !r.room(accounts, 2)) return std::nullopt;
    basis->reserve(accounts);
    for (uint32_t a = 0; a < accounts; ++a) {
      int64_t id = 0;
      uint32_t points = 0;
      if (!r.i64(id) || !r.u32(points) || points == 0 || !r.room(points, 3)) return std::nullopt;
      Series s;
      s.at.resize(points);
      s.through.resize(points);
      s.parts.resize(points);
      uint64_t date = 0, sum = 0;
      for (uint32_t k = 0; k < points; ++k) {
        uint64_t step = 0;
        int64_t day = 0;
        // Dates ascend within a series: every step after the first is one
        // or more; a date is there for one amount or more.
        if (!r.u64(step) || !r.i64(day) || !r.u32(s.parts[k]) || s.parts[k] == 0 || (k > 0 && step == 0) ||
            step >= n - date)
          return std::nullopt;
        // The step check keeps each date index below n: with n = 5 and the date at 3, only a step
        // of 1 passes. With n = 0, no series point can pass at all.
        date += step;
        // Wraps modulo 2^64, mirroring the unsigned differences `encode` wrote.
        sum += static_cast<uint64_t>(day);
        s.at[k] = static_cast<uint32_t>(date);
        s.through[k] = sum;
      }
      if (!basis->emplace(id, std::move(s)).second) return std::nullopt;
    }
  }
  // There is one cash day per date, as `compact` leaves them.
  if (!r.room(n, 3)) return std::nullopt;
  b.cash_days.resize(n);
  for (CashDay& d : b.cash_days)
    if (!r.i64(d.change) || !r.i64(d.in) || !r.i64(d.out)) return std::nullopt;
  uint32_t payers = 0;
  if (!r.u32(payers) || !r.room(payers, 1)) return std::nullopt;
  b.payers.resize(payers);
  uint64_t payer = 0;
  for (uint32_t k = 0; k < payers; ++k) {
    uint64_t step = 0;
    if (!r.u64(step)) return std::nullopt;
    payer += step;
    b.payers[k] = static_cast<int64_t>(payer);
    // Ascending, each once.
    if (k > 0 && b.payers[k] <= b.payers[k - 1]) return std::nullopt;
  }
  uint32_t banks = 0;
  if (!r.u32(banks) || !r.room(banks, 3)) return std::nullopt;
  for (uint32_t k = 0; k < banks; ++k) {
    int64_t id = 0;
    BankCounts counts;
    if (!r.i64(id) || !r.i64(counts.txns) || !r.i64(counts.review)) return std::nullopt;
    if (!b.bank.emplace(id, counts).second) return std::nullopt;
  }
  for (int64_t* v : {&b.review, &b.not_excluded, &b.excluded, &b.uncategorized})
    if (!r.i64(*v)) return std::nullopt;
  // Trailing bytes make the whole input invalid.
  if (!r.done()) return std::nullopt;
  return b;
}

}  // namespace reports::kept
