import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { csvText, toYmd } from '../../src/format';
import {
  bsSentence,
  cashSentence,
  percentOf,
  pnlSentence,
  reportCsv,
  type Pnl,
  type Section,
} from '../../src/screens/reportLogic';
import { ReportsScreen } from '../../src/screens/Reports';
import { SCREENS } from '../../src/screens';
import { offeredYears } from '../../src/screens/packageYears';
import { ToastHost } from '../../src/widgets/Toast';

const sec = (...lines: [string, number][]): Section => ({
  lines: lines.map(([name, amount], i) => ({ account_id: i + 1, code: String(4000 + i), name, amount })),
  total: lines.reduce((s, [, a]) => s + a, 0),
});

function pnl(income: Section, cogs: Section, expenses: Section): Pnl {
  const gross = income.total - cogs.total;
  return { from: '2026-01-01', to: '2026-01-31', basis: 'cash', income, cogs, gross_profit: gross, expenses, net: gross - expenses.total };
}

describe('pnlSentence', () => {
  const cases: { name: string; p: Pnl; want: string }[] = [
    { name: 'no activity', p: pnl(sec(), sec(), sec()), want: 'No activity in this period yet.' },
    {
      name: 'profit with margin and biggest cost (expense before cost to deliver on a tie)',
      p: pnl(sec(['Sales', 1000000]), sec(['Materials', 150000]), sec(['Rent', 150000], ['Software', 50000])),
      want: 'You made $6,500 in profit on $10,000 coming in — a 65% net margin. Your biggest cost was rent ($1,500).',
    },
    {
      name: 'loss counts expenses and cost to deliver together',
      p: pnl(sec(['Sales', 100000]), sec(['Materials', 30000]), sec(['Payroll', 120000])),
      want: 'You lost $500: $1,500 went out against $1,000 coming in. Your biggest cost was payroll ($1,200).',
    },
    {
      name: 'zero income but a profit from a negative cost: no margin written',
      p: pnl(sec(), sec(), sec(['Refund', -2000])),
      want: 'You made $20 in profit on $0 coming in. Your biggest cost was refund (−$20).',
    },
  ];
  for (const c of cases) it(c.name, () => expect(pnlSentence(c.p)).toBe(c.want));
});

describe('the other report sentences', () => {
  it('balance sheet and cash summary', () => {
    const bs = {
      as_of: '2026-03-05',
      basis: 'cash',
      assets: sec(['Checking', 1234567]),
      liabilities: sec(['Card', 34567]),
      equity: sec(['Owner', 1200000]),
      total_liabilities_and_equity: 1234567,
      balanced: true,
    };
    expect(bsSentence(bs)).toBe(
      "On March 5, 2026 the business owned $12,346 and owed $346, so it's worth $12,000 to its owners on paper.",
    );
    const empty = { from: 'a', to: 'b', start: 0, money_in: 0, money_out: 0, end: 0, months: [] };
    expect(cashSentence(empty)).toBe('Add a checking or savings account to see your cash.');
    // Listed from the books' beginning, after the period's end: nothing to list.
    expect(cashSentence({ ...empty, from: '2026-09-01', to: '2026-06-30' })).toBe('This period ends before your books begin.');
    const one = { ...empty, start: 100000, money_in: 50000, money_out: 20000, end: 130000, months: [{ label: 'Jan 2026', start: 100000, money_in: 50000, money_out: 20000, end: 130000 }] };
    expect(cashSentence(one)).toBe('Cash went from $1,000 to $1,300: $500 came in and $200 went out (card payments count as money out).');
  });

  it('percentOf leaves out a zero base and rounds', () => {
    expect(percentOf(5, 0)).toBe('');
    expect(percentOf(1, 3)).toBe('33%');
    expect(percentOf(-50, 200)).toBe('-25%');
  });
});

