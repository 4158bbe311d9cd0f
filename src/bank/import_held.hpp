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

// A source as the duplicate tests tell them apart: the stored source and
// whether with the bank's ids. A statement's CSV and its OFX export are both
// stored as "file", but one has the bank's ids and the other not, so they
// count as different sources. An OFX line without a FITID counts as one with
// the bank's id: it is dated as the file's other rows are.
size_t kind_of(std::string_view stored, bool with_bank_id);
inline constexpr size_t kKinds = 6;
inline bool typed_kind(size_t kind) { return kind < 2; }
// A statement's rows without the bank's ids: a CSV's (and the sample books').
inline constexpr size_t kMadeIdFile = 4;

// An entry of the by-amount index: a stored row with its place in read order.
struct Held {
  int64_t day = 0;
  size_t order = 0;
  Existing row;
  bool bank_id = false;
  size_t kind = 0;
  std::string description;
  std::optional<int64_t> other_day;  // the other date its source gave
};

// Whether the row's id is the bank's own rather than one made from its
// contents.
bool bank_id(std::string_view external_id);

// The account's stored rows: duplicate-key counts and, by amount, the rows
// with a readable date sorted by day.
struct HeldRows {
  // Of the rows of the new rows' own source, rows the user typed, and rows
  // whose date isn't readable: the rows another source stored are paired
  // instead (see import_pairing.hpp), since that source may date them
  // otherwise.
  std::unordered_map<std::string, int64_t> key_counts;
  std::unordered_map<int64_t, std::vector<Held>> by_amount;
  std::unordered_set<int64_t> matched;  // ids a new row of this call already stands for
  // The bank ids of stored rows, each with and without what follows its
  // last "#", as the id, date and amount: where a row of the same bank id
  // may be held under another form of it.
  std::unordered_set<std::string> stems;
  // Per source (kind_of), the days it holds rows on, in order.
  std::array<std::vector<int64_t>, kKinds> days;
  // The bank ids of rows of other sources that earlier imports took for a
  // stored row (by its id): a statement lists a transaction under one id.
  std::unordered_map<int64_t, std::vector<std::string>> twins;
  // Whether the account's CSV statements date rows by the day posted or made.
  std::optional<bool> csv_date_posted;
};

// The account's rows that a duplicate test or the pairing of new rows of
// days first..last (nothing: no row has a readable date) and of these
// amounts from source `kind` could meet; of a row of another amount only its
// day. `bank_ids`: whether any new row has an external id.
HeldRows read_held(db::Conn& c, int64_t account_id, std::optional<std::pair<int64_t, int64_t>> span,
                   const std::unordered_set<int64_t>& amounts, size_t kind, bool bank_ids);

// Of the new rows of one duplicate key from source `kind` whose ids were
// made (each given by its description), which the stored rows of that key
// hold: as many as the account holds, those whose description one of them
// agrees with first, then in file order.
std::vector<bool> held_by_key(const HeldRows& h, std::string_view key, int64_t amount, int64_t day,
                              std::string_view payee, size_t kind, const std::vector<std::string_view>& texts);

// A row held by its duplicate key takes one stored row of that key out of
// the pairing's reach: one whose description agrees first, then one of its
// own source. Answers the row it took, if any.
const Held* claim_same_key(HeldRows& h, int64_t amount, int64_t day, std::string_view payee, size_t kind,
                           std::string_view description);

// How well two descriptions of one amount agree: 2 the same text (any letter
// case), 1 the same numbers of three digits or more (a check's number), else 0.
int agreement(std::string_view a, std::string_view b);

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
