// What importing a statement file asks the user first: a file kept in another
// currency than the books' US dollars, and a file that names another account
// than the one it goes into. The command asks them through the needs_confirm
// answer and stores nothing until they are confirmed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "bank/import.hpp"
#include "books/check.hpp"

namespace import {

// The kinds of the questions below.
inline constexpr std::string_view kAskAccountKind = "account_kind";
inline constexpr std::string_view kAskAccountNumber = "account_number";
inline constexpr std::string_view kAskCurrency = "currency";

// The English name of a currency code, in the plural ("Canadian dollars" for
// "CAD"); nothing for a code the table doesn't hold.
std::optional<std::string_view> currency_name(std::string_view code);

// The questions for importing the previewed file into bank or card account
// `account_id`, in this order (suggestion always empty):
// - kAskAccountKind: a card statement into a checking or savings account, or a
//   bank statement into a card;
// - kAskAccountNumber: the file's account number ends in other digits than the
//   account's last 4 (neither ends with the other; asked only when both are known);
// - kAskCurrency: the file names a currency other than USD, then one for each
//   currency its lines name for their own amounts (Preview::line_currencies).
// Without an account only the currency is asked. An account that takes no
// rows (none, archived, or not a bank or card account) asks nothing: storing
// into it is refused anyway. Database errors pass through.
std::vector<check::Question> file_questions(db::Conn& c, std::optional<int64_t> account_id, const Preview& p);

}  // namespace import