describe('reportCsv', () => {
  it('profit and loss keeps an empty cost-to-deliver section and guards cells', () => {
    const p = pnl(sec(['Sales', 123456]), sec(), sec(['=Fees', 2000]));
    const csv = reportCsv('pnl', 'Harbor, LLC', { pnl: p }, { from: 'x', to: 'y' }, 'cash')!;
    expect(csv.filename).toBe('Harbor, LLC Profit and Loss 2026-01-01 to 2026-01-31');
    expect(csvText(csv.rows)).toBe(
      [
        'Profit & Loss,2026-01-01 to 2026-01-31,cash basis',
        '',
        'Money in',
        '  Sales,1234.56',
        'Total money in,1234.56',
        'Cost to deliver',
        'Total cost to deliver,0.00',
        'Gross profit,1234.56',
        'Running the business',
        '  =Fees,20.00',
        'Total running the business,20.00',
        'Profit,1214.56',
        '',
      ].join('\n'),
    );
  });

  it('P&L by month uses the range, rows and sums; nothing without an answer', () => {
    const byMonth = { months: ['Jan 2026', 'Feb 2026'], rows: [['income', 'Sales', [1000, -250]] as [string, string, number[]]] };
    const csv = reportCsv('accountant', 'Co', { byMonth }, { from: '2026-01-01', to: '2026-02-28' }, 'accrual')!;
    expect(csv.filename).toBe('Co P&L by month 2026-01-01 to 2026-02-28');
    expect(csvText(csv.rows)).toBe('Type,Category,Jan 2026,Feb 2026,Total\nincome,Sales,10.00,-2.50,7.50\n');
    expect(reportCsv('bs', 'Co', {}, { from: '', to: '' }, 'cash')).toBeNull();
  });

  it('cash summary has a row per month and no total', () => {
    const m = { label: 'Jan 2026', start: 100, money_in: 50, money_out: 25, end: 125 };
    const cash = { from: '2026-01-01', to: '2026-02-28', start: 100, money_in: 100, money_out: 50, end: 150, months: [m, m] };
    const csv = reportCsv('cash', 'Co', { cash }, { from: '', to: '' }, 'cash')!;
    expect(csv.filename).toBe('Co Cash Summary 2026-01-01 to 2026-02-28');
    expect(csv.rows).toHaveLength(3);
  });
});

