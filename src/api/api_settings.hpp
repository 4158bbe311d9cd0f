// Per-company commands of the month close, the books check, the company
// settings, the disconnection of the card-payment and bank-data services and
// the saving of a CSV file the page has built. Each runs inside the router's
// transaction for the company; refusals are thrown as util::Error.
#pragma once

#include <string>
#include <string_view>

#include "api/api.hpp"

namespace api {

// close_::status of the company.
json close_status(const Ctx& ctx);

// Runs the full books check first: any problem refuses "Orvo found a problem
// in the books, so the month wasn't closed: " + first problem + "."; bank
// warnings without `confirmed` true answer {needs_confirm: true, warnings}.
// Then closes `month` (close_::close's refusals unchanged), stores the
// month's fingerprint and answers {net, status}.
json close_close(const Ctx& ctx);

// Reopens `month` and answers close_::status afterwards.
json close_reopen(const Ctx& ctx);

// The full books check as {ok, problems, warnings, checked_at, entries, compared}.
json check_run(const Ctx& ctx);

// {unbalanced_entries}: journal entries whose lines do not sum to zero.
json diagnostics(const Ctx& ctx);

// The sixteen company settings with their defaults, the two connection flags
// and the data folder.
json settings_get(const Ctx& ctx);

// Checks and stores the given settings one key after another in a fixed
// order; the first bad value answers its sentence and the transaction drops
// the keys already stored. Keys that are absent or of another JSON type are
// left alone. Answers true.
json settings_set(const Ctx& ctx);

// Forgets the card-payment secret key and the connected account's name.
json stripe_disconnect(const Ctx& ctx);

// Forgets the bank-data access URL and unlinks every synced account.
json sync_disconnect(const Ctx& ctx);

// Writes `content` (at most 50,000,000 bytes, else "That export is too
// large") as a new CSV file in the Downloads folder, never replacing a file,
// and answers {path}.
json export_csv(const Ctx& ctx);

// The base name of an exported file: the first 100 characters of `filename`,
// letters and digits of any script, spaces, "-" and "_" kept, every other
// character (and every malformed byte) written as "-".
std::string export_base_name(std::string_view filename);

// Creates a new file in `folder` named base + ".csv", or base + " (n).csv"
// with n = 2, 3, ... for the first name no entry holds, and writes `content`
// to it. The file is created exclusively, so a name taken meanwhile is
// skipped and nothing is ever overwritten. An empty base is written as
// "export". Answers the file's full path; the file system's message on
// failure, after removing the partly written file.
std::string write_new_csv(const std::string& folder, std::string_view base, std::string_view content);

}  // namespace api
