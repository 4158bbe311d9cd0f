// The payee a bank description names, and the lower-cased text that rules,
// keywords and customer names are searched in. Pure text work: nothing here
// reads the books.
#pragma once

#include <string>
#include <string_view>

namespace categorize {

// The short payee name of a bank description ("SQ *BLUE BOTTLE COFFEE #123
// OAKLAND CA" -> "Blue Bottle Coffee Oakland"); the trimmed description when
// nothing of it is left. Pure; never throws. Malformed UTF-8 is read with
// each bad sequence as U+FFFD, so the answer is always valid UTF-8.
std::string normalize_payee(std::string_view description);

// Whether a description, its numbers and punctuation set aside, is only a
// bank's word for the kind of transaction ("CHECK #1043", "ck 1043 03/02",
// "DEPOSIT"): rows so described share that word as their payee, whoever was
// paid. False for a description with no letters at all.
bool names_no_payee(std::string_view description);

// Lower case under full Unicode case mapping (the texts rules, keywords and
// customer names are searched in).
std::string lower(std::string_view text);

// The haystack of a row: its description and its payee, each lower-cased,
// joined by one space.
std::string haystack(std::string_view description, std::string_view payee);

// The text without Unicode white space at either end.
std::string trim(std::string_view text);

}  // namespace categorize