// The screen against commands that answer when the test says so.
describe('ReportsScreen', () => {
  interface Call {
    cmd: string;
    args: any;
    reply: (r: unknown) => void;
  }
  let calls: Call[] = [];
  beforeEach(() => {
    calls = [];
    vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
      const cmd = url.replace('/api/', '');
      const args = JSON.parse(String(init.body));
      if (cmd === 'settings.get') return Promise.resolve({ json: async () => ({ ok: { basis: 'accrual' } }) } as Response);
      if (cmd === 'bank.list') return Promise.resolve({ json: async () => ({ ok: [{ id: 1 }] }) } as Response);
      return new Promise((resolve) => calls.push({ cmd, args, reply: (r) => resolve({ json: async () => r } as Response) }));
    });
  });
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
  });

  const company = { id: 'c1', name: 'Harbor', industry: 'general', created_at: '2026-01-01' };

  it('drops an answer that arrives after the period changed, and drills by bank or category', async () => {
    const go = vi.fn();
    render(
      <ToastHost>
        <ReportsScreen company={company} go={go} bump={() => {}} version={0} params={{}} />
      </ToastHost>,
    );
    await act(async () => {});
    expect(calls.map((c) => [c.cmd, c.args.basis])).toEqual([['reports.pnl', 'accrual']]);
    expect(screen.getByText(/^Accrual basis ·/)).toBeTruthy();

    fireEvent.change(screen.getByLabelText('Period'), { target: { value: 'last_year' } });
    await act(async () => {});
    const lastYear = new Date().getFullYear() - 1;
    expect(calls[1].args).toMatchObject({ from: `${lastYear}-01-01`, to: `${lastYear}-12-31` });

    const answer = (p: Pnl) => ({ ok: p });
    const fresh = { ...pnl(sec(['Sales', 100000]), sec(), sec(['Rent', 40000])), from: `${lastYear}-01-01`, to: `${lastYear}-12-31` };
    fresh.income.lines[0].account_id = 1;
    fresh.expenses.lines[0].account_id = 9;
    await act(async () => calls[1].reply(answer(fresh)));
    await act(async () => calls[0].reply(answer(pnl(sec(['Stale', 500]), sec(), sec()))));
    expect(screen.queryByText('Stale')).toBeNull();
    expect(screen.getByText(/^You made \$600 in profit/)).toBeTruthy();
    expect(screen.queryByText('Cost to deliver')).toBeNull();

    const report = { tab: 'pnl', period: 'last_year', from: `${lastYear}-01-01`, to: `${lastYear}-12-31`, as_of: toYmd(new Date()) };
    fireEvent.click(screen.getByText('Sales'));
    const range = { from: `${lastYear}-01-01`, to: `${lastYear}-12-31`, report, basis: 'accrual' };
    expect(go).toHaveBeenLastCalledWith('transactions', { account_id: 1, ...range, name: 'Sales' });
    fireEvent.click(screen.getByText('Rent'));
    expect(go).toHaveBeenLastCalledWith('transactions', { category_id: 9, ...range, name: 'Rent' });
  });

  it('refuses a range that ends before it starts beside the dates and asks for nothing', async () => {
    for (const tab of ['Profit & Loss', 'Cash summary', 'For your accountant']) {
      render(
        <ToastHost>
          <ReportsScreen company={company} go={() => {}} bump={() => {}} version={0} params={{}} />
        </ToastHost>,
      );
      await act(async () => {});
      fireEvent.click(screen.getByRole('tab', { name: tab }));
      fireEvent.change(screen.getByLabelText('Period'), { target: { value: 'custom' } });
      fireEvent.change(screen.getByLabelText('From'), { target: { value: '2026-11-30' } });
      await act(async () => {});
      const asked = calls.length;
      fireEvent.change(screen.getByLabelText('To'), { target: { value: '2026-11-01' } });
      await act(async () => {});
      expect(screen.getByRole('alert').textContent, tab).toBe("The end date can't be before the start date");
      expect(calls.length, tab).toBe(asked);
      expect(screen.getByRole('button', { name: 'Export CSV' }), tab).toHaveProperty('disabled', true);
      expect(screen.queryByText(/November 30, 2026 – November 1, 2026/), tab).toBeNull();
      // Put right, the report is asked for again.
      fireEvent.change(screen.getByLabelText('To'), { target: { value: '2026-12-15' } });
      await act(async () => {});
      expect(screen.queryByRole('alert'), tab).toBeNull();
      expect(calls.length, tab).toBeGreaterThan(asked);
      expect(calls.slice(asked).some((c) => c.args.from === '2026-11-30' && c.args.to === '2026-12-15'), tab).toBe(true);
      cleanup();
      calls = [];
    }
  });
});

// A report line opens the entries behind its figure, which add up to it.
describe('a drill from a report line', () => {
  const report = { tab: 'pnl', period: 'ytd', from: '2026-01-01', to: '2026-12-31', as_of: '2026-12-15' };
  const params = { category_id: 7, from: '2026-01-01', to: '2026-12-31', report, basis: 'cash', name: 'Sales' };
  let sent: { cmd: string; args: any }[] = [];
  beforeEach(() => {
    sent = [];
    vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
      const cmd = url.replace('/api/', '');
      sent.push({ cmd, args: JSON.parse(String(init.body)) });
      const lines = [
        { date: '2026-11-20', description: 'Deposit for invoice #1001', amount: 62000, txn_id: 31, bank: 'Checking' },
        { date: '2026-11-10', description: 'Market stall', amount: 2019482, txn_id: 12, bank: 'Checking' },
        { date: '2026-11-02', description: 'Correction', amount: -1000, txn_id: null, bank: null },
      ];
      const ok = cmd === 'reports.detail' ? lines : [];
      return Promise.resolve({ json: async () => ({ ok }) } as Response);
    });
  });
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
  });
  const company = { id: 'c1', name: 'Harbor', industry: 'general', created_at: '2026-01-01' };

  it('lists every entry on the report basis, a payment and a manual entry too, with their total', async () => {
    const go = vi.fn();
    const Screen = SCREENS.transactions;
    render(
      <ToastHost>
        <Screen company={company} go={go} bump={() => {}} version={0} params={params} />
      </ToastHost>,
    );
    expect(await screen.findByText('Deposit for invoice #1001')).toBeTruthy();
    expect(sent.find((s) => s.cmd === 'reports.detail')?.args).toEqual({
      company: 'c1',
      account_id: 7,
      from: '2026-01-01',
      to: '2026-12-31',
      basis: 'cash',
    });
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Sales');
    const total = screen.getByRole('row', { name: /^Total/ });
    expect(total.textContent).toBe('Total$20,804.82');
    expect(screen.getByText('Correction').closest('tr')?.textContent).toContain('—');
    fireEvent.click(screen.getByRole('button', { name: 'Show the bank rows to refile them' }));
    expect(go).toHaveBeenLastCalledWith('transactions', { category_id: 7, from: '2026-01-01', to: '2026-12-31', report });
    fireEvent.click(screen.getByRole('button', { name: '← Back to the report' }));
    expect(go).toHaveBeenLastCalledWith('reports', { report });
  });

  it('without a basis the bank rows are listed as before', async () => {
    const Screen = SCREENS.transactions;
    const { basis: _, ...rows } = params;
    render(
      <ToastHost>
        <Screen company={company} go={() => {}} bump={() => {}} version={0} params={rows} />
      </ToastHost>,
    );
    await act(async () => {});
    expect(sent.some((s) => s.cmd === 'txns.list')).toBe(true);
    expect(sent.some((s) => s.cmd === 'reports.detail')).toBe(false);
  });
});

