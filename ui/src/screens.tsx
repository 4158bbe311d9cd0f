import type { ComponentType } from 'react';
import { ReportDrillScreen } from './screens/ReportDrill';
import { readReportDrill } from './screens/reportLogic';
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

export { isPageId, NAV } from './nav';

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
