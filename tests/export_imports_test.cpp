/*
 * Checks, account by account, the QuickBooks type, the QuickBooks detail type and the optional
 * Xero type that the export layer picks for a chart of accounts. Each case pairs an export_::Acct
 * with the three expected strings. The loop feeds the same Acct to both qb_type and xero_type, so
 * one table pins both import targets.
 */
#include "reports/export.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {


// ---------------------------------------------------------------------------
// Account type maps

TEST(ExportImports, QuickBooksAndXeroTypes) {
  // Expected mappings for one account. The Acct fields are filled in the order code, name, type,
  // subtype and a flag, as the rows below show.
  struct Case {
    export_::Acct acct;
    std::string qb_type, qb_detail;
    std::string xero;  // "" = left out
  };
  // Rows with an empty subtype fall back to their name, and the name match ignores case.
  // "Accumulated DEPRECIATION" still gets "Accumulated Depreciation", and "ÉTAT TAX" still gets
  // "Taxes Paid". The three rows flagged true, and the receivable one, get no Xero type at all.
  const Case cases[] = {
      {{"1000", "Checking", "asset", "checking", true}, "Bank", "Checking", ""},
      {{"1010", "Savings", "asset", "savings", true}, "Bank", "Savings", ""},
      {{"2000", "Visa", "liability", "credit_card", true}, "Credit Card", "Credit Card", ""},
      {{"1200", "Accounts receivable", "asset", "ar", false},
       "Accounts receivable (A/R)",
       "Accounts Receivable (A/R)",
       ""},
      {{"1500", "Equipment", "asset", "fixed", false},
       "Fixed Assets",
       "Machinery & Equipment",
       "Fixed Asset"},
      {{"1590", "Accumulated DEPRECIATION", "asset", "fixed", false},
       "Fixed Assets",
       "Accumulated Depreciation",
       "Fixed Asset"},
      {{"1150", "Stripe balance", "asset", "stripe", false},
       "Other Current Assets",
       "Other Current Assets",
       "Current Asset"},
      {{"2500", "Loans payable", "liability", "loan", false},
       "Long Term Liabilities",
       "Notes Payable",
       "Non-current Liability"},
      {{"2200", "Sales tax payable", "liability", "", false},
       "Other Current Liabilities",
       "Sales Tax Payable",
       "Current Liability"},
      {{"2300", "Accrued wages", "liability", "", false},
       "Other Current Liabilities",
       "Other Current Liabilities",
       "Current Liability"},
      {{"3900", "Retained earnings", "equity", "retained", false}, "Equity", "Retained Earnings", "Equity"},
      {{"3000", "Owner contributions", "equity", "contrib", false},
       "Equity",
       "Partner Contributions",
       "Equity"},
      {{"3200", "Opening balance equity", "equity", "opening", false},
       "Equity",
       "Opening Balance Equity",
       "Equity"},
      {{"3100", "Owner draws", "equity", "draw", false}, "Equity", "Partner Distributions", "Equity"},
      {{"3300", "Capital", "equity", "", false}, "Equity", "Owner's Equity", "Equity"},
      {{"4000", "Sales", "income", "sales", false}, "Income", "Service/Fee Income", "Revenue"},
      {{"4800", "Interest earned", "income", "", false},
       "Other Income",
       "Other Miscellaneous Income",
       "Other Income"},
      {{"4900", "Other income", "income", "", false},
       "Other Income",
       "Other Miscellaneous Income",
       "Other Income"},
      {{"5000", "Cost of goods sold", "expense", "cogs", false},
       "Cost of Goods Sold",
       "Supplies & Materials - COGS",
       "Direct Costs"},
      {{"6950", "Depreciation expense", "expense", "", false},
       "Other Expense",
       "Depreciation",
       "Depreciation"},
      {{"6010", "Office Rent", "expense", "", false},
       "Expenses",
       "Office/General Administrative Expenses",
       "Expense"},
      {{"6020", "Parent Company Fees", "expense", "", false},
       "Expenses",
       "Rent or Lease of Buildings",
       "Expense"},
      {{"6050", "Bank & payment fees", "expense", "fees", false}, "Expenses", "Bank Charges", "Expense"},
      {{"6900", "Interest expense", "expense", "", false},
       "Other Expense",
       "Other Miscellaneous Expense",
       "Expense"},
      {{"6750", "Shipping & postage", "expense", "", false},
       "Expenses",
       "Shipping, Freight & Delivery",
       "Expense"},
      {{"6500", "ÉTAT TAX", "expense", "", false}, "Expenses", "Taxes Paid", "Expense"},
      {{"6850", "Education & training", "expense", "", false},
       "Expenses",
       "Other Miscellaneous Service Cost",
       "Expense"},
  };
  for (const Case& c : cases) {
    // Puts the account's name in any failure message, because the loop alone gives no hint which
    // row broke.
    SCOPED_TRACE(c.acct.name);
    export_::QbType qb = export_::qb_type(c.acct);
    // Several names share one broad type but differ in detail type, as the equity rows do, so both
    // fields are checked.
    EXPECT_EQ(qb.type, c.qb_type);
    EXPECT_EQ(qb.detail, c.qb_detail);
    // An absent Xero type reads as "", which matches the empty expectation for accounts that Xero
    // creates itself.
    EXPECT_EQ(export_::xero_type(c.acct).value_or(""), c.xero);
  }
}

}  // namespace
