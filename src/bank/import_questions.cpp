// Questions asked before a statement file is stored.
#include "bank/import_questions.hpp"

#include <string>
#include <utility>

#include "base/db.hpp"

namespace import {

namespace {

// Codes met in bank statements, with their English names in the plural, as a
// sentence says "in euros".
constexpr std::pair<std::string_view, std::string_view> kCurrencies[] = {
    {"AED", "UAE dirhams"},         {"ARS", "Argentine pesos"},    {"AUD", "Australian dollars"},
    {"BRL", "Brazilian reais"},     {"CAD", "Canadian dollars"},   {"CHF", "Swiss francs"},
    {"CLP", "Chilean pesos"},       {"CNY", "Chinese yuan"},       {"COP", "Colombian pesos"},
    {"CZK", "Czech korunas"},       {"DKK", "Danish kroner"},      {"EUR", "euros"},
    {"GBP", "British pounds"},      {"HKD", "Hong Kong dollars"},  {"HUF", "Hungarian forints"},
    {"IDR", "Indonesian rupiahs"},  {"ILS", "Israeli shekels"},    {"INR", "Indian rupees"},
    {"ISK", "Icelandic kronur"},    {"JPY", "Japanese yen"},       {"KRW", "South Korean won"},
    {"MXN", "Mexican pesos"},       {"MYR", "Malaysian ringgits"}, {"NOK", "Norwegian kroner"},
    {"NZD", "New Zealand dollars"}, {"PEN", "Peruvian soles"},     {"PHP", "Philippine pesos"},
    {"PLN", "Polish zlotys"},       {"RON", "Romanian lei"},       {"SAR", "Saudi riyals"},
    {"SEK", "Swedish kronor"},      {"SGD", "Singapore dollars"},  {"THB", "Thai baht"},
    {"TRY", "Turkish lira"},        {"TWD", "New Taiwan dollars"}, {"ZAR", "South African rand"},
};

// "Canadian dollars (CAD)", or "another currency (XOF)" for a code the table
// doesn't hold.
std::string currency_words(const std::string& code) {
  // A code the table holds reads as its name with the code after it ("CAD" gives "Canadian dollars
  // (CAD)"). An unknown code is still shown in brackets, and an empty code gives just "another
  // currency".
  if (auto name = currency_name(code)) return std::string(*name) + " (" + code + ")";
  return code.empty() ? "another currency" : "another currency (" + code + ")";
}

// Used for the file-wide currency; line_currency_message below differs only in saying "Some
// lines".
std::string currency_message(const std::string& code) {
  return "This statement is in " + currency_words(code) +
         ", and its amounts would be stored as they are, without conversion, in books kept in US dollars.";
}

std::string line_currency_message(const std::string& code) {
  return "Some lines of this statement are in " + currency_words(code) +
         ", and their amounts would be stored as they are, without conversion, in books kept in US dollars.";
}

}  // namespace

// Linear scan of the table, matched exactly and case-sensitively, so "cad" finds no name.
std::optional<std::string_view> currency_name(std::string_view code) {
  for (const auto& [c, name] : kCurrencies) {
    if (c == code) return name;
  }
  return std::nullopt;
}

std::vector<check::Question> file_questions(db::Conn& c, std::optional<int64_t> account_id,
                                            const Preview& p) {
  std::vector<check::Question> out;
  if (account_id) {
    // The WHERE clause filters out archived and non-bank accounts. Such an account returns no row
    // here.
    db::Stmt st =
        c.query("SELECT name, subtype, last4 FROM accounts WHERE id = ?1 AND is_bank = 1 AND archived = 0",
                *account_id);
    // With no row, the function returns before any question is added, currency questions included,
    // so an account that takes no rows asks nothing.
    if (!st.step()) return out;
    const std::string name = st.str(0);
    const std::string subtype = st.str(1);
    const std::string last4 = st.str(2);
    // Only checking and savings count as bank here. A subtype that is neither this nor credit_card
    // triggers no kind question either way.
    const bool bank = subtype == "checking" || subtype == "savings";
    if (p.statement == "card" && bank) {
      out.push_back({std::string(kAskAccountKind),
                     "This file is a credit card statement, but " + name + " is a bank account.",
                     std::nullopt});
    }
    if (p.statement == "bank" && subtype == "credit_card") {
      out.push_back({std::string(kAskAccountKind),
                     "This file is a bank account statement, but " + name + " is a credit card.",
                     std::nullopt});
    }
    const std::string file = p.account_last4.value_or("");
    // Digits match when either string ends with the other: file "001234" against last4 "1234" asks
    // nothing, while "5678" against "1234" asks. An empty value on either side skips the check.
    if (!file.empty() && !last4.empty() && !file.ends_with(last4) && !last4.ends_with(file)) {
      out.push_back({std::string(kAskAccountNumber),
                     "This file is for the account ending " + file + ", but " + name + " ends " + last4 + ".",
                     std::nullopt});
    }
  }
  // Added after the account questions, so the answer keeps the order the header gives. An absent
  // currency or USD asks nothing.
  if (p.currency && *p.currency != "USD") {
    out.push_back({std::string(kAskCurrency), currency_message(*p.currency), std::nullopt});
  }
  // Each code gets its own question, in the order the preview lists them.
  for (const std::string& code : p.line_currencies) {
    out.push_back({std::string(kAskCurrency), line_currency_message(code), std::nullopt});
  }
  return out;
}

}  // namespace import
