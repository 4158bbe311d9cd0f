// The rows an account already holds, as add_rows's duplicate tests read them:
// counts of their duplicate keys, the by-amount index of the near match, and
// the forms a bank id took when earlier builds stored it (its "#2", "#3", ...
// of a repeated FITID, an id cut at 200 characters).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bank/import.hpp"
#include "base/db.hpp"
#include "base/util.hpp"

namespace import::held {

// "manual" and "sync" as they are; any other source is stored as "file".
std::string stored_source(std::string_view source);

// A row's duplicate key: date, "|", amount in cents, "|", payee in lower case.
std::string dup_key(std::string_view date, int64_t amount, std::string_view payee);

// The first `limit` characters of UTF-8 text.
std::string first_chars(std::string_view s, size_t limit);

int64_t day_number(const util::Date& d);

// An entry of the by-amount index: a stored row with its place in read order.
struct Held {
  int64_t day = 0;
  size_t order = 0;
  Existing row;
  bool bank_id = false;
};

// Whether the row's id is the bank's own rather than one made from its
// contents. A statement's CSV and its OFX export are both stored as "file",
// but one has the bank's ids and the other not, so for the near match they
// count as different sources.
bool bank_id(std::string_view external_id);

// The account's stored rows: duplicate-key counts and, by amount, the rows
// with a readable date sorted by day.
struct HeldRows {
  std::unordered_map<std::string, int64_t> key_counts;
  std::unordered_map<int64_t, std::vector<Held>> by_amount;
  std::unordered_set<int64_t> matched;  // ids a new row of this call already stands for
  // The bank ids of stored rows, each with and without what follows its
  // last "#", as the id, date and amount: where a row of the same bank id
  // may be held under another form of it.
  std::unordered_set<std::string> stems;
  // Per source (and whether with the bank's ids), the days it holds rows on,
  // in order.
  std::array<std::vector<int64_t>, 6> days;
};

// The account's rows that a duplicate test of `rows` could meet.
HeldRows read_held(db::Conn& c, int64_t account_id, const std::vector<Row>& rows);

// A row held by its duplicate key takes one stored row of that key out of
// the near match's reach, one of its own source first.
void claim_same_key(HeldRows& h, int64_t amount, int64_t day, std::string_view payee, std::string_view source,
                    bool with_bank_id);

// A new row that only a near match could find held.
struct NearRow {
  int64_t amount = 0;
  int64_t day = 0;
  std::string_view payee;
  bool with_bank_id = false;
  bool held = false;  // the answer
};

// Pairs new rows with stored rows of another source of the same amount and a
// similar payee (or none on one side), each stored row with one new row at
// most, the rows in date order: first those of the same day, then up to 4
// days apart. Apart by days, a stored row the user typed is the nearest one;
// a row of a statement or the bank sync is the earliest one that both could
// have listed: it lies inside the new rows' period (the first to the last of
// `days`, the distinct days of every row of the call in order; ends excluded,
// which may be cut mid-day), or its source lists days around the new row's,
// each at most a week away, with no other day of the new rows between them,
// and the charge no other time around it.
// Otherwise the two are taken for distinct transactions, such as a daily fare
// on the last day of one export and the first of the next.
void near_matches(HeldRows& h, std::vector<NearRow>& rows, std::string_view source,
                  const std::vector<int64_t>& days);

// A row's bank id as the duplicate tests see it.
struct BankId {
  std::string bank;    // "ofx:" and the FITID, "sf:" and the bridge's id, ...
  std::string suffix;  // a repeated FITID's made "#" and 16 hex digits, or nothing
  // An id too long to store whole keeps its first 150 characters and a
  // digest of the whole in place of the rest: ids alike in their first 200
  // characters stay apart, and a made suffix still fits after it.
  std::optional<std::string> shortened;  // when the bank id with a suffix would be too long
  bool long_bank = false;                // the bank id alone is too long
  std::string stored;                    // the id the row is stored under
};

BankId bank_id_of(const std::string& external_id);

// The account's rows of one date, amount and description, read by their
// ids; prepared once per call.
class SameRowIds {
 public:
  explicit SameRowIds(db::Conn& c);
  // How many rows of this bank id with the row's date, amount and
  // description the account holds. Only asked of the database when a stored
  // row of the bank id (in any form) has the date and amount.
  int64_t count(const HeldRows& held, int64_t account_id, const BankId& b, const std::string& date,
                int64_t amount, const std::string& description);

 private:
  db::Stmt stmt_;
};

}  // namespace import::held
