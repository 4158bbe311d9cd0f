// The chart of accounts: the default chart of a new company and the lookups
// that find an account by its role (type + subtype) or by its name. Nothing
// here looks an account up by code or id. Every function runs plain
// statements on the caller's connection and joins the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/db.hpp"

namespace coa {

// Inserts the default chart: the common rows, then the rows of `industry`
// ("self_storage" exactly; any other text takes the general rows). Throws the
// storage engine's message at the first failing insert; rows already
// inserted stay for the caller's transaction to keep or roll back.
void install(db::Conn& c, std::string_view industry);

// The lowest-coded account (by code text, archived or not) with exactly this
// type and subtype. Throws "Missing <type> account of kind '<subtype>'" when
// there is none, and on any other failure.
int64_t find_subtype(db::Conn& c, std::string_view type, std::string_view subtype);

// The first active account whose name equals `name` ignoring letter case;
// nothing when there is none. Never throws for a database failure.
std::optional<int64_t> find_by_name(db::Conn& c, std::string_view name);

// The account of this type and subtype, created (not archived, not a bank
// account) when there is none; a name already taken, archived accounts
// included, gets " (app)" appended. Throws the storage engine's message.
int64_t ensure(db::Conn& c, std::string_view code, std::string_view name, std::string_view type,
               std::string_view subtype);

// The first of lowest, lowest + step, ... up to highest that no account's
// code holds, as text; nothing when none is free or the read fails.
std::optional<std::string> free_code(db::Conn& c, int64_t lowest, int64_t highest, int64_t step);

// A free code for a new bank (1000-1099) or, for type "liability", card
// account (2000-2099); none: "You have the maximum number of bank and card
// accounts".
std::string next_bank_code(db::Conn& c, std::string_view type);

}  // namespace coa
