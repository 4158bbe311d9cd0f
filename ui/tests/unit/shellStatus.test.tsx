import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// Inside the desktop window: every command goes through the bridge, in the
// order the page sends it.
let order: string[] = [];
let handlers: Record<string, (args: Record<string, any>) => unknown> = {};
let App: typeof import('../../src/App').App;

beforeEach(async () => {
  order = [];
  localStorage.clear();
  window.history.replaceState(null, '', '/#transactions');
  (window as any).webkit = {
    messageHandlers: {
      tlw: {
        postMessage: async (m: { cmd: string; payload: string }) => {
          const p = JSON.parse(m.payload);
          if (m.cmd !== 'api') {
            order.push(m.cmd);
            return JSON.stringify({ ok: null });
          }
          order.push(p.cmd);
          const h = handlers[p.cmd];
          return JSON.stringify({ ok: h ? h(p.args) : null });
        },
      },
    },
  };
  vi.resetModules();
  ({ App } = await import('../../src/App'));
});
afterEach(() => {
  cleanup();
  delete (window as any).webkit;
});

const row = (id: number) => ({
  id, date: '2026-03-05', description: 'LINE ' + id, payee: null, amount: -1000, status: 'review', category_id: 7,
  category: 'Rent', uncategorized: false, reason: null, transfer_pair_id: null, account_id: 1, account: 'Checking', last4: null,
});

describe('the status item after a change', () => {
  it('is refreshed once, after the changed screen and the review count asked for theirs', async () => {
    let rows = [row(1), row(2)];
    handlers = {
      'companies.list': () => [{ id: 'acme', name: 'Acme', industry: 'general', created_at: '2026-01-01' }],
      'txns.list': () => rows,
      'txns.counts': () => ({ review: rows.length, all: rows.length, excluded: 0 }),
      'accounts.list': () => [{ id: 7, code: '6100', name: 'Rent', type: 'expense', subtype: '', is_bank: false, archived: false }],
      'bank.list': () => [{ id: 1, name: 'Checking', last4: '' }],
      'close.status': () => ({ months: [], streak: 0, next_to_close: null }),
      'txns.confirm': () => {
        rows = [row(2)];
        return { also_filed: 0 };
      },
    };
    render(<App />);
    const looks = await screen.findAllByRole('button', { name: 'Looks right' });
    await waitFor(() => expect(order.filter((c) => c === 'txns.counts').length).toBeGreaterThanOrEqual(2));
    order = [];
    fireEvent.click(looks[0]);
    await waitFor(() => expect(screen.queryByRole('row', { name: /LINE 1/ })).toBeNull());
    await waitFor(() => expect(order).toContain('refresh_status'));
    await new Promise((r) => setTimeout(r, 50));
    expect(order).toEqual(['txns.confirm', 'txns.list', 'txns.counts', 'txns.counts', 'refresh_status']);
  });
});
