import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DoubleCheckDialog } from '../../src/DoubleCheckDialog';
import { HomeScreen } from '../../src/screens/Home';
import type { Dashboard } from '../../src/screens/homeText';
import { ToastHost } from '../../src/widgets/Toast';

// Commands are POSTs to /api/<cmd> outside the shell; each answer comes from
// the handler of its command name.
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
    const reply = h ? { ok: h(args) } : { error: 'Unknown command: ' + cmd };
    return { json: async () => reply } as Response;
  });
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const dashboard: Dashboard = {
  has_data: true,
  month_label: 'March 2026',
  revenue: 0,
  prev_revenue: 0,
  cost_to_deliver: 0,
  gross_profit: 0,
  running: 0,
  expenses: 0,
  prev_expenses: 0,
  net: 0,
  cash: 0,
  cards_owed: 0,
  owed_to_you: 0,
  avg_monthly_spend: 0,
  review_count: 3,
  uncategorized_count: 0,
  series: ['Oct', 'Nov', 'Dec', 'Jan', 'Feb', 'Mar'].map((label) => ({ label, revenue: 0, expenses: 0 })),
  top_expenses: [],
  accounts: [{ id: 1, name: 'Checking', linked: false, balance: 100, company: 'Acme' }],
  months: [{ label: 'March', review: 3, txns: 5 }],
};

const month = (m: string, label: string, state: string, review = 0, txns = 4) => ({ month: m, label, state, review, txns });
const status = (closedFeb: boolean) => ({
  streak: closedFeb ? 1 : 0,
  next_to_close: '2026-02',
  months: [month('2026-02', 'February 2026', closedFeb ? 'closed' : 'ready'), month('2026-03', 'March 2026', 'in_progress', 3)],
});
const report = { ok: true, problems: [], warnings: [], entries: 12, checked_at: '2026-03-05 10:00:00' };

const company = { id: 'c1', name: 'Acme', industry: 'general', created_at: '2026-01-01' };

function show(all: boolean) {
  render(
    <ToastHost>
      <DoubleCheckDialog>
        <HomeScreen company={company} go={() => {}} bump={() => {}} version={0} params={{}} all={all} />
      </DoubleCheckDialog>
    </ToastHost>,
  );
}

describe('HomeScreen', () => {
  it('in the combined view asks only for the dashboard and offers nothing that works on one company', async () => {
    handlers = { dashboard: () => dashboard };
    show(true);
    await screen.findByText('Revenue vs. expenses');
    expect(sent.map((s) => [s.cmd, s.args.company])).toEqual([['dashboard', 'all']]);
    for (const name of ['Review', 'Review now', 'Open']) {
      expect(screen.getByRole('button', { name })).toHaveProperty('disabled', true);
    }
    expect(screen.queryByRole('button', { name: 'Manage' })).toBeNull();
    expect(screen.queryByText('Turn on automatic bank sync')).toBeNull();
    expect(screen.queryByText('Close the month')).toBeNull();
    expect(screen.queryByText(/Books checked/)).toBeNull();
    // Every month at zero draws every bar at 0 px.
    const bars = [...document.querySelectorAll<HTMLElement>('.chart .bar')];
    expect(bars.map((b) => b.style.height)).toEqual(Array(12).fill('0px'));
  });

  it('closes a month through the bank warning and reports the profit', async () => {
    handlers = {
      dashboard: () => dashboard,
      'close.status': () => status(false),
      'check.run': () => report,
      'close.close': (a) =>
        a.confirmed === true
          ? { net: 123456, status: status(true) }
          : { needs_confirm: true, warnings: [{ account_id: 1, message: 'Checking is off by $5.00.' }] },
    };
    show(false);
    fireEvent.click(await screen.findByRole('button', { name: 'Close February' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Close anyway' }));
    const toast = await screen.findByRole('status');
    expect(toast.textContent).toBe('February 2026 is closed. Profit: $1,234.56. Nothing in it can change by accident.');
    await waitFor(() => expect(screen.getByText('1 month closed in a row')).toBeTruthy());
    const closes = sent.filter((s) => s.cmd === 'close.close').map((s) => s.args);
    expect(closes).toEqual([
      { company: 'c1', month: '2026-02' },
      { company: 'c1', month: '2026-02', confirmed: true },
    ]);
  });
});
