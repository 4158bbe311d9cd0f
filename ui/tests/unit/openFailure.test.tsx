import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Dashboard } from '../../src/screens/homeText';

// Inside the desktop window, with a keyring that stays locked until `locked`
// is cleared: every books call then fails with the keyring's sentence.
const LOCKED =
  "Your keyring is locked, so Tallowmere can't use the keys it keeps there. Choose Try again and unlock it when your desktop asks.";
let locked = true;
let order: string[] = [];
let App: typeof import('../../src/App').App;
let sendStartCalls: typeof import('../../src/startCalls').sendStartCalls;

const dash: Dashboard = {
  has_data: true, month_label: 'March 2026', revenue: 0, prev_revenue: 0, cost_to_deliver: 0, gross_profit: 0,
  running: 0, expenses: 0, prev_expenses: 0, net: 0, cash: 0, cards_owed: 0, owed_to_you: 0, avg_monthly_spend: 0,
  review_count: 0, uncategorized_count: 0, series: [], top_expenses: [], accounts: [], months: [],
};
const handlers: Record<string, () => unknown> = {
  'companies.list': () => [{ id: 'acme', name: 'Acme', industry: 'general', created_at: '2026-01-01' }],
  'txns.counts': () => ({ review: 0, all: 0, excluded: 0 }),
  dashboard: () => dash,
  'close.status': () => ({ months: [], streak: 0, next_to_close: null }),
  'check.run': () => ({ problems: [], warnings: [] }),
};

beforeEach(async () => {
  locked = true;
  order = [];
  localStorage.clear();
  localStorage.setItem('tlw:company', 'acme');
  window.history.replaceState(null, '', '/#home');
  (window as any).webkit = {
    messageHandlers: {
      tlw: {
        postMessage: async (m: { cmd: string; payload: string }) => {
          const cmd = m.cmd === 'api' ? JSON.parse(m.payload).cmd : m.cmd;
          order.push(cmd);
          if (m.cmd !== 'api') return JSON.stringify({ ok: null });
          if (locked) return JSON.stringify({ error: LOCKED });
          return JSON.stringify({ ok: handlers[cmd] ? handlers[cmd]() : null });
        },
      },
    },
  };
  vi.resetModules();
  ({ App } = await import('../../src/App'));
  ({ sendStartCalls } = await import('../../src/startCalls'));
});
afterEach(() => {
  cleanup();
  delete (window as any).webkit;
});

describe('books that could not be opened', () => {
  it('say why, and Try again lets the keyring ask once more before the list is asked afresh', async () => {
    sendStartCalls();
    render(<App />);
    await screen.findByRole('heading', { name: "Couldn't open your books" });
    expect(screen.getByText(LOCKED)).toBeTruthy();

    // Still locked: the same card, and the keyring was let ask again first.
    order = [];
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Try again' })));
    await screen.findByText(LOCKED);
    expect(order.slice(0, 2)).toEqual(['keyring_ask_again', 'companies.list']);

    // Unlocked this time: Home reads the books afresh, not the start calls that failed.
    locked = false;
    await act(async () => fireEvent.click(await screen.findByRole('button', { name: 'Try again' })));
    await screen.findByText(/Books up to date/);
    expect(screen.queryByText(LOCKED)).toBeNull();
    expect(order).toContain('dashboard');
  });
});
