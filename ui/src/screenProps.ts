// What the shell hands every screen, apart from the registry of screens
// (screens.tsx), which imports the screens themselves.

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
