// Pairing new bank rows with the rows another source stored: one transaction
// that a CSV, an OFX/QFX file and the bank sync each list, dated alike or
// not, is stored once.
//
// A transaction is made on one day and posts then or up to 5 days later.
// Sources give one date or both: a card's CSV the day made (its post date
// beside it or not; a "Posting Date" CSV the day posted, as its header says),
// OFX DTPOSTED and DTUSER, the sync its posting and transaction times as
// local days. The same kind of date from two sources may lie a day apart (a
// time stamp at midnight UTC is the day before west of UTC). Two rows can be
// one transaction only where their dates allow it and the stored row's source
// could have listed the new one (its days cover the new row's date of the
// kind it dates by). What two sources are seen to differ by, learned from the
// one-off transactions (the only row of their amount and payee within a week
// in each) in the days both cover, is kept with the account in `import_lags`:
// their own dates' lag, and their posting dates' shift.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "bank/import_held.hpp"
#include "base/db.hpp"

namespace import::pairing {

// A new row that only a row another source stored could hold.
struct NewRow {
  size_t at = 0;  // its place among the call's rows (`CallRow`)
  int64_t amount = 0;
  int64_t day = 0;
  std::optional<int64_t> posted = std::nullopt;  // the day it posted, where its source says
  std::optional<int64_t> made = std::nullopt;    // the day it was made, where its source says
  std::string_view payee;
  std::string_view description;
  std::string_view id;              // the external id it is stored under
  std::optional<bool> date_posted;  // a CSV's date: the day posted (true) or made
  bool held = false;                // the answer
  int64_t with = 0;   // the stored row it was taken for
};

// Every row of the call, as the one-off test and the days the call covers
// count them.
struct CallRow {
  int64_t amount = 0;
  int64_t day = 0;
  std::string_view payee;
};

// The day a row posted, as its source gives it: a CSV's (rows with made ids)
// is its other date, where it has one; OFX and the sync date a row by it.
std::optional<int64_t> posted_day(size_t kind, int64_t day, std::optional<int64_t> other_day);

// Pairs new rows from source `kind` (held::kind_of) with rows the account
// holds from other sources, each stored row standing for one new row at most
// (and none that stands for a row of the new row's statement under another
// id), and learns (and keeps) what each pair of sources differs by. Per
// amount and similar payee, in date order, where several stored rows could
// pair the one whose description agrees first:
// - like with like: posting dates as far apart as the two sources were seen
//   to give them (else the same), or own dates alike where no lag is known;
// - within a learned lag of own dates: one-offs, and a repeated charge where
//   each row lies inside what the other source covers, so a charge listed n
//   times by one and m times by the other is stored max(n, m) times;
// - one-offs of each up to 4 days apart, or as far as a posting may take
//   where one gives the day made and the other the day posted, whatever lag
//   was learned;
// - where no lag is known and not both give a posting date: a row up to 4
//   days away that both could have listed.
// Where the new rows' days don't cover the stored row (two exports that
// meet), the dates must tell: days made that agree, posting dates as the
// sources give them, or the new row's date a day from what the stored row's
// source covers. A row the user typed is the nearest one up to 4 days away.
void pair_rows(db::Conn& c, int64_t account_id, held::HeldRows& h, std::vector<NewRow>& rows,
               const std::vector<CallRow>& call, size_t kind);

}  // namespace import::pairing
