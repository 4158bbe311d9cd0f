import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DoubleCheckDialog } from '../../src/DoubleCheckDialog';
import { toYmd } from '../../src/format';
import { InvoiceEditor } from '../../src/screens/InvoiceEditor';
import { InvoicesScreen } from '../../src/screens/Invoices';
import {
  addDays,
  daysBetween,
  firstBadLine,
  lineAmount,
  parseAmount,
  stripeSummary,
  trimmedNumber,
} from '../../src/screens/invoiceLogic';
import { shortPath } from '../../src/screens/shared';
import { ToastHost } from '../../src/widgets/Toast';

describe('typed money and line amounts', () => {
  const amounts: [string, number | null][] = [
    ['$1,250.00', 125000],
    [' 19.99 ', 1999],
    ['-5', -500],
    ['.5', 50],
    ['', null],
    ['-', null],
    ['.', null],
    ['1.2.3', null],
    ['12a', null],
    ['1-2', null],
    ['1,50', null],
    ['1.234,56', null],
    ['12,3456', null],
    ['-$12,345,678.9', -1234567890],
  ];
  for (const [text, want] of amounts) it(`parseAmount(${JSON.stringify(text)})`, () => expect(parseAmount(text)).toBe(want));

  it('line amount rounds to whole cents and is 0 while unreadable', () => {
    expect(lineAmount('1.5', '19.99')).toBe(2999);
    expect(lineAmount('', '10')).toBe(0);
    expect(lineAmount('2', 'abc')).toBe(0);
  });

  it('names the first line without a quantity above zero and a rate', () => {
    const good = { description: '', quantity: '1', rate: '10', category_id: 1 };
    expect(firstBadLine([good, good])).toBe(0);
    expect(firstBadLine([good, { ...good, quantity: '0' }, { ...good, rate: '' }])).toBe(2);
    expect(firstBadLine([good, { ...good, rate: '' }])).toBe(2);
    expect(firstBadLine([{ ...good, quantity: '' }])).toBe(1);
  });

  it('dates, quantities and paths', () => {
    expect(addDays('2026-12-20', 14)).toBe('2027-01-03');
    expect(addDays('2026-03-01', -1)).toBe('2026-02-28');
    expect(daysBetween('2026-03-01', '2026-04-01')).toBe(31);
    expect(trimmedNumber(1.5, 2)).toBe('1.5');
    expect(trimmedNumber(1 / 3, 2)).toBe('0.33');
    expect(trimmedNumber(2.00004, 4)).toBe('2');
    expect(shortPath('/home/me/Downloads/old/Downloads/Co books 2026-01-02')).toBe('Downloads/Co books 2026-01-02');
    expect(shortPath('/tmp/elsewhere/x.csv')).toBe('/tmp/elsewhere/x.csv');
  });
});

describe('stripeSummary', () => {
  const base = { payments: 0, collected: 0, fees: 0, payouts_matched: 0, reopened: [] as string[] };
  const cases: [string, typeof base, string][] = [
    ['nothing new', base, 'No new online payments.'],
    [
      'one payment that reopened a month',
      { ...base, payments: 1, collected: 25000, fees: 755, reopened: ['March 2026'] },
      '1 payment · $250.00 collected · $7.55 in fees. Reopened March 2026 to add it.',
    ],
    [
      'payments without fees and payouts',
      { ...base, payments: 2, collected: 5000, payouts_matched: 1, reopened: ['Jan 2026', 'Feb 2026'] },
      '2 payments · $50.00 collected · 1 payout matched to your bank. Reopened Jan 2026, Feb 2026 to add them.',
    ],
  ];
  for (const [name, r, want] of cases) it(name, () => expect(stripeSummary(r)).toBe(want));
});

