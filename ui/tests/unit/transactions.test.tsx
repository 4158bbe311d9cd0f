import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ReportsScreen } from '../../src/screens/Reports';
import { TransactionsScreen } from '../../src/screens/Transactions';
import type { Txn } from '../../src/screens/txnRules';
import { ToastHost } from '../../src/widgets/Toast';

type Handler = (args: Record<string, unknown>) => unknown;
let handlers: Record<string, Handler> = {};
let sent: { cmd: string; args: Record<string, unknown> }[] = [];

beforeEach(() => {
  sent = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const cmd = url.replace('/api/', '');
    const args = JSON.parse(String(init.body));
    sent.push({ cmd, args });
    const h = handlers[cmd];
    return { json: async () => (h ? { ok: h(args) } : { error: 'Unknown command: ' + cmd }) } as Response;
  });
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const row = (id: number, over: Partial<Txn> = {}): Txn => ({
  id,
  date: '2026-03-05',
  description: 'LINE ' + id,
  payee: null,
  amount: -1000,
  status: 'review',
  category_id: 7,
  category: 'Rent',
  uncategorized: false,
  reason: null,
  transfer_pair_id: null,
  account_id: 1,
  account: 'Checking',
  last4: null,
  ...over,
});

const accounts = [
  { id: 1, code: '1000', name: 'Checking', type: 'asset', subtype: 'checking', is_bank: true, archived: false, used: 3 },
  { id: 7, code: '6100', name: 'Rent', type: 'expense', subtype: '', is_bank: false, archived: false, used: 3 },
  { id: 9, code: '6999', name: 'Uncategorized expense', type: 'expense', subtype: 'uncat', is_bank: false, archived: false, used: 0 },
];

function serve(rows: Txn[], closedMonths: string[] = []) {
  handlers = {
    'txns.list': () => rows,
    'close.status': () => ({
      months: closedMonths.map((month) => ({ month, label: '', state: 'closed', review: 0, txns: 0 })),
      streak: 0,
      next_to_close: null,
    }),
    'accounts.list': () => accounts,
    'bank.list': () => [{ id: 1, name: 'Checking', last4: '' }],
    'txns.counts': () => ({ review: rows.length, all: rows.length, excluded: 0 }),
    'txns.exclude': () => true,
  };
}

const company = { id: 'c1', name: 'Acme', industry: 'general', created_at: '2026-01-01' };

function show(params: Record<string, unknown> = {}, bump = () => {}) {
  render(
    <ToastHost>
      <TransactionsScreen company={company} go={() => {}} bump={bump} version={0} params={params} />
    </ToastHost>,
  );
}

