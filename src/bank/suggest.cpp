// The steps of the suggestion, tried in order for one row: card payout,
// invoice payment, the user's rules, a transfer, the payee's history, a
// keyword, or nothing; with the fixed lists of transfer words and keywords.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bank/filer_state.hpp"
#include "bank/payee.hpp"
#include "base/util.hpp"
#include "books/coa.hpp"
#include "sales/invoices.hpp"
#include "sales/stripe.hpp"

namespace categorize {

namespace {

// ---------------------------------------------------------------------------
// The fixed lists of the suggestion

constexpr std::array<std::string_view, 9> kTransferWords = {
    "transfer",     "xfer", "payment thank you", "autopay", "online payment", "credit card payment",
    "card payment", "epay", "payment - thank"};

// Which way the money must move for a keyword to apply.
enum class Dir { kIn, kOut };

// The text is searched for in the row's hay. The category is an account name, looked up through
// category_named.
struct Keyword {
  std::string_view text;
  std::string_view category;
  Dir dir;
};

// Account names, not ids: a keyword whose name has no account in the chart is passed over.
constexpr std::string_view kAds = "Advertising & marketing";
constexpr std::string_view kOffice = "Office, software & supplies";
constexpr std::string_view kFuel = "Vehicle & fuel";
constexpr std::string_view kRepairs = "Repairs & maintenance";
constexpr std::string_view kUtilities = "Utilities & phone";
constexpr std::string_view kInsurance = "Insurance";
constexpr std::string_view kMeals = "Meals";
constexpr std::string_view kTravel = "Travel";
constexpr std::string_view kShipping = "Shipping & postage";
constexpr std::string_view kWages = "Wages & payroll";
constexpr std::string_view kFees = "Bank & payment fees";
constexpr std::string_view kPropertyTax = "Property taxes";
constexpr std::string_view kLicenses = "Taxes & licenses";
constexpr std::string_view kOtherIncome = "Other income";
constexpr std::string_view kSales = "Sales";
constexpr std::string_view kStorageRent = "Storage rent";

// Short names so each table row fits one line.
constexpr Dir kOut = Dir::kOut;
constexpr Dir kIn = Dir::kIn;

// Searched in order: the first keyword found wins, so a longer or more
// specific text stands before any text it contains ("uber eats" before
// "uber", "t-mobile" before "mobil" so that phone bills are not fuel).
constexpr std::array<Keyword, 91> kKeywords = {{
    {"google ads", kAds, kOut},
    {"facebk", kAds, kOut},
    {"facebook", kAds, kOut},
    {"meta ads", kAds, kOut},
    {"yelp", kAds, kOut},
    {"sparefoot", kAds, kOut},
    {"adobe", kOffice, kOut},
    {"google", kOffice, kOut},
    {"microsoft", kOffice, kOut},
    {"zoom", kOffice, kOut},
    {"dropbox", kOffice, kOut},
    {"slack", kOffice, kOut},
    {"github", kOffice, kOut},
    {"openai", kOffice, kOut},
    {"anthropic", kOffice, kOut},
    {"intuit", kOffice, kOut},
    {"apple.com", kOffice, kOut},
    {"storedge", kOffice, kOut},
    {"sitelink", kOffice, kOut},
    {"storable", kOffice, kOut},
    {"cubby", kOffice, kOut},
    {"ccstorage", kOffice, kOut},
    {"t-mobile", kUtilities, kOut},
    {"shell", kFuel, kOut},
    {"chevron", kFuel, kOut},
    {"exxon", kFuel, kOut},
    {"mobil", kFuel, kOut},
    {"arco", kFuel, kOut},
    {"speedway", kFuel, kOut},
    {"wawa", kFuel, kOut},
    {"home depot", kRepairs, kOut},
    {"lowe's", kRepairs, kOut},
    {"lowes", kRepairs, kOut},
    {"ace hardware", kRepairs, kOut},
    {"menards", kRepairs, kOut},
    {"comcast", kUtilities, kOut},
    {"xfinity", kUtilities, kOut},
    {"verizon", kUtilities, kOut},
    {"at&t", kUtilities, kOut},
    {"spectrum", kUtilities, kOut},
    {"pg&e", kUtilities, kOut},
    {"edison", kUtilities, kOut},
    {"electric", kUtilities, kOut},
    {"water", kUtilities, kOut},
    {"waste management", kUtilities, kOut},
    {"energy", kUtilities, kOut},
    {"state farm", kInsurance, kOut},
    {"geico", kInsurance, kOut},
    {"progressive", kInsurance, kOut},
    {"insurance", kInsurance, kOut},
    {"uber eats", kMeals, kOut},
    {"doordash", kMeals, kOut},
    {"grubhub", kMeals, kOut},
    {"starbucks", kMeals, kOut},
    {"mcdonald", kMeals, kOut},
    {"chipotle", kMeals, kOut},
    {"uber", kTravel, kOut},
    {"lyft", kTravel, kOut},
    {"airbnb", kTravel, kOut},
    {"marriott", kTravel, kOut},
    {"hilton", kTravel, kOut},
    {"delta air", kTravel, kOut},
    {"united air", kTravel, kOut},
    {"southwest", kTravel, kOut},
    {"american air", kTravel, kOut},
    {"staples", kOffice, kOut},
    {"office depot", kOffice, kOut},
    {"uline", kOffice, kOut},
    {"usps", kShipping, kOut},
    {"fedex", kShipping, kOut},
    {"ups ", kShipping, kOut},
    {"gusto", kWages, kOut},
    {"adp ", kWages, kOut},
    {"paychex", kWages, kOut},
    {"service charge", kFees, kOut},
    {"monthly fee", kFees, kOut},
    {"overdraft", kFees, kOut},
    {"wire fee", kFees, kOut},
    {"stripe fee", kFees, kOut},
    {"property tax", kPropertyTax, kOut},
    {"county tax", kPropertyTax, kOut},
    {"secretary of state", kLicenses, kOut},
    {"franchise tax", kLicenses, kOut},
    {"interest paid", kOtherIncome, kIn},
    {"interest payment", kOtherIncome, kIn},
    {"interest earned", kOtherIncome, kIn},
    {"stripe", kSales, kIn},
    {"square inc", kSales, kIn},
    {"storedge", kStorageRent, kIn},
    {"sitelink", kStorageRent, kIn},
    {"cubby", kStorageRent, kIn},
}};

// Lower-cases the text and looks for any listed word as a substring: "ONLINE PAYMENT THANK YOU"
// matches "payment thank you".
bool has_transfer_word(std::string_view description) {
  const std::string text = lower(description);
  for (std::string_view w : kTransferWords) {
    if (contains(text, w)) return true;
  }
  return false;
}

}  // namespace

// Reads one row through the prepared row_sql, in column order. The hay is then built from
// description and payee for the rule and keyword steps to search.
Row Filer::State::read_row(int64_t id) {
  Prepared::Use st = row_sql.use(c, id);
  // An id with no row is an error, not an empty suggestion.
  if (!st->step()) throw util::Error("Query returned no rows");
  Row r{id,         st->i64(0),     st->str(1), st->str(2), st->str(3), st->i64(4), st->i64(5) != 0,
        st->str(6), st->opt_i64(7), st->str(8), {}};
  r.hay = haystack(r.description, r.payee);
  return r;
}

// ---------------------------------------------------------------------------
// The steps of the suggestion; each answers nothing when it has no proposal.

std::optional<Suggestion> Filer::State::from_payout(const Row& r) {
  // A Stripe payout matched by date and amount. The row is then filed to the account coa::ensure
  // returns for code 1150 and marked sure.
  std::optional<std::pair<int64_t, std::string>> payout = stripe::payout_for_deposit(c, r.date, r.amount);
  if (!payout) return std::nullopt;
  Suggestion s;
  s.category_id = coa::ensure(c, "1150", "Stripe balance", "asset", "stripe");
  s.payout_id = payout->first;
  s.reason = "Stripe payout (arrived " + payout->second + ")";
  s.source = "stripe";
  s.sure = true;
  return s;
}

std::optional<Suggestion> Filer::State::from_invoice(const Row& r) {
  if (r.no_invoice_match) return std::nullopt;
  // A deposit that carries a card payout is that payout's money; filing it to
  // an invoice as well would count the same dollars twice.
  if (payout_of_sql.use(c, r.id)->step()) return std::nullopt;
  // Open invoices are loaded on first need and reused for every later row of this State.
  if (!open) open.emplace(c);
  std::optional<invoices::Suggestion> inv =
      open->suggest(r.date, r.amount, r.hay, counted_for(r.invoice_id, r.status));
  if (!inv) return std::nullopt;
  Suggestion s;
  // The receivables account is found once and kept for later rows.
  if (!receivables) receivables = coa::find_subtype(c, "asset", "ar");
  s.category_id = receivables;
  s.invoice_id = inv->invoice_id;
  s.reason = inv->reason;
  s.source = "invoice";
  s.sure = inv->sure;
  return s;
}

// Loaded on first call and then cached. Longest text first, then newest, so from_rules taking the
// first hit prefers the most specific rule. Rules to archived accounts or the ar, opening and
// retained subtypes are left out. A lowered copy is kept so rows need no lowering per rule.
const std::vector<Rule>& Filer::State::rule_list() {
  if (rules) return *rules;
  rules.emplace();
  db::Stmt st = c.query(
      "SELECT r.match_text, r.direction, r.category_id, a.name FROM rules r "
      "JOIN accounts a ON a.id = r.category_id "
      "WHERE a.archived = 0 AND a.subtype NOT IN ('ar', 'opening', 'retained') "
      "ORDER BY length(r.match_text) DESC, r.id DESC");
  while (st.step()) {
    std::string text = st.str(0);
    if (text.empty()) continue;  // matches nothing
    std::string lowered = lower(text);
    rules->push_back(Rule{std::move(text), std::move(lowered), st.str(1), st.i64(2), st.str(3)});
  }
  return *rules;
}

// The first rule whose lowered text is in the hay and whose direction fits wins. "out" needs a
// negative amount and "in" a positive one, so a zero amount passes only rules with some other
// direction text.
std::optional<Suggestion> Filer::State::from_rules(const Row& r) {
  for (const Rule& rule : rule_list()) {
    if (!contains(r.hay, rule.lowered)) continue;
    if ((rule.direction == "out" && r.amount >= 0) || (rule.direction == "in" && r.amount <= 0)) continue;
    // A row is never filed to its own bank account; the next rule is tried instead.
    if (rule.category_id == r.account_id) continue;
    Suggestion s;
    s.category_id = rule.category_id;
    s.reason = "Your rule: \"" + rule.text + "\" \u2192 " + rule.category;
    s.source = "rule";
    s.sure = true;
    return s;
  }
  return std::nullopt;
}

std::optional<Suggestion> Filer::State::from_transfer(const Row& r) {
  // Negating INT64_MIN would overflow, so such a row is never a transfer.
  if (r.amount == INT64_MIN) return std::nullopt;
  // While storing, when waiting_amounts is set, the query runs only if some row is known to wait
  // with the opposite amount.
  if (storing && waiting_amounts && !waiting_amounts->contains(-r.amount)) return std::nullopt;
  Prepared::Use st = transfer_sql.use(c, r.account_id, -r.amount, r.date, r.id);
  if (!st->step()) return std::nullopt;
  Suggestion s;
  s.transfer_with = st->i64(0);
  s.reason = "Looks like a transfer with " + st->str(1);
  s.source = "transfer";
  // A match is offered either way, but it is sure only when either side's description has a
  // transfer word.
  s.sure = has_transfer_word(r.description) || has_transfer_word(st->str(2));
  return s;
}

// Memoized per category, misses included, so a category the query cannot name is asked about once.
const std::optional<std::string>& Filer::State::history_name(int64_t category) {
  auto it = history_names.find(category);
  if (it != history_names.end()) return it->second;
  Prepared::Use st = history_name_sql.use(c, category);
  std::optional<std::string> name;
  if (st->step()) name = st->str(0);
  return history_names.emplace(category, std::move(name)).first->second;
}

// Counts per payee and direction are read on first need. If reading fails, the half-filled entry
// is erased so that the next call reads again instead of using partial counts.
Filer::State::History& Filer::State::history_of(const std::string& payee, bool in) {
  auto [it, fresh] = histories.try_emplace({payee, in});
  if (fresh) {
    try {
      Prepared::Use st = history_count_sql.use(c, payee, static_cast<int64_t>(in));
      while (st->step()) it->second.n[st->i64(0)] = st->i64(1);
    } catch (...) {
      histories.erase(it);
      throw;
    }
  }
  return it->second;
}

// Applies by to a history already loaded; one not yet loaded will read the current counts itself.
void Filer::State::count(const std::string& payee, int64_t amount, const std::optional<int64_t>& category,
                         int64_t by) {
  if (!category) return;
  auto it = histories.find({payee, amount > 0});
  if (it == histories.end()) return;  // counted when first needed
  // A count reaching zero is erased so from_history never picks it; for example 1 with by -1
  // erases the entry. The tie answer is cleared because the counts changed.
  if ((it->second.n[*category] += by) == 0) it->second.n.erase(*category);
  it->second.tie.reset();
}

// Nothing also when the payee's usual category is the row's own account:
// the keywords are tried next.
std::optional<Suggestion> Filer::State::from_history(const Row& r) {
  // A blank payee has no history.
  if (trim(r.payee).empty()) return std::nullopt;
  int64_t category = 0, n = 0, total = 0;
  std::string name;
  if (held_history && r.status != "confirmed") {
    // Most rows first; which of equal counts the query puts first is the
    // engine's, so a tie is put to the query (once while the counts stand).
    // A confirmed row would count itself: it takes the query.
    History& h = history_of(r.payee, r.amount > 0);
    // tied is true while the top count is shared. For {A:3, B:3, C:1}: A sets n=3, B equals it and
    // sets tied, C stays tied, and A stays chosen. A later D:5 clears tied and takes over.
    bool tied = false;
    for (const auto& [cat, rows] : h.n) {
      const std::optional<std::string>& known = history_name(cat);
      // Categories history_name cannot name count neither toward the choice nor toward the total.
      if (!known) continue;
      total += rows;
      tied = rows == n || (rows < n && tied);
      if (rows > n) {
        category = cat;
        n = rows;
        name = *known;
      }
    }
    if (n == 0) return std::nullopt;
    if (tied) {
      if (!h.tie) {
        Prepared::Use st = history_sql.use(c, r.payee, r.amount, r.id);
        // The tie query must still see the row being counted.
        if (!st->step()) throw util::Error("The payee's history changed while it was counted");
        h.tie = st->i64(0);
      }
      category = *h.tie;
      name = *history_name(category);
    }
  } else {
    // The first row the query returns is the category used, and total sums the counts of all rows.
    // For rows (A,3) and (B,1) the reason reads "under A (3 of 4)".
    Prepared::Use st = history_sql.use(c, r.payee, r.amount, r.id);
    if (!st->step()) return std::nullopt;
    category = st->i64(0);
    name = st->str(1);
    n = st->i64(2);
    total = n;
    while (st->step()) total += st->i64(2);
  }
  if (category == r.account_id) return std::nullopt;
  Suggestion s;
  s.category_id = category;
  // n equal to total means every counted row went to this one category.
  if (n == total) {
    s.reason =
        "Same as your last " + std::to_string(n) + " " + (n == 1 ? "charge" : "charges") + " from " + r.payee;
  } else {
    s.reason = "You usually file " + r.payee + " under " + name + " (" + std::to_string(n) + " of " +
               std::to_string(total) + ")";
  }
  s.source = "history";
  // A payee that is only the bank's word for a check or deposit says nothing
  // of who was paid: what the last ones were is a guess for the user to make.
  s.sure = n == total && n > 1 && !names_no_payee(r.description);
  return s;
}

// A linear cache of names to ids, misses included. Names come from the keyword table, so it stays
// small.
std::optional<int64_t> Filer::State::category_named(std::string_view name) {
  for (const auto& [known, id] : named) {
    if (known == name) return id;
  }
  std::optional<int64_t> id = coa::find_by_name(c, name);
  named.emplace_back(name, id);
  return id;
}

std::optional<Suggestion> Filer::State::from_keywords(const Row& r) {
  // A zero amount has no direction, so no keyword applies.
  if (r.amount == 0) return std::nullopt;
  // Money out skips the "in" keywords and money in the "out" ones. That is how "storedge" picks
  // office software for a payment and storage rent for a deposit.
  const Dir wrong = r.amount < 0 ? Dir::kIn : Dir::kOut;
  for (const Keyword& k : kKeywords) {
    if (k.dir == wrong || !contains(r.hay, k.text)) continue;
    std::optional<int64_t> category = category_named(k.category);
    // A missing account, or the row's own account, moves on to the next keyword.
    if (!category || *category == r.account_id) continue;
    Suggestion s;
    s.category_id = category;
    s.reason = "Looks like " + lower(k.category);
    s.source = "keyword";
    return s;
  }
  return std::nullopt;
}

// Money in goes to the sales account when find_subtype finds one; its util::Error means there is
// none. Everything else gets the "New payee" answer with no category.
Suggestion Filer::State::fallback(const Row& r) {
  Suggestion s;
  if (r.amount > 0) {
    try {
      if (!sales) sales = coa::find_subtype(c, "income", "sales");
      s.category_id = sales;
      s.reason = "Money in \u2014 probably a sale. Is that right?";
      s.source = "keyword";
      return s;
    } catch (const util::Error&) {
      // No sales account: nothing to propose.
    }
  }
  s.reason = "New payee \u2014 what is this?";
  s.source = "none";
  return s;
}

// The first step with a proposal wins. The payout and invoice steps apply only to deposits into
// asset accounts, with payout first. fallback always answers, so every row gets a suggestion.
Suggestion Filer::State::suggest(const Row& r) {
  std::optional<Suggestion> s;
  if (r.amount > 0 && r.bank_type == "asset") {
    s = from_payout(r);
    if (!s) s = from_invoice(r);
  }
  if (!s) s = from_rules(r);
  if (!s) s = from_transfer(r);
  if (!s) s = from_history(r);
  if (!s) s = from_keywords(r);
  return s ? *s : fallback(r);
}

}  // namespace categorize