// The accountant's package is offered for the years that hold books only.
describe('the year-end package', () => {
  it('offers the years that hold books, newest first, or last year when they cannot be read', () => {
    const today = new Date(2026, 11, 15);
    const cases: [unknown, number[]][] = [
      [[2026], [2026]],
      [[2023, 2024, 2025], [2025, 2024, 2023]],
      [[], []],
      [null, [2025]],
      [[2024, 'x', 2025.5], [2024]],
    ];
    for (const [answer, want] of cases) expect(offeredYears(answer, today), JSON.stringify(answer)).toEqual(want);
  });

  let years: unknown = [];
  let sent: { cmd: string; args: any }[] = [];
  beforeEach(() => {
    sent = [];
    vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
      const cmd = url.replace('/api/', '');
      sent.push({ cmd, args: JSON.parse(String(init.body)) });
      const answers: Record<string, unknown> = {
        'settings.get': { basis: 'cash' },
        'export.years': years,
        'export.package': { path: '/home/you/Downloads/Harbor accountant package' },
      };
      return Promise.resolve({ json: async () => ({ ok: answers[cmd] ?? null }) } as Response);
    });
  });
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
  });
  const company = { id: 'c1', name: 'Harbor', industry: 'general', created_at: '2026-01-01' };
  const open = async () => {
    render(
      <ToastHost>
        <ReportsScreen company={company} go={() => {}} bump={() => {}} version={0} params={{}} />
      </ToastHost>,
    );
    await act(async () => {});
    fireEvent.click(screen.getByRole('tab', { name: 'For your accountant' }));
    await act(async () => {});
  };
  const create = () => screen.getByRole('button', { name: 'Create accountant package' });

  it('books begun this year make this year the package, never the year before', async () => {
    years = [2026];
    await open();
    expect(screen.getByText(/^Year-end package for/).textContent).toMatch(/^Year-end package for 2026:/);
    fireEvent.click(create());
    await act(async () => {});
    expect(sent.find((s) => s.cmd === 'export.package')?.args).toEqual({ company: 'c1', year: 2026 });
  });

  it('several years are chosen from, starting at the latest', async () => {
    years = [2024, 2025, 2026];
    await open();
    const select = screen.getByLabelText('Package year') as HTMLSelectElement;
    expect([...select.options].map((o) => o.value)).toEqual(['2026', '2025', '2024']);
    expect(select.value).toBe('2026');
    fireEvent.change(select, { target: { value: '2024' } });
    fireEvent.click(create());
    await act(async () => {});
    expect(sent.find((s) => s.cmd === 'export.package')?.args.year).toBe(2024);
  });

  it('books without a year make no package', async () => {
    years = [];
    await open();
    expect(create()).toHaveProperty('disabled', true);
    expect(screen.queryByText(/Year-end package for/)).toBeNull();
  });
});
