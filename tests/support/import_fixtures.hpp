// What the statement readers' tests share: fixture files read whole, the
// refusals they expect, and mappings and rows shown as one line of text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bank/import.hpp"
#include "testenv.hpp"

namespace import_fixtures {

const char* const kNoColumns =
    "We couldn't recognize the columns in this file. It needs a date, a description and an amount (or debit "
    "and "
    "credit) column.";
const char* const kNoRows =
    "We couldn't find any transactions in this file. Is it a CSV, OFX or QFX export from your bank?";

// A file of tests/fixtures/statements.
inline std::string statement(const std::string& name) {
  return testenv::read_file(std::filesystem::path(TLW_FIXTURES) / "statements" / name);
}

inline std::string show(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "-"; }

// "header_row d=.. desc=.. amt=.. deb=.. cred=..", then " fee=.." and " st=.."
// when the mapping has those columns.
inline std::string show(const import::Mapping& m) {
  return std::to_string(m.header_row) + " d=" + show(m.date) + " desc=" + show(m.description) +
         " amt=" + show(m.amount) + " deb=" + show(m.debit) + " cred=" + show(m.credit) +
         (m.fee ? " fee=" + show(m.fee) : "") + (m.status ? " st=" + show(m.status) : "");
}

inline std::string show(const import::Row& r) {
  return r.date + " " + std::to_string(r.amount) + " " + r.description + " " + r.external_id.value_or("-");
}

inline std::vector<std::string> show(const std::vector<import::Row>& rows) {
  std::vector<std::string> out;
  for (const import::Row& r : rows) out.push_back(show(r));
  return out;
}

}  // namespace import_fixtures
