// The sidebar's entries, apart from their screens: the page's first script
// reads them before the screens are loaded.
import type { PageId } from './screenProps';
import type { IconName } from './widgets/Icon';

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

/** The screen the page opens on: the one its address names, else Home. */
export function startPage(): PageId {
  const h = window.location.hash.replace(/^#/, '');
  return isPageId(h) ? h : 'home';
}
