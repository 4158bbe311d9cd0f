// Bank accounts: the account record, kind labels and the import and sync toasts.
import { parseYmd, toYmd } from '../format';

/** One bank or card account as `bank.list` answers it. */
export interface BankAccount {
  id: number;
  name: string;
  subtype: string;
  institution: string;
  last4: string;
  balance: number;
  last_sync: string | null;
  linked: boolean;
  txn_count: number;
  review_count: number;
}

export interface ImportResult {
  imported: number;
  duplicates: number;
  auto_filed: number;
  to_review: number;
  reopened: string[];
}

export interface SyncResult extends ImportResult {
  accounts?: number;
  new_accounts: number;
  warnings: string[];
}

export const BANK_KINDS: Record<string, string> = {
  checking: 'Checking',
  savings: 'Savings',
  credit_card: 'Credit card',
};

export function kindLabel(subtype: string): string {
  return BANK_KINDS[subtype] ?? subtype;
}

/** The account's name with " ••1234" when its last digits are known. */
export function accountName(a: { name: string; last4?: string | null }): string {
  return a.last4 ? a.name + ' ••' + a.last4 : a.name;
}

const plural = (n: number) => (n === 1 ? '' : 's');

/** "Imported 12 transactions · 9 filed automatically · 3 to review · …". */
export function importSummary(r: ImportResult): string {
  const parts = ['Imported ' + r.imported + ' transaction' + plural(r.imported)];
  if (r.auto_filed) parts.push(r.auto_filed + ' filed automatically');
  if (r.to_review) parts.push(r.to_review + ' to review');
  if (r.duplicates) parts.push(r.duplicates + ' duplicate' + plural(r.duplicates) + ' skipped');
  const reopened = Array.isArray(r.reopened) ? r.reopened : [];
  if (reopened.length > 0) parts.push(reopened.join(' and ') + ' reopened for the new transactions');
  return parts.join(' · ');
}

/** importSummary with the new accounts in front and the first bridge warning at the end. */
export function syncSummary(r: SyncResult): string {
  let s = '';
  if (r.new_accounts) s += 'Found ' + r.new_accounts + ' new account' + plural(r.new_accounts) + '. ';
  s += importSummary(r);
  if (Array.isArray(r.warnings) && r.warnings.length > 0) s += ' · Note: ' + r.warnings[0];
  return s;
}

/** The calendar day before a "YYYY-MM-DD" date; empty for no date. */
export function dayBefore(ymd: string): string {
  const d = parseYmd(ymd);
  if (!d) return '';
  return toYmd(new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1));
}
