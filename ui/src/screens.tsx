import type { ComponentType } from 'react';
import { ReportDrillScreen } from './screens/ReportDrill';
import { readReportDrill } from './screens/reportLogic';
import type { IconName } from './widgets/Icon';
import { BankAccountsScreen } from './screens/BankAccounts';
import { CategoriesScreen } from './screens/Categories';
import { HomeScreen } from './screens/Home';
import { TransactionsScreen } from './screens/Transactions';
import { AskScreen } from './screens/Ask';
import { InvoicesScreen } from './screens/Invoices';
import { ReportsScreen } from './screens/Reports';
import { SettingsScreen } from './screens/Settings';
import type { PageId, ScreenProps } from './screenProps';

export type { CompanyMeta, PageId, Params, ScreenProps } from './screenProps';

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

/** A report line opens the entries that make its figure; anything else the bank rows. */
function TransactionsOrDrill(props: ScreenProps) {
  return readReportDrill(props.params) ? <ReportDrillScreen {...props} /> : <TransactionsScreen {...props} />;
}

/** The screen of each navigation entry. */
export const SCREENS: Record<PageId, ComponentType<ScreenProps>> = {
  home: HomeScreen,
  transactions: TransactionsOrDrill,
  invoices: InvoicesScreen,
  reports: ReportsScreen,
  ask: AskScreen,
  accounts: BankAccountsScreen,
  categories: CategoriesScreen,
  settings: SettingsScreen,
};
