// Bank sync over SimpleFIN Bridge: a setup token is claimed for an access URL
// (claim), the accounts and transactions are downloaded with it (fetch) and
// taken into the books (apply). claim and fetch touch no database and hold no
// lock; apply runs on the caller's connection inside the caller's
// transaction and commits nothing itself.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/db.hpp"
#include "base/http.hpp"
#include "bank/import.hpp"

namespace simplefin {

// The institution of an account.
struct SfOrg {
  std::optional<std::string> name;
  std::optional<std::string> domain;
};

// One transaction as the bridge reports it.
struct SfTxn {
  std::string id;
  int64_t posted = 0;       // Unix seconds
  std::string amount;       // decimal text, signed as the bank gives it
  std::string description;  // "" when absent
  std::optional<std::string> payee;
  std::optional<std::string> memo;
  std::optional<bool> pending;  // absent or null: not pending
  // "transacted_at", when the purchase was made (Unix seconds); a value that
  // is no integer is taken for none: it only helps pair the row with a file's.
  std::optional<int64_t> transacted = std::nullopt;
};

// One bank or card account as the bridge reports it.
struct SfAccount {
  std::string id;
  std::string name;
  std::string balance;                  // decimal text
  std::optional<int64_t> balance_date;  // Unix seconds
  std::optional<SfOrg> org;
  std::vector<SfTxn> transactions;
};

// The whole accounts answer.
struct SfResponse {
  std::vector<std::string> errors;  // the bridge's messages about single connections
  std::vector<SfAccount> accounts;
};

// What one sync did; the answer of sync.connect and sync.run.
struct SyncResult {
  uint64_t accounts = 0;      // bridge accounts processed
  uint64_t new_accounts = 0;  // bank or card accounts created
  uint64_t imported = 0;
  uint64_t duplicates = 0;
  uint64_t auto_filed = 0;
  uint64_t to_review = 0;
  std::vector<std::string> warnings;  // the answer's "errors", in order
  std::vector<std::string> reopened;  // month labels, account after account
};

void to_json(nlohmann::json& j, const SyncResult& r);

// A blocking client: 60 seconds per request, answers up to 32 MB, https
// only. Throws the client's own text when none can be made.
http::Client client();

// Exchanges a setup token for the access URL. Refuses "That doesn't look like
// a SimpleFIN setup token. Copy the whole token from SimpleFIN Bridge.",
// "Invalid setup token", "Invalid setup token (it should decode to an https
// link).", "Couldn't reach SimpleFIN: <why>", "This setup token was already
// used or has expired. Create a new one in SimpleFIN Bridge.", "SimpleFIN
// returned an error (<code> <reason>)" and "SimpleFIN returned an unexpected
// response." (also for a redirect, an answer over the limit or cut short).
std::string claim(std::string_view token);

// Downloads every account with its transactions posted since `start` (Unix
// seconds), authenticating with the credentials of the access URL. Refuses
// "Saved bank connection is invalid. Please reconnect." (before any request),
// "Couldn't reach SimpleFIN: <why>", "Your bank connection was revoked or
// expired. Please reconnect in Bank accounts.", "SimpleFIN returned an error
// (<code> <reason>)" and "Unexpected response from SimpleFIN: <why>" (also
// for a redirect, an answer over the limit or cut short).
SfResponse fetch(std::string_view access_url, int64_t start);

// "%XX" (either case) becomes its byte, every other byte stays; the result is
// read as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// Takes the download into the books: matches or creates each account (by
// external_id "simplefin:<id>"), adds its transactions through
// import::add_rows with source "sync", gives a new account its opening
// balance and records the reported balance. Refuses "You have the maximum
// number of bank and card accounts" and passes on the errors of the database,
// add_rows and the ledger; the caller's transaction then undoes the sync.
SyncResult apply(db::Conn& c, SfResponse response, bool auto_confirm);

// ---------------------------------------------------------------------------
// The steps above, open for tests.

// Claim steps before any request: the claim URL a token decodes to, or the
// token's refusal.
std::string claim_url(std::string_view token);

// Strict standard Base64 (padding required and canonical); nothing on any fault.
std::optional<std::string> base64_decode(std::string_view text);

// "500 Internal Server Error"; "<code> <unknown status code>" without a standard phrase.
std::string status_text(long status);

// What fetch sends for an access URL: the request URL (no credentials) and
// the basic-auth user and password, still percent-encoded; nothing when the
// text is no URL or not https.
struct AccessUrl {
  std::string base;      // serialised URL without credentials, trailing "/" removed
  std::string user;      // "" when none
  std::string password;  // "" when none
};
std::optional<AccessUrl> split_access_url(std::string_view url);

// The accounts answer read from its JSON text; throws "Unexpected response
// from SimpleFIN: <why>".
SfResponse parse_response(std::string_view body);

// The rows a bridge account's transactions give, pending, zero and
// undatable ones skipped.
std::vector<import::Row> rows_of(const SfAccount& account);

// The kind of a new account from its name and reported balance:
// "credit_card", "savings" or "checking".
std::string kind_of(std::string_view name, int64_t balance);

// The local calendar date of Unix seconds; nothing outside the calendar.
std::optional<std::string> local_date(int64_t unix_seconds);

// WHATWG URL parsing, as far as fetch needs it.
namespace url {

struct Url {
  std::string scheme;  // lower case
  std::string user;    // percent-encoded as the URL holds it
  std::string password;
  std::string host;              // serialised host
  std::optional<uint16_t> port;  // nothing for the scheme's default
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// The URL of an absolute text, or nothing when it is none. Only schemes with
// an authority ("https", "http", "ws", "wss", "ftp") are read; any other
// scheme gives nothing.
std::optional<Url> parse(std::string_view text);

// The URL's text.
std::string serialize(const Url& u);

}  // namespace url

}  // namespace simplefin
