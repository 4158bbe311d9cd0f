import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

// The page picks its words from the user agent when it loads, so each
// platform gets freshly loaded modules.
const PLATFORMS = [
  {
    name: 'Linux',
    ua: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15',
    says: [
      'The key is stored in your system keyring.',
      'Your key is stored in your system keyring.',
      'Keep an encrypted copy of every company in your Dropbox folder or any folder you sync, updated daily.',
      'The full path to a folder on this computer, starting with /.',
    ],
    never: /Keychain|iCloud|\bMac\b|macOS|\/Users\//,
    backupPlaceholder: '/home/you/Backups',
    restorePlaceholder: '/home/you/Dropbox/…',
    restoreFolder: '/h/Dropbox',
    destinations: [{ id: 'dropbox', label: 'Dropbox', path: '/h/Dropbox' }],
  },
  {
    name: 'Mac',
    ua: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)',
    says: [
      "The key is stored in this Mac's Keychain.",
      "Your key is stored in this Mac's Keychain.",
      'Keep an encrypted copy of every company in iCloud Drive or Dropbox, updated daily.',
      'The full path to a folder on this Mac, starting with /.',
    ],
    never: /keyring|\/home\//,
    backupPlaceholder: '/Users/you/Backups',
    restorePlaceholder: '/Users/you/Library/Mobile Documents/…',
    restoreFolder: '/h/Library/Mobile Documents/com~apple~CloudDocs',
    destinations: [
      { id: 'icloud', label: 'iCloud Drive', path: '/h/Library/Mobile Documents/com~apple~CloudDocs' },
      { id: 'dropbox', label: 'Dropbox', path: '/h/Dropbox' },
    ],
  },
];

const ANSWERS: Record<string, unknown> = {
  'settings.get': {
    basis: 'cash', books_start: '2026-01-01', auto_confirm: true, fiscal_year_start_month: 1, business_name: '',
    business_address: '', business_email: '', business_phone: '', invoice_terms_days: 30, invoice_note: '',
    invoice_next_number: 1001, bank_sync: false, stripe: false, stripe_account: '', stripe_test_mode: false, data_dir: '/data',
  },
  'assistant.status': { connected: false },
};

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const company = { id: 'c1', name: 'Harbor', industry: 'general', created_at: '2026-01-01' };
const flat = (s: string) => s.replace(/\s+/g, ' ');

describe('platform words', () => {
  for (const p of PLATFORMS) {
    it(`name ${p.name}'s key store, folders and paths`, async () => {
      Object.defineProperty(window.navigator, 'userAgent', { value: p.ua, configurable: true });
      vi.stubGlobal('fetch', async (url: string) => {
        const cmd = url.replace('/api/', '');
        const backups = { enabled: false, folder: null, last_backup: null, last_error: null, destinations: p.destinations };
        return { json: async () => ({ ok: cmd === 'backup.status' ? backups : (ANSWERS[cmd] ?? true) }) } as Response;
      });
      vi.resetModules();
      const { SettingsScreen } = await import('../../src/screens/Settings');
      const { RestorePanel } = await import('../../src/WelcomeScreen');
      const { ToastHost } = await import('../../src/widgets/Toast');

      render(
        <ToastHost>
          <SettingsScreen company={company} go={() => {}} bump={() => {}} version={0} params={{}} onCompaniesChanged={() => {}} />
        </ToastHost>,
      );
      await act(async () => {});
      fireEvent.click(await screen.findByText('Another folder…'));
      const text = flat(document.body.textContent ?? '');
      for (const s of p.says) expect(text).toContain(s);
      expect(text).not.toMatch(p.never);
      expect(screen.getByLabelText('Folder', { exact: false }).getAttribute('placeholder')).toBe(p.backupPlaceholder);
      cleanup();

      render(<RestorePanel onRestored={() => {}} onBack={() => {}} />);
      const folder = screen.getByLabelText('Backup folder') as HTMLInputElement;
      await act(async () => {});
      expect(folder.getAttribute('placeholder')).toBe(p.restorePlaceholder);
      expect(folder.value).toBe(p.restoreFolder);
    });
  }
});
