// Pairing new bank rows with the rows another source stored: one transaction
// that a CSV, an OFX/QFX file and the bank sync each list, dated alike or
// not, is stored once.
//
// Sources date a transaction their own way: a card's CSV by the day it was
// made, OFX and the sync by the day it posted, 0 to 4 days later. Between two
// sources, rows are compared on the date both give (a CSV's posting-date
// column against an OFX's DTPOSTED), else on their own dates, shifted by the
// lag learned for that pair of sources: which of the two dates later and by
// how much, learned from the one-off transactions (the only row of their
// amount and payee within a week in each) in the days both cover, and kept
// with the account in `import_lags`.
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
  std::optional<int64_t> posted;  // the day it posted, where its source says
  std::optional<int64_t> made;    // the day it was made, where its source says
  std::string_view payee;
  std::string_view description;
  std::string_view id;  // the external id it is stored under
  std::optional<bool> date_posted;  // a CSV's date: the day posted (true) or made
  bool held = false;    // the answer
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
// holds from other sources, each stored row standing for one new row at most,
// and learns (and keeps) the lag of each pair of sources from this call's
// one-offs in the days both cover. Per amount and similar payee, in date
// order, where several stored rows could pair the one whose description
// agrees first:
// - on the same date, where both give a posting date, or the lag is none or
//   not known yet (a day listed by both lists the same charges);
// - within a learned lag, where it is one: one-offs wherever they are, and a
//   repeated charge where each row lies inside what the other source covers
//   (shifted by the lag), so a charge listed n times by one and m times by
//   the other is stored max(n, m) times and none is lost at the edges;
// - where no lag (or none) is known and not both give a posting date: a row up to 4
//   days away that both could have listed (inside the call's days, ends
//   excluded, or its source lists days around it within a week and no other
//   listing of the charge lies beyond), or one-offs of both up to 4 days
//   apart where the two exports meet.
// A row the user typed is the nearest one up to 4 days away, preferred over
// the last kind.
void pair_rows(db::Conn& c, int64_t account_id, held::HeldRows& h, std::vector<NewRow>& rows,
               const std::vector<CallRow>& call, size_t kind);

}  // namespace import::pairing
