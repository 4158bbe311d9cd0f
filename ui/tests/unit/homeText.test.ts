import { describe, expect, it } from 'vitest';
import { greeting, homeSummary, pctChange, relativeTime, reviewMinutes, type Dashboard } from '../../src/screens/homeText';

const dash = (over: Partial<Dashboard>): Dashboard => ({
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
  review_count: 0,
  uncategorized_count: 0,
  series: [],
  top_expenses: [],
  accounts: [],
  months: [],
  ...over,
});

describe('homeSummary', () => {
  it.each([
    ['profit, no spending history', { revenue: 910050, expenses: 342346, net: 567704 },
      "You've made $5,677 in profit so far in March on $9,101 coming in."],
    ['loss', { revenue: 10000, expenses: 35050, net: -25050 },
      "You're $251 in the red so far in March: $351 out vs. $100 in."],
    ['nothing in or out but cash and history: only the cash sentence', { cash: 1240000, avg_monthly_spend: 100000 },
      'Your cash would cover about 12 months of normal spending.'],
    ['nothing in or out and no history: no sentence', { cash: 500000 }, ''],
    ['cover below ten keeps one decimal', { revenue: 100, expenses: 100, net: 0, cash: 246000, avg_monthly_spend: 100000 },
      "You've made $0 in profit so far in March on $1 coming in. Your cash would cover about 2.5 months of normal spending."],
    ['cover below one', { cash: 80000, avg_monthly_spend: 100000 },
      'Cash is tight: less than one month of normal spending in the bank.'],
  ])('%s', (_name, over, want) => {
    expect(homeSummary(dash(over), 'March')).toBe(want);
  });
});

describe('small figures', () => {
  it.each([
    [150, 100, '▲ 50%'],
    [50, 100, '▼ 50%'],
    [100, 100, '▲ 0%'],
    [-50, -100, '▲ 50%'], // against a negative month the change still reads upward
    [1, 3, '▼ 67%'],
    [5, 0, null],
  ])('pctChange(%d, %d) is %s', (v, p, want) => {
    expect(pctChange(v, p)).toBe(want);
  });

  it.each([
    [1, 1],
    [7, 1],
    [10, 2],
    [60, 10],
  ])('%d to review take about %d min', (n, want) => {
    expect(reviewMinutes(n)).toBe(want);
  });

  it.each([
    [9, 'Good morning'],
    [12, 'Good afternoon'],
    [16, 'Good afternoon'],
    [17, 'Good evening'],
  ])('at %d:00 the greeting is %s', (h, want) => {
    expect(greeting(new Date(2026, 2, 5, h, 0))).toBe(want);
  });

  it('tells when the books were checked', () => {
    const now = new Date(2026, 2, 5, 15, 10, 0);
    expect(relativeTime('2026-03-05 15:09:00', now)).toBe('just now');
    expect(relativeTime('2026-03-05 09:05:00', now)).toMatch(/^at .*9.*05/);
    expect(relativeTime('2026-03-01 09:05:00', now)).toMatch(/^on /);
    expect(relativeTime('yesterday', now)).toBe('');
  });
});
