// Per-company commands on the chart of accounts, the bank and card accounts
// and the filing rules. Each runs inside the router's transaction for the
// company; refusals are thrown as util::Error and roll back everything the
// command wrote.
#pragma once

#include "api/api.hpp"

namespace api {

// Every account, hidden and bank accounts included, by type, code and name:
// {id, code, name, type, subtype, is_bank, archived, used (journal lines)}.
json accounts_list(const Ctx& ctx);

// A new category {id} under the lowest free code of its type's range.
// Refuses name_arg's sentences ("a name"), "Invalid account type", "Invalid
// category kind" (only "cogs", and only for expenses), a name taken ignoring
// case (visible: "You already have a category called \"<name>\"", hidden: the
// "already exists but is hidden" sentence), and "You have the maximum number
// of categories of this kind".
json accounts_create(const Ctx& ctx);

// Renames (`name`) and/or hides or shows (`archived`, a JSON boolean) an
// account; answers true. Refuses "Category not found", "You already have a
// category called \"<name>\" (it may be hidden)", and "This category is
// needed by the app and can't be hidden" for the protected kinds.
json accounts_update(const Ctx& ctx);

// The visible bank and card accounts with balances and counts.
json bank_list(const Ctx& ctx);

// A new bank or card account {id}, with its opening balance when
// `opening_balance` is given, or the needs_confirm answer while its questions
// are not confirmed. Refuses name_arg's sentences ("an account name"),
// "Account type must be checking, savings or credit card", "Enter only the
// last 4 digits", the opening amount's and date's sentences, a closed month,
// and "You have the maximum number of bank and card accounts".
json bank_create(const Ctx& ctx);

// Changes the given `name`, `last4`, `institution` of a bank or card account;
// answers true. Refuses "Account not found", "Enter only the last 4 digits".
json bank_update(const Ctx& ctx);

// Hides a used bank or card account and unlinks it from bank sync, or deletes
// one that was never used (with its opening entry); answers true. Refuses
// "Account not found" and a closed month.
json bank_archive(const Ctx& ctx);

// Replaces the account's opening balance; answers true, or the needs_confirm
// answer. Refuses "Account not found", the amount's and date's sentences and
// a closed month.
json bank_opening(const Ctx& ctx);

// {date, amount} of the account's opening balance as the user typed it (a
// card's sign turned back), or null.
json bank_opening_get(const Ctx& ctx);

// Every rule {id, match_text, direction, category_id, category} by text.
json rules_list(const Ctx& ctx);

// Stores a rule and files the review queue by it: {also_filed: n}. Refuses
// "Rule text should be 2 to 100 characters", a bad direction and an unusable
// category (check_direction's and check_category's sentences).
json rules_create(const Ctx& ctx);

// Deletes a rule; answers true. Refuses "Rule not found".
json rules_delete(const Ctx& ctx);

}  // namespace api