// The editor against stubbed commands: the page runs outside the shell, so
// every command is a POST to /api/<cmd>.
describe('InvoiceEditor', () => {
  let sent: { cmd: string; args: any }[] = [];
  const accounts = [
    { id: 7, code: '4900', name: 'Uncategorized income', type: 'income', subtype: 'uncat', is_bank: false, archived: false },
    { id: 5, code: '4100', name: 'Other income', type: 'income', subtype: '', is_bank: false, archived: false },
    { id: 4, code: '4000', name: 'Sales', type: 'income', subtype: 'sales', is_bank: false, archived: false },
  ];
  const answers: Record<string, unknown> = {
    'accounts.list': accounts,
    'customers.list': [{ id: 1, name: 'Acme Corp', email: 'ap@acme.test', address: '1 Main St' }],
    'settings.get': { invoice_terms_days: 14, invoice_next_number: 1042 },
    'invoices.save': { id: 99 },
  };
  beforeEach(() => {
    sent = [];
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      const cmd = url.replace('/api/', '');
      sent.push({ cmd, args: JSON.parse(String(init.body)) });
      return { json: async () => ({ ok: answers[cmd] }) } as Response;
    });
  });
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
  });

  const company = { id: 'c1', name: 'Harbor', industry: 'general', created_at: '2026-01-01' };

  async function open(onSaved = vi.fn()) {
    render(<InvoiceEditor kind="invoice" company={company} onClose={() => {}} onSaved={onSaved} />);
    await act(async () => {});
    return onSaved;
  }

  it('follows the loaded terms, fills a known customer and saves the typed lines', async () => {
    const onSaved = await open();
    const today = toYmd(new Date());
    expect(screen.getByRole('heading').textContent).toBe('New invoice #1042');
    expect(screen.getByText('14 days unless you change it')).toBeTruthy();
    const [issue, due] = screen.getAllByDisplayValue(/^\d{4}-\d{2}-\d{2}$/) as HTMLInputElement[];
    expect(issue.value).toBe(today);
    expect(due.value).toBe(addDays(today, 14));
    fireEvent.change(issue, { target: { value: '2026-02-01' } });
    expect(due.value).toBe('2026-02-15');
    fireEvent.change(due, { target: { value: '2026-03-01' } });
    fireEvent.change(issue, { target: { value: '2026-02-10' } });
    expect(due.value).toBe('2026-03-01');

    fireEvent.change(screen.getByPlaceholderText('Who are you billing?'), { target: { value: '  acme corp ' } });
    expect((screen.getByDisplayValue('ap@acme.test') as HTMLInputElement).type).toBe('email');
    expect(screen.getByDisplayValue('1 Main St')).toBeTruthy();

    expect((screen.getByLabelText('Line 1 category') as HTMLSelectElement).value).toBe('4');
    expect(screen.getByLabelText('Line 1 category').textContent).not.toContain('Uncategorized');
    expect((screen.getByLabelText('Remove line 1') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Line 1 quantity'), { target: { value: '1.5' } });
    fireEvent.change(screen.getByLabelText('Line 1 rate'), { target: { value: '$19.99' } });
    expect(screen.getAllByText('$29.99')).toHaveLength(2); // the line and the total

    fireEvent.click(screen.getByText('Add a line'));
    fireEvent.click(screen.getByText('Create invoice'));
    expect(screen.getByRole('alert').textContent).toBe('Line 2: enter a quantity and a rate, like 1 and 250.00');
    expect(sent.some((s) => s.cmd === 'invoices.save')).toBe(false);

    fireEvent.click(screen.getByLabelText('Remove line 2'));
    await act(async () => {
      fireEvent.click(screen.getByText('Create invoice'));
    });
    const save = sent.find((s) => s.cmd === 'invoices.save')!;
    expect(save.args).toEqual({
      company: 'c1',
      invoice: {
        customer: '  acme corp ',
        email: 'ap@acme.test',
        address: '1 Main St',
        issue_date: '2026-02-10',
        due_date: '2026-03-01',
        memo: '',
        lines: [{ description: '', quantity: 1.5, rate: 1999, category_id: 4 }],
      },
    });
    expect(onSaved).toHaveBeenCalledWith(99);
  });

  it('Escape on the double-check dialog keeps the editor and what was typed', async () => {
    answers['invoices.save'] = { needs_confirm: true, questions: [{ kind: 'future', message: 'That date is in the future.' }] };
    const onClose = vi.fn();
    render(
      <DoubleCheckDialog>
        <InvoiceEditor kind="invoice" company={company} onClose={onClose} onSaved={() => {}} />
      </DoubleCheckDialog>,
    );
    await act(async () => {});
    fireEvent.change(screen.getByPlaceholderText('Who are you billing?'), { target: { value: 'Bay Co' } });
    fireEvent.change(screen.getByLabelText('Line 1 rate'), { target: { value: '10' } });
    await act(async () => fireEvent.click(screen.getByText('Create invoice')));
    expect(screen.getByText('That date is in the future.')).toBeTruthy();
    await act(async () => fireEvent.keyDown(document, { key: 'Escape' }));
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole('alert').textContent).toBe('Not saved. Change the number and save again.');
    expect(screen.getByDisplayValue('Bay Co')).toBeTruthy();
    answers['invoices.save'] = { id: 99 };
  });

  it('editing keeps the due date, the lines and the customer details', async () => {
    const existing = {
      id: 3, number: 1003, customer: 'Bay Co', issue_date: '2026-01-05', due_date: '2026-01-20', total: 3333,
      paid: 0, balance: 3333, status: 'open', pay_url: '', email: 'b@bay.test', address: '', memo: 'Thanks',
      payments: [],
      lines: [{ description: 'Storage', quantity: 0.33333, rate: 10000, amount: 3333, category_id: 5, category: 'Other income' }],
    };
    render(<InvoiceEditor kind="invoice" company={company} existing={existing} onClose={() => {}} onSaved={() => {}} />);
    await act(async () => {});
    expect(screen.getByRole('heading').textContent).toBe('Edit invoice #1003');
    expect((screen.getByLabelText('Line 1 quantity') as HTMLInputElement).value).toBe('0.3333');
    expect((screen.getByLabelText('Line 1 rate') as HTMLInputElement).value).toBe('100.00');
    expect((screen.getByLabelText('Line 1 category') as HTMLSelectElement).value).toBe('5');
    fireEvent.change(screen.getByPlaceholderText('Who are you billing?'), { target: { value: 'Acme Corp' } });
    expect(screen.getByDisplayValue('b@bay.test')).toBeTruthy();
    fireEvent.change(screen.getByDisplayValue('2026-01-05'), { target: { value: '2026-01-09' } });
    expect(screen.getByDisplayValue('2026-01-20')).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByText('Save changes'));
    });
    expect(sent.find((s) => s.cmd === 'invoices.save')!.args.id).toBe(3);
  });
});

