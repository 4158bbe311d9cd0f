// The company database's format: its tables, the migrations to the current
// version, and the settings table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/db.hpp"

namespace schema {

inline constexpr int64_t kVersion = 5;

// Brings the database to kVersion, one version per transaction. Each version
// runs under BEGIN IMMEDIATE and re-reads user_version inside it, so two
// connections migrating one file at once both succeed. Throws the SQL
// layer's message; earlier versions that committed stay. A database above
// kVersion (written by a newer program) is left unchanged. Relies on the
// connection's busy timeout to wait for another connection's write lock.
void migrate(db::Conn& c);

// The value of a setting, or nothing when the key is absent.
std::optional<std::string> get_setting(db::Conn& c, std::string_view key);

// Inserts or replaces a setting inside the caller's transaction.
void set_setting(db::Conn& c, std::string_view key, std::string_view value);

}  // namespace schema
