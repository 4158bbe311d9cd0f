import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../../src/App';
import { sendStartCalls } from '../../src/startCalls';
import type { Dashboard } from '../../src/screens/homeText';
import html from '../../index.html?raw';

type Handler = (args: Record<string, any>) => unknown;
let handlers: Record<string, Handler> = {};
let sent: { cmd: string; args: Record<string, any> }[] = [];

beforeEach(() => {
  sent = [];
  localStorage.clear();
  window.history.replaceState(null, '', '/');
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const cmd = url.replace('/api/', '');
    const args = JSON.parse(String(init.body));
    sent.push({ cmd, args });
    const h = handlers[cmd];
    return { json: async () => ({ ok: h ? h(args) : null }) } as Response;
  });
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const dash = (review: number, uncategorized: number): Dashboard => ({
  has_data: true, month_label: 'March 2026', revenue: 0, prev_revenue: 0, cost_to_deliver: 0, gross_profit: 0,
  running: 0, expenses: 0, prev_expenses: 0, net: 0, cash: 0, cards_owed: 0, owed_to_you: 0, avg_monthly_spend: 0,
  review_count: review, uncategorized_count: uncategorized, series: [], top_expenses: [], accounts: [], months: [],
});

describe('the combined view of every company', () => {
  // Acme, the current company, is sorted; Bay has two rows, one without a category.
  beforeEach(() => {
    handlers = {
      'companies.list': () => [
        { id: 'acme', name: 'Acme', industry: 'general', created_at: '2026-01-01' },
        { id: 'bay', name: 'Bay', industry: 'general', created_at: '2026-01-01' },
      ],
      'txns.counts': (a) => (a.company === 'bay' ? { review: 2, all: 5, excluded: 0 } : { review: 0, all: 4, excluded: 0 }),
      dashboard: (a) => (a.company === 'all' ? dash(2, 1) : a.company === 'bay' ? dash(2, 1) : dash(0, 0)),
      'txns.list': (a) => (a.company === 'bay' && a.status === 'uncategorized' ? [{ id: 9 }] : []),
      'accounts.list': () => [],
      'bank.list': () => [],
    };
  });

  const logoDone = () => document.querySelector('.logo-mark')!.classList.contains('done');

  it('marks the logo by every company’s rows and sorts them in a company that has them', async () => {
    render(<App />);
    await screen.findByText(/Books up to date/);
    await waitFor(() => expect(logoDone()).toBe(true));

    fireEvent.click(screen.getByRole('button', { name: /Company/ }));
    await act(async () => fireEvent.click(screen.getByRole('menuitemradio', { name: 'All companies (combined)' })));
    await screen.findByText(/All companies combined/);
    expect(screen.getByText(/2 transactions to review/)).toBeTruthy();
    await waitFor(() => expect(logoDone()).toBe(false));

    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Sort them now' })));
    await waitFor(() => expect(document.querySelector('.company-btn .name')!.textContent).toBe('Bay'));
    await waitFor(() =>
      expect(sent.filter((s) => s.cmd === 'txns.list').at(-1)!.args).toMatchObject({ company: 'bay', status: 'uncategorized', limit: 1000 }),
    );
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Transactions');
  });
});

describe('browser-style Back', () => {
  beforeEach(() => {
    handlers = {
      'companies.list': () => [{ id: 'acme', name: 'Acme', industry: 'general', created_at: '2026-01-01' }],
      'txns.counts': () => ({ review: 0, all: 0, excluded: 0 }),
      dashboard: () => dash(0, 0),
      'settings.get': () => ({ basis: 'cash' }),
      'bank.list': () => [],
    };
  });

  const popped = () => new Promise<void>((r) => window.addEventListener('popstate', () => r(), { once: true }));

  it('never leaves the page for what the window showed before it', async () => {
    // The entry below the page stands for the blank page the window started on.
    window.history.pushState(null, '', '/before');
    window.history.pushState(null, '', '/#home');
    render(<App />);
    await screen.findByText(/Books up to date/);
    fireEvent.click(screen.getByRole('button', { name: 'Reports' }));
    await screen.findByRole('heading', { name: 'Reports' });
    for (let i = 0; i < 3; i++) {
      const p = popped();
      await act(async () => {
        window.history.back();
        await p;
      });
      expect(window.location.pathname + window.location.hash).toBe('/#reports');
    }
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Reports');
  });
});

// Until the company list answers, the window shows the frame that index.html
// holds before the script runs: never a blank page, and nothing jumps when
// the script takes over.
describe('the start', () => {
  it('draws the shell while the company list is on its way', async () => {
    vi.stubGlobal('fetch', () => new Promise(() => {}));
    const before = /<div id="root">(.*)<\/div>\s*<script/s.exec(html)?.[1] ?? '';
    const { container } = render(<App />);
    expect(container.querySelector('.sidebar .logo')?.textContent).toBe('TTallowmere');
    expect(container.innerHTML).toBe(before);
  });
});

// The page's first calls go out as the script starts, the company list first
// (the books answer one call at a time), then Home's calls for the company
// shown last; Home takes those answers instead of asking again.
describe('the first calls', () => {
  beforeEach(() => {
    handlers = {
      'companies.list': () => [
        { id: 'acme', name: 'Acme', industry: 'general', created_at: '2026-01-01' },
        { id: 'bay', name: 'Bay', industry: 'general', created_at: '2026-01-01' },
      ],
      'txns.counts': () => ({ review: 0, all: 4, excluded: 0 }),
      dashboard: () => dash(0, 0),
      'close.status': () => ({ streak: 0, next_to_close: null, months: [] }),
      'check.run': () => ({ ok: true, problems: [], warnings: [], entries: 4, checked_at: '2026-03-01 09:00:00' }),
    };
  });
  const asked = () => sent.map((s) => (s.args.company ? s.cmd + ' ' + s.args.company : s.cmd));
  const times = (call: string) => asked().filter((a) => a === call).length;

  it('asks for the company shown last before drawing, once', async () => {
    localStorage.setItem('tlw:company', 'bay');
    sendStartCalls();
    await waitFor(() => expect(sent.length).toBe(5));
    expect(asked()).toEqual(['companies.list', 'dashboard bay', 'close.status bay', 'check.run bay', 'txns.counts bay']);
    render(<App />);
    await screen.findByText(/Books up to date/);
    await waitFor(() => expect(times('backup.auto')).toBe(1));
    for (const call of ['companies.list', 'dashboard bay', 'close.status bay', 'check.run bay', 'txns.counts bay']) {
      expect(times(call), call).toBe(1);
    }
    // Later visits ask afresh.
    fireEvent.click(screen.getByRole('button', { name: 'Reports' }));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Home' })));
    await waitFor(() => expect(times('dashboard bay')).toBe(2));
    await waitFor(() => expect(times('check.run bay')).toBe(2));
  });

  it('remembers the company shown for the next start, and asks only for the list when none is known', async () => {
    sendStartCalls();
    await waitFor(() => expect(sent.length).toBe(1));
    expect(asked()).toEqual(['companies.list']);
    render(<App />);
    await screen.findByText(/Books up to date/);
    expect(localStorage.getItem('tlw:company')).toBe('acme');
    expect(times('companies.list')).toBe(1);
    expect(times('dashboard acme')).toBe(1);
  });

  it('opening on another screen sends only the list', async () => {
    localStorage.setItem('tlw:company', 'bay');
    window.history.replaceState(null, '', '/#reports');
    sendStartCalls();
    await waitFor(() => expect(sent.length).toBe(1));
    expect(asked()).toEqual(['companies.list']);
  });
});