describe('InvoicesScreen lists', () => {
  const inv = (id: number, status: string, total: number, balance: number) => ({
    id, number: 1000 + id, customer: 'C' + id, issue_date: '2026-01-01', due_date: '2026-01-31', total, paid: total - balance,
    balance, status, pay_url: '',
  });
  let replies: Record<string, unknown> = {};
  let sent: string[] = [];
  beforeEach(() => {
    sent = [];
    vi.stubGlobal('fetch', async (url: string) => {
      const cmd = url.replace('/api/', '');
      sent.push(cmd);
      return { json: async () => replies[cmd] } as Response;
    });
  });
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
  });
  const company = { id: 'c1', name: 'Harbor', industry: 'general', created_at: '2026-01-01' };
  async function mount(params = {}) {
    const bump = vi.fn();
    render(
      <ToastHost>
        <InvoicesScreen company={company} go={() => {}} bump={bump} version={0} params={params} />
      </ToastHost>,
    );
    await act(async () => {});
    return bump;
  }

  const cases: { name: string; list: unknown[]; stripe: boolean; sentence: string; checkButton: boolean }[] = [
    {
      name: 'overdue part in red, void not owed',
      list: [inv(1, 'overdue', 10000, 10000), inv(2, 'partial', 5000, 2500), inv(3, 'void', 9999, 0)],
      stripe: true,
      sentence: 'Customers owe you $125.00, and $100.00 of it is overdue.',
      checkButton: true,
    },
    {
      name: 'nothing overdue',
      list: [inv(1, 'open', 10000, 10000)],
      stripe: false,
      sentence: 'Customers owe you $100.00, and none of it is overdue.',
      checkButton: false,
    },
    { name: 'all paid', list: [inv(1, 'paid', 10000, 0)], stripe: false, sentence: 'Every invoice is paid. Nice.', checkButton: false },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      replies = { 'invoices.list': { ok: c.list }, 'quotes.list': { ok: [] }, 'settings.get': { ok: { stripe: c.stripe } } };
      await mount();
      expect(document.querySelector('p.answer')!.textContent).toBe(c.sentence);
      expect(screen.queryByText('Check for payments') !== null).toBe(c.checkButton);
    });
  }

  it('a void invoice owes "—"; a payment check reports and reloads', async () => {
    replies = {
      'invoices.list': { ok: [inv(3, 'void', 9999, 0)] },
      'quotes.list': { ok: [] },
      'settings.get': { ok: { stripe: true } },
      'stripe.sync': { ok: { payments: 0, collected: 0, fees: 0, payouts_matched: 0, reopened: [] } },
    };
    const bump = await mount();
    fireEvent.click(screen.getByRole('tab', { name: /All/ }));
    expect(screen.getByText('—')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByText('Check for payments')));
    expect(screen.getByRole('status').textContent).toBe('No new online payments.');
    expect(bump).toHaveBeenCalledTimes(1);
    expect(sent.filter((s) => s === 'invoices.list')).toHaveLength(2);
  });

  it('a row opens its invoice when pressed or on Enter, and no other key', async () => {
    const cases: { name: string; act: (row: HTMLElement) => void; opens: boolean }[] = [
      { name: 'press', act: (row) => fireEvent.click(row), opens: true },
      { name: 'Enter', act: (row) => fireEvent.keyDown(row, { key: 'Enter' }), opens: true },
      { name: 'Space', act: (row) => fireEvent.keyDown(row, { key: ' ' }), opens: false },
    ];
    for (const c of cases) {
      replies = { 'invoices.list': { ok: [inv(1, 'open', 10000, 10000)] }, 'quotes.list': { ok: [] }, 'settings.get': { ok: {} } };
      await mount();
      const row = screen.getByRole('row', { name: /#1001/ });
      expect(row.tabIndex, c.name).toBe(0);
      await act(async () => c.act(row));
      expect(sent.includes('invoices.get'), c.name).toBe(c.opens);
      cleanup();
      sent = [];
    }
  });

  it('opens the quote side from the parameters', async () => {
    replies = { 'invoices.list': { ok: [] }, 'quotes.list': { ok: [] }, 'settings.get': { ok: {} } };
    await mount({ tab: 'quotes' });
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Quotes');
    expect(screen.getByText('No quotes yet. A quote never touches your books until it becomes an invoice.')).toBeTruthy();
  });
});
