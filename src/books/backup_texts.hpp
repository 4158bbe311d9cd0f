// What restored books may hold: the texts and settings this program writes.
#pragma once

#include "base/db.hpp"

namespace backup {

// Refuses "That backup holds text or settings Tallowmere doesn't write, so it
// can't be restored." for books with text that is not UTF-8 (or bytes in a
// text column), an account whose name is empty by util::name_text's rule, or
// a setting outside what the Settings screen and the invoices write.
// Otherwise keeps account names by that rule (cut to util::kNameMost
// characters) and stores books_start in its canonical form. Changes only
// the books of `c`, inside the caller's transaction.
void tidy_restored(db::Conn& c);

}  // namespace backup
