// The Categories screen's sections, the kinds a new category can be, and its texts.
import type { Account } from '../widgets/CategoryPicker';

export interface Section {
  key: string;
  type: string;
  /** true: only cost-to-deliver accounts; false: none of them; undefined: any. */
  cogs?: boolean;
  label: string;
  term: string;
  help: string;
}

export const CATEGORY_SECTIONS: ReadonlyArray<Section> = [
  { key: 'in', type: 'income', label: 'Money in', term: 'Income', help: 'What your business earns' },
  {
    key: 'cogs',
    type: 'expense',
    cogs: true,
    label: 'Cost to deliver',
    term: 'Cost of goods sold',
    help: 'What it costs to provide what you sell',
  },
  {
    key: 'run',
    type: 'expense',
    cogs: false,
    label: 'Running the business',
    term: 'Operating expenses',
    help: 'Everything else it takes to stay open',
  },
  { key: 'own', type: 'asset', label: 'What the business owns', term: 'Assets', help: 'Equipment, money owed to you' },
  { key: 'owe', type: 'liability', label: 'What the business owes', term: 'Liabilities', help: 'Loans, sales tax' },
  { key: 'owner', type: 'equity', label: 'Owner', term: 'Equity', help: 'Money you put in or take out' },
];

export const CATEGORY_KINDS: ReadonlyArray<{ value: string; label: string; help: string; type: string; subtype?: string }> = [
  { value: 'income', label: 'Money in', help: 'what the business earns', type: 'income' },
  { value: 'cogs', label: 'Cost to deliver', help: 'what it costs to provide what you sell', type: 'expense', subtype: 'cogs' },
  { value: 'expense', label: 'Running the business', help: 'everything else it takes to stay open', type: 'expense' },
  { value: 'asset', label: 'Something the business owns', help: 'equipment, deposits', type: 'asset' },
  { value: 'liability', label: 'Something the business owes', help: 'a loan, sales tax', type: 'liability' },
  { value: 'equity', label: 'Owner', help: 'money you put in or take out', type: 'equity' },
];

const PROTECTED = new Set(['uncat', 'opening', 'retained']);

/** Categories the app needs: never renamed or hidden from this screen. */
export function isProtected(a: Account): boolean {
  return PROTECTED.has(a.subtype);
}

/** A section's accounts in list order: never bank or card accounts, hidden ones only on request. */
export function sectionAccounts(accounts: Account[], s: Section, showHidden: boolean): Account[] {
  return accounts.filter(
    (a) =>
      a.type === s.type &&
      !a.is_bank &&
      (s.cogs === undefined || (a.subtype === 'cogs') === s.cogs) &&
      (showHidden || !a.archived),
  );
}

export function directionLabel(direction: string): string {
  if (direction === 'in') return 'In';
  if (direction === 'out') return 'Out';
  return 'In or out';
}

/** The toast after a new rule: how many waiting transactions it filed at once. */
export function ruleSavedText(alsoFiled: number): string {
  if (alsoFiled > 0) {
    return 'Rule saved and applied to ' + alsoFiled + (alsoFiled === 1 ? ' transaction' : ' transactions') + '.';
  }
  return 'Rule saved.';
}