describe('TransactionsScreen', () => {
  it('shows a category view as a banner and asks for every status', async () => {
    serve([row(1)]);
    show({ category_id: 7, from: '2025-01-01', to: '2025-03-31' });
    const banner = await screen.findByText(/^Showing/);
    expect(banner.textContent).toBe('Showing Rent from Jan 1, 2025 to Mar 31, 2025.');
    expect(screen.queryByRole('tablist')).toBeNull();
    expect(sent.find((s) => s.cmd === 'txns.list')?.args).toMatchObject({ status: 'all', category_id: 7 });
  });

  it('a change that takes a while says it is working, until it is done', async () => {
    serve([row(1), row(2)]);
    handlers['txns.confirm'] = () => ({ confirmed: 2 });
    let release = () => {};
    const held = new Promise<void>((ok) => (release = ok));
    const fetchNow = globalThis.fetch;
    vi.stubGlobal('fetch', (url: string, init: RequestInit) =>
      url.endsWith('/txns.confirm') ? held.then(() => fetchNow(url, init)) : fetchNow(url, init),
    );
    show({});
    fireEvent.click(await screen.findByRole('button', { name: 'Confirm all 2' }));
    expect(await screen.findByText('Saving your changes…')).toBeTruthy();
    release();
    await waitFor(() => expect(screen.queryByText('Saving your changes…')).toBeNull());
  });

  it('confirms only real categories, and a selection replaces "Confirm all" until it is used', async () => {
    serve([row(1), row(2, { category_id: 9, category: 'Uncategorized expense', uncategorized: true }), row(3)]);
    const bump = vi.fn();
    show({}, bump);
    const confirmAll = await screen.findByRole('button', { name: 'Confirm all 2' });
    const uncat = screen.getByRole('row', { name: /LINE 2/ });
    // Still a stop of the keyboard, saying why it can't act.
    const looks = within(uncat).getByRole('button', { name: 'Looks right' });
    expect([looks.getAttribute('aria-disabled'), looks.title, (looks as HTMLButtonElement).disabled]).toEqual([
      'true',
      'Choose a category first',
      false,
    ]);
    expect(within(uncat).getByRole('button', { name: 'Choose a category' })).toBeTruthy();

    fireEvent.click(screen.getByRole('checkbox', { name: 'Select LINE 1' }));
    expect(confirmAll.isConnected).toBe(false);
    expect(screen.getByText('1 selected')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Exclude' }));
    await waitFor(() => expect(bump).toHaveBeenCalled());
    expect(sent.find((s) => s.cmd === 'txns.exclude')?.args).toEqual({ company: 'c1', ids: [1] });
    expect((await screen.findByRole('status')).textContent).toBe('Excluded from your books.Undo');
    expect(screen.queryByText('1 selected')).toBeNull();
  });

  // The review pass after a confirm may file more rows; the toast counts them.
  it.each([
    ['"Confirm all"', false, 3, 'Confirmed 2. Nice work. 3 more filed automatically.'],
    ['"Confirm all", nothing more filed', false, 0, 'Confirmed 2. Nice work.'],
    ['the selection\'s "Confirm"', true, 1, 'Confirmed 1 transaction. 1 more filed automatically.'],
    ['a row\'s "Looks right"', 'row', 4, 'Confirmed. 4 more filed automatically.'],
  ] as const)('%s tells what was confirmed and filed', async (_n, select, also, want) => {
    serve([row(1), row(2)]);
    handlers['txns.confirm'] = () => ({ also_filed: also });
    show({});
    const all = await screen.findByRole('button', { name: 'Confirm all 2' });
    if (select === 'row') {
      fireEvent.click(within(screen.getByRole('row', { name: /LINE 1/ })).getByRole('button', { name: 'Looks right' }));
    } else if (select) {
      fireEvent.click(screen.getByRole('checkbox', { name: 'Select LINE 1' }));
      fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    } else {
      fireEvent.click(all);
    }
    expect((await screen.findByRole('status')).textContent).toBe(want);
  });

  it('says nothing of a row\'s "Looks right" that filed no more', async () => {
    serve([row(1), row(2)]);
    handlers['txns.confirm'] = () => ({ also_filed: 0 });
    const bump = vi.fn();
    show({}, bump);
    await screen.findByRole('button', { name: 'Confirm all 2' });
    fireEvent.click(within(screen.getByRole('row', { name: /LINE 1/ })).getByRole('button', { name: 'Looks right' }));
    await waitFor(() => expect(bump).toHaveBeenCalled());
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('adds a typed amount only when the books can read it', async () => {
    serve([row(1)]);
    handlers['txns.add'] = () => ({ imported: 1, duplicates: 0, auto_filed: 0, to_review: 1, reopened: [] });
    show();
    // The button waits for the bank accounts.
    const open = await screen.findByRole('button', { name: 'Add transaction' });
    await waitFor(() => expect(open).toHaveProperty('disabled', false));
    fireEvent.click(open);
    const dialog = await screen.findByRole('dialog', { name: 'Add a transaction' });
    fireEvent.change(within(dialog).getByPlaceholderText('e.g. Padlocks from hardware store'), { target: { value: 'Lunch' } });
    const amount = within(dialog).getByPlaceholderText('0.00');
    for (const typed of ['1,50', '12abc']) {
      fireEvent.change(amount, { target: { value: typed } });
      fireEvent.click(within(dialog).getByRole('button', { name: 'Add' }));
      expect(await within(dialog).findByText('Not a valid amount')).toBeTruthy();
    }
    expect(sent.some((s) => s.cmd === 'txns.add')).toBe(false);
    fireEvent.change(amount, { target: { value: '$1,234.50' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add' }));
    await waitFor(() => expect(sent.find((s) => s.cmd === 'txns.add')?.args).toMatchObject({ amount: '-1234.50' }));
  });

  it('sends a search after typing pauses and clears it at once', async () => {
    serve([row(1)]);
    show();
    await screen.findByRole('row', { name: /LINE 1/ });
    const box = screen.getByPlaceholderText('Search description, category or amount');
    fireEvent.change(box, { target: { value: 'rent' } });
    await waitFor(() => expect(sent.some((s) => s.cmd === 'txns.list' && s.args.search === 'rent')).toBe(true));
    const before = sent.length;
    fireEvent.change(box, { target: { value: '' } });
    await waitFor(() => expect(sent.length).toBeGreaterThan(before));
    const last = sent.filter((s) => s.cmd === 'txns.list').pop();
    expect(last?.args).not.toHaveProperty('search');
  });

  it('shows a row of a closed month as closed, its controls off and the reason beside them', async () => {
    // The closed months come from the month overview, not from the list.
    serve([row(1), row(2, { date: '2026-04-02', status: 'confirmed' })], ['2026-03']);
    show();
    const closed = await screen.findByRole('row', { name: /LINE 1/ });
    const reason = 'March 2026 is closed. Reopen it on the Home screen to make changes.';
    expect(within(closed).getByText('Closed').closest('[title]')?.getAttribute('title')).toBe(reason);
    // Off, but still stops of the keyboard, each saying why.
    for (const name of ['Rent', 'Looks right', 'Exclude LINE 1']) {
      const b = within(closed).getByRole('button', { name }) as HTMLButtonElement;
      expect([name, b.getAttribute('aria-disabled'), b.title, b.disabled]).toEqual([name, 'true', reason, false]);
    }
    fireEvent.click(within(closed).getByRole('button', { name: 'Exclude LINE 1' }));
    fireEvent.click(within(closed).getByRole('button', { name: 'Rent' }));
    expect(screen.queryByPlaceholderText('Search categories…')).toBeNull();
    const open = screen.getByRole('row', { name: /LINE 2/ });
    expect(within(open).queryByText('Closed')).toBeNull();
    for (const name of ['Rent', 'Exclude LINE 2']) {
      const b = within(open).getByRole('button', { name }) as HTMLButtonElement;
      expect([name, b.getAttribute('aria-disabled'), b.disabled]).toEqual([name, null, false]);
    }
    await new Promise((r) => setTimeout(r, 50));
    expect(sent.filter((s) => s.cmd === 'txns.exclude')).toHaveLength(0);
  });

  it('loads the list once after its own change, though the change raises the data version', async () => {
    serve([row(1), row(2)]);
    function Shell() {
      const [version, setVersion] = useState(0);
      return (
        <ToastHost>
          <TransactionsScreen company={company} go={() => {}} bump={() => setVersion((v) => v + 1)} version={version} params={{}} />
        </ToastHost>
      );
    }
    render(<Shell />);
    fireEvent.click(await screen.findByRole('button', { name: 'Exclude LINE 1' }));
    expect((await screen.findByRole('status')).textContent).toBe('Excluded from your books.Undo');
    await waitFor(() => expect(sent.filter((s) => s.cmd === 'txns.list')).toHaveLength(2));
    await new Promise((r) => setTimeout(r, 300));
    expect(sent.filter((s) => s.cmd === 'txns.list')).toHaveLength(2);
  });

  it('draws no button disabled for a change that answers at once', async () => {
    let rows = [row(1), row(2)];
    serve(rows);
    handlers['txns.list'] = () => rows;
    handlers['txns.confirm'] = () => {
      rows = [row(2)];
      return { confirmed: 1 };
    };
    show();
    const looks = await screen.findAllByRole('button', { name: 'Looks right' });
    const flips: string[] = [];
    const seen = new MutationObserver((ms) => ms.forEach((m) => flips.push((m.target as HTMLElement).textContent ?? '')));
    seen.observe(document.body, { subtree: true, attributes: true, attributeFilter: ['disabled', 'aria-disabled'] });
    fireEvent.click(looks[0]);
    await waitFor(() => expect(screen.queryByRole('row', { name: /LINE 1/ })).toBeNull());
    await new Promise((r) => setTimeout(r, 400));
    seen.disconnect();
    expect(sent.filter((s) => s.cmd === 'txns.confirm')).toHaveLength(1);
    expect(flips).toEqual([]);
  });

  it('reads the lists beside the rows again only for a data version raised elsewhere', async () => {
    serve([row(1), row(2, { date: '2026-04-02' })], ['2026-03']);
    const el = (version: number) => (
      <ToastHost>
        <TransactionsScreen company={company} go={() => {}} bump={() => {}} version={version} params={{}} />
      </ToastHost>
    );
    const r = render(el(0));
    const asked = () =>
      Object.fromEntries(['txns.list', 'txns.counts', 'accounts.list', 'bank.list', 'close.status'].map((c) => [c, sent.filter((s) => s.cmd === c).length]));
    await screen.findByRole('row', { name: /LINE 1/ });
    fireEvent.click(screen.getByRole('tab', { name: /^All/ }));
    await waitFor(() => expect(asked()['txns.list']).toBe(2));
    fireEvent.change(screen.getByRole('combobox', { name: 'Filter by account' }), { target: { value: '1' } });
    await waitFor(() => expect(asked()['txns.list']).toBe(3));
    expect(asked()).toEqual({ 'txns.list': 3, 'txns.counts': 3, 'accounts.list': 1, 'bank.list': 1, 'close.status': 1 });
    // The rows keep the closed months read with the first list.
    expect(within(screen.getByRole('row', { name: /LINE 1/ })).getByText('Closed')).toBeTruthy();
    r.rerender(el(1));
    await waitFor(() => expect(asked()['close.status']).toBe(2));
    expect(asked()).toEqual({ 'txns.list': 4, 'txns.counts': 4, 'accounts.list': 2, 'bank.list': 2, 'close.status': 2 });
  });

  it('keeps the closed months it read through a change of its own rows', async () => {
    serve([row(1), row(2, { date: '2026-04-02' })], ['2026-03']);
    show();
    fireEvent.click(await screen.findByRole('button', { name: 'Exclude LINE 2' }));
    expect((await screen.findByRole('status')).textContent).toBe('Excluded from your books.Undo');
    await waitFor(() => expect(sent.filter((s) => s.cmd === 'txns.list')).toHaveLength(2));
    expect(sent.filter((s) => s.cmd === 'close.status')).toHaveLength(1);
    expect(within(screen.getByRole('row', { name: /LINE 1/ })).getByText('Closed')).toBeTruthy();
  });
});

describe('a drill from a report line', () => {
  const place = { tab: 'cash', period: 'custom', from: '2025-04-01', to: '2025-06-30', as_of: '2026-03-05' };
  const cases: { name: string; params: Record<string, unknown>; banner: string; back: boolean }[] = [
    {
      name: 'a category over the report period, with the way back',
      params: { category_id: 7, from: '2025-04-01', to: '2025-06-30', report: place },
      banner: 'Showing Rent from Apr 1, 2025 to Jun 30, 2025.',
      back: true,
    },
    {
      name: 'a bank account over the report period, with the way back',
      params: { account_id: 1, from: '2025-04-01', to: '2025-06-30', report: place },
      banner: 'Showing Checking from Apr 1, 2025 to Jun 30, 2025.',
      back: true,
    },
    {
      name: 'a balance-sheet line: everything up to its date',
      params: { account_id: 1, from: '0000-01-01', to: '2025-06-30', report: place },
      banner: 'Showing Checking up to Jun 30, 2025.',
      back: true,
    },
    {
      name: 'a category without a report to go back to',
      params: { category_id: 7 },
      banner: 'Showing Rent.',
      back: false,
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      serve([row(1)]);
      const go = vi.fn();
      render(
        <ToastHost>
          <TransactionsScreen company={company} go={go} bump={() => {}} version={0} params={c.params} />
        </ToastHost>,
      );
      const banner = await waitFor(() => {
        const b = document.querySelector('.banner.drill span');
        expect(b?.textContent).toBe(c.banner);
        return b;
      });
      expect(banner).toBeTruthy();
      expect(screen.queryByRole('tablist')).toBeNull();
      if (c.back) {
        fireEvent.click(screen.getByRole('button', { name: '← Back to the report' }));
        expect(go).toHaveBeenLastCalledWith('reports', { report: place });
      } else {
        expect(screen.queryByRole('button', { name: '← Back to the report' })).toBeNull();
      }
      fireEvent.click(screen.getByRole('button', { name: 'Show all transactions' }));
      expect(go).toHaveBeenLastCalledWith('transactions', { status: 'all' });
    });
  }

  it('the report opens again on the tab and period it was left on', async () => {
    const asked: { cmd: string; args: Record<string, unknown> }[] = [];
    handlers = {
      'settings.get': () => ({ basis: 'cash' }),
      'bank.list': () => [],
      'reports.cashSummary': (args) => {
        asked.push({ cmd: 'reports.cashSummary', args });
        return null;
      },
    };
    render(
      <ToastHost>
        <ReportsScreen company={company} go={() => {}} bump={() => {}} version={0} params={{ report: place }} />
      </ToastHost>,
    );
    await waitFor(() => expect(asked).toHaveLength(1));
    expect(asked[0].args).toMatchObject({ from: '2025-04-01', to: '2025-06-30' });
    expect(screen.getByRole('tab', { name: 'Cash summary' }).getAttribute('aria-selected')).toBe('true');
    expect((screen.getByLabelText('Period') as HTMLSelectElement).value).toBe('custom');
    expect((screen.getByLabelText('From') as HTMLInputElement).value).toBe('2025-04-01');
  });
});
