import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { isValidYmd, SettingsScreen } from '../../src/screens/Settings';
import { ToastHost } from '../../src/widgets/Toast';

describe('isValidYmd', () => {
  const cases: [string, boolean][] = [
    ['2026-01-31', true],
    ['2024-02-29', true],
    ['2026-02-29', false],
    ['2026-02-30', false],
    ['1899-12-31', false],
    ['2200-12-31', true],
    ['2201-01-01', false],
    ['2026-13-01', false],
    ['2026-1-01', false],
    ['', false],
  ];
  for (const [text, want] of cases) it(JSON.stringify(text), () => expect(isValidYmd(text)).toBe(want));
});

describe('SettingsScreen', () => {
  let sent: { cmd: string; args: any }[] = [];
  let failSet: string | null = null;
  const settings = {
    basis: 'cash', books_start: '2026-01-01', auto_confirm: true, fiscal_year_start_month: 1, business_name: '',
    business_address: '', business_email: '', business_phone: '', invoice_terms_days: 30, invoice_note: '',
    invoice_next_number: 1001, bank_sync: false, stripe: true, stripe_account: '', stripe_test_mode: true, data_dir: '/data',
  };
  beforeEach(() => {
    sent = [];
    failSet = null;
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      const cmd = url.replace('/api/', '');
      const args = JSON.parse(String(init.body));
      sent.push({ cmd, args });
      const ok: Record<string, unknown> = {
        'settings.get': settings,
        'assistant.status': { connected: false },
        'backup.status': { enabled: false, folder: null, last_backup: null, last_error: null, destinations: [] },
        'check.run': { ok: true, problems: [], warnings: [], entries: 12345, compared: 1 },
      };
      if (cmd === 'settings.set' && failSet) return { json: async () => ({ error: failSet }) } as Response;
      return { json: async () => ({ ok: ok[cmd] ?? true }) } as Response;
    });
  });
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
  });

  const company = { id: 'c1', name: 'Harbor', industry: 'general', created_at: '2026-01-01' };
  const sets = () => sent.filter((s) => s.cmd === 'settings.set').map((s) => s.args);

  async function mount(bump = vi.fn()) {
    render(
      <ToastHost>
        <SettingsScreen company={company} go={() => {}} bump={bump} version={0} params={{}} onCompaniesChanged={() => {}} />
      </ToastHost>,
    );
    await act(async () => {});
    return bump;
  }

  it('saves one key per change and refuses what it should not send', async () => {
    const bump = await mount();
    const start = screen.getByLabelText('Books start on') as HTMLInputElement;
    fireEvent.change(start, { target: { value: '1850-03-01' } });
    await act(async () => fireEvent.blur(start));
    expect(start.value).toBe('2026-01-01');

    const terms = screen.getByLabelText('Payment due after (days)') as HTMLInputElement;
    fireEvent.change(terms, { target: { value: '' } });
    await act(async () => fireEvent.blur(terms));
    expect(sets()).toEqual([]);
    fireEvent.change(terms, { target: { value: '14' } });
    await act(async () => fireEvent.blur(terms));
    expect(sets()).toEqual([{ company: 'c1', invoice_terms_days: 14 }]);
    expect(bump).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('status').textContent).toBe('Saved.');

    // A refused value stays in the field and is sent again on the next blur.
    failSet = 'The next invoice number must be at least 1001';
    const next = screen.getByLabelText('Next invoice number') as HTMLInputElement;
    fireEvent.change(next, { target: { value: '5' } });
    await act(async () => fireEvent.blur(next));
    expect(screen.getByRole('status').textContent).toBe('The next invoice number must be at least 1001');
    await act(async () => fireEvent.blur(next));
    expect(sets().filter((a) => 'invoice_next_number' in a)).toHaveLength(2);
    expect(next.value).toBe('5');

    failSet = null;
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Accrual' })));
    expect(sets().at(-1)).toEqual({ company: 'c1', basis: 'accrual' });
    expect(screen.getByRole('button', { name: 'Accrual' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('a number typed with a slip is refused with its sentence and nothing is saved', async () => {
    await mount();
    const cases: [string, string, string, string][] = [
      ['Payment due after (days)', '3o', 'Payment terms must be 0–365 days', '3'],
      ['Payment due after (days)', '1.5', 'Payment terms must be 0–365 days', '15'],
      ['Next invoice number', '10O2', 'The next invoice number must be a whole number', '1002'],
      ['Next invoice number', '-4', 'The next invoice number must be a whole number', '1004'],
    ];
    for (const [label, typed, sentence, right] of cases) {
      const field = screen.getByLabelText(label) as HTMLInputElement;
      fireEvent.change(field, { target: { value: typed } });
      await act(async () => fireEvent.blur(field));
      expect(field.value, typed).toBe(typed);
      expect(screen.getByRole('alert').textContent, typed).toBe(sentence);
      expect(field.getAttribute('aria-invalid'), typed).toBe('true');
      expect(sets(), typed).toEqual([]);
      // Put right, it is saved and the sentence goes.
      fireEvent.change(field, { target: { value: right } });
      await act(async () => fireEvent.blur(field));
      expect(screen.queryByRole('alert'), typed).toBeNull();
      expect(sets(), typed).toHaveLength(1);
      sent = [];
    }
  });

  it('Enter in a one-line field saves it as leaving the field does', async () => {
    await mount();
    const phone = screen.getByLabelText('Phone') as HTMLInputElement;
    phone.focus();
    fireEvent.change(phone, { target: { value: '555-0100' } });
    await act(async () => fireEvent.keyDown(phone, { key: 'Enter' }));
    expect(sets()).toEqual([{ company: 'c1', business_phone: '555-0100' }]);
  });

  it('shows the check report and the card-payment connection; delete needs the exact name', async () => {
    await mount();
    expect(screen.getAllByText('Stripe').some((e) => e.tagName === 'STRONG')).toBe(true);
    expect(screen.getByText('Test mode')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText('Check my books now')));
    expect(screen.getByText('All 12,345 entries check out. Bank balances match for 1 synced account.')).toBeTruthy();

    fireEvent.click(screen.getByText('Delete company…'));
    const field = screen.getByLabelText('Type the company name to confirm');
    const del = screen.getByText('Delete forever') as HTMLButtonElement;
    fireEvent.change(field, { target: { value: 'harbor' } });
    expect(del.disabled).toBe(true);
    fireEvent.change(field, { target: { value: 'Harbor' } });
    expect(del.disabled).toBe(false);
  });

  it('names a field that has a button beside it by its label alone', async () => {
    settings.stripe = false;
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Another folder…' }));
    const fields: [string, () => HTMLElement][] = [
      ['Company name', () => screen.getByRole('textbox', { name: 'Company name' })],
      ['Folder', () => screen.getByRole('textbox', { name: 'Folder' })],
      ['Stripe secret key', () => screen.getByLabelText('Stripe secret key')],
    ];
    for (const [name, find] of fields) expect({ name, found: find().tagName }).toEqual({ name, found: 'INPUT' });
    settings.stripe = true;
  });
});
