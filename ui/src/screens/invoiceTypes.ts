// Invoice and quote records as the commands answer them.

export interface LineOut {
  description: string;
  quantity: number;
  rate: number;
  amount: number;
  category_id: number;
  category: string;
}

export interface InvoiceSummary {
  id: number;
  number: number;
  customer: string;
  issue_date: string;
  due_date: string;
  total: number;
  paid: number;
  balance: number;
  status: string;
  pay_url: string;
}

export interface Payment {
  txn_id: number;
  date: string;
  amount: number;
  account: string;
  description: string;
  in_review: boolean;
}

export interface InvoiceDetail extends InvoiceSummary {
  email: string;
  address: string;
  memo: string;
  lines: LineOut[];
  payments: Payment[];
}

export interface QuoteSummary {
  id: number;
  number: number;
  customer: string;
  issue_date: string;
  expires_date: string;
  total: number;
  status: string;
  invoice_id: number | null;
  invoice_number: number | null;
}

export interface QuoteDetail extends QuoteSummary {
  email: string;
  address: string;
  memo: string;
  lines: LineOut[];
}

export interface Candidate {
  txn_id: number;
  date: string;
  amount: number;
  account: string;
  description: string;
  category: string | null;
  exact: boolean;
}

/** The settings.get answer. */
export interface Settings {
  basis: string;
  books_start: string;
  auto_confirm: boolean;
  fiscal_year_start_month: number;
  business_name: string;
  business_address: string;
  business_email: string;
  business_phone: string;
  invoice_terms_days: number;
  invoice_note: string;
  invoice_next_number: number;
  bank_sync: boolean;
  stripe: boolean;
  stripe_account: string;
  stripe_test_mode: boolean;
  data_dir: string;
}
