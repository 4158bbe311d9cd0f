// Per-company commands on bank transactions and statement files. Each runs
// inside the router's transaction for the company; refusals are thrown as
// util::Error and roll back everything the command wrote.
#pragma once

#include "api/api.hpp"

namespace api {

// Transaction rows, newest first (date, then id). Optional filters: `status`
// ("review", "excluded", "uncategorized"; anything else lists every row that
// is not excluded), `account_id`, `category_id` (an uncategorized account
// also lists the unfiled rows of its sign), `from`, `to` (compared as text),
// `search` (description, payee, category, note or amount), `limit` (500,
// clamped to 1..5000).
json txns_list(const Ctx& ctx);

// {review, all, excluded}: rows in review, rows not excluded, excluded rows.
json txns_counts(const Ctx& ctx);

// Adds one typed row (source "manual") and answers the import::ImportResult,
// or the needs_confirm answer when the pre-save questions are not confirmed.
// Refuses "Invalid date: <text>", "Not a valid amount", "Enter a description
// and a non-zero amount", a closed month, and add_rows' sentences. With an
// integer `category_id` the new row is then filed as txns.categorize files it.
json txns_add(const Ctx& ctx);

// Files `ids` under `category_id` (a bank or card account pairs each with an
// opposite row within 7 days when there is one), stores an optional rule
// (`rule_text`, `rule_direction`), refreshes the review queue and answers
// {also_filed}. Refuses "Rule text should be 2 to 100 characters",
// "Transaction not found", "A transaction can't be filed to its own account"
// and the category's, the ledger's and the closed month's sentences.
json txns_categorize(const Ctx& ctx);

// Confirms the rows of `ids` that are in review and filed to a real category
// (a proposed transfer is paired), refreshes the queue, answers {also_filed}.
// Refuses "Transaction not found".
json txns_confirm(const Ctx& ctx);

// Excludes the rows of `ids` (undoing pairs and invoice matches); true.
json txns_exclude(const Ctx& ctx);

// Puts excluded rows of `ids` back in review with a fresh suggestion, never
// confirmed; other ids are skipped. Refuses a closed month. Answers true.
json txns_restore(const Ctx& ctx);

// Undoes the transfer pair of row `id`; true.
json txns_unpair(const Ctx& ctx);

// Sets row `id`'s note (trimmed). Refuses "Notes can be up to 1,000
// characters" and "Transaction not found". Answers true.
json txns_note(const Ctx& ctx);

// Reads the statement `text` with an optional `mapping` (one that doesn't
// read: "The column mapping isn't in the expected form"): the
// import::Preview with its first 8 rows, `total`, the number of rows found,
// and `questions`, what import.commit would ask (import::file_questions, for
// the optional `account_id`).
json import_preview(const Ctx& ctx);

// Reads the statement as import.preview does; when import::file_questions
// has any and `confirmed` isn't JSON true, answers the needs_confirm answer
// and stores nothing. Otherwise negates every amount when `flip` is JSON
// true, and adds the rows to `account_id` (source "ofx" or "csv"); answers
// the import::ImportResult.
json import_commit(const Ctx& ctx);

}  // namespace api
