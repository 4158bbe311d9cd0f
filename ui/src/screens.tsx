import type { ComponentType } from 'react';
import type { IconName } from './widgets/Icon';
import { BankAccountsScreen } from './screens/BankAccounts';
import { CategoriesScreen } from './screens/Categories';
import { HomeScreen } from './screens/Home';
import { TransactionsScreen } from './screens/Transactions';
import { AskScreen } from './screens/Ask';
import { InvoicesScreen } from './screens/Invoices';
import { ReportsScreen } from './screens/Reports';
import { SettingsScreen } from './screens/Settings';

/** One company of the registry. */
export interface CompanyMeta {
  id: string;
  name: string;
  industry: string;
  created_at: string;
}

export type PageId = 'home' | 'transactions' | 'invoices' | 'reports' | 'ask' | 'accounts' | 'categories' | 'settings';

export type Params = Record<string, unknown>;

/** What the shell hands every screen. */
export interface ScreenProps {
  company: CompanyMeta;
  go: (page: PageId, params?: Params) => void;
  bump: () => void;
  version: number;
  params: Params;
  /** Home only: the combined view of every company. */
  all?: boolean;
  /** Settings only: the company list changed. */
  onCompaniesChanged?: () => void;
  /** Home only: switches to another company and opens one of its screens. */
  openCompany?: (id: string, page: PageId, params?: Params) => void;
}

export const NAV: ReadonlyArray<{ id: PageId; label: string; icon: IconName }> = [
  { id: 'home', label: 'Home', icon: 'home' },
  { id: 'transactions', label: 'Transactions', icon: 'tx' },
  { id: 'invoices', label: 'Invoices', icon: 'invoice' },
  { id: 'reports', label: 'Reports', icon: 'reports' },
  { id: 'ask', label: 'Ask Orvo', icon: 'chat' },
  { id: 'accounts', label: 'Bank accounts', icon: 'bank' },
  { id: 'categories', label: 'Categories', icon: 'tag' },
  { id: 'settings', label: 'Settings', icon: 'settings' },
];

export function isPageId(s: string): s is PageId {
  return NAV.some((n) => n.id === s);
}

/** The screen of each navigation entry. */
export const SCREENS: Record<PageId, ComponentType<ScreenProps>> = {
  home: HomeScreen,
  transactions: TransactionsScreen,
  invoices: InvoicesScreen,
  reports: ReportsScreen,
  ask: AskScreen,
  accounts: BankAccountsScreen,
  categories: CategoriesScreen,
  settings: SettingsScreen,
};
