// The sentences and small figures of the Home screen.
import { money } from '../format';

/** The figures of the `dashboard` command that the Home screen reads. */
export interface Dashboard {
  has_data: boolean;
  month_label: string;
  revenue: number;
  prev_revenue: number;
  cost_to_deliver: number;
  gross_profit: number;
  running: number;
  expenses: number;
  prev_expenses: number;
  net: number;
  cash: number;
  cards_owed: number;
  owed_to_you: number;
  avg_monthly_spend: number;
  review_count: number;
  uncategorized_count: number;
  series: { label: string; revenue: number; expenses: number }[];
  top_expenses: { name: string; amount: number }[];
  accounts: {
    id: number;
    name: string;
    last4?: string;
    institution?: string;
    linked: boolean;
    balance: number;
    company?: string;
  }[];
  months: { label: string; review: number; txns: number }[];
}

/** "Good morning" before noon, "Good afternoon" before five, else "Good evening". */
export function greeting(now: Date = new Date()): string {
  const h = now.getHours();
  if (h < 12) return 'Good morning';
  if (h < 17) return 'Good afternoon';
  return 'Good evening';
}

/** "▲ 12%" or "▼ 3%"; null when there is nothing to compare with. */
export function pctChange(value: number, previous: number): string | null {
  if (previous === 0) return null;
  const pct = Math.floor(((value - previous) / Math.abs(previous)) * 100 + 0.5);
  return (pct >= 0 ? '▲ ' : '▼ ') + Math.abs(pct) + '%';
}

/** When the books were last checked, in the user's own locale: "just now", "at 3:05 PM", "on Mar 5". */
export function relativeTime(text: string, now: Date = new Date()): string {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})/.exec(text ?? '');
  if (!m) return '';
  const t = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  if (Number.isNaN(t.getTime())) return '';
  if (now.getTime() - t.getTime() < 90_000) return 'just now';
  if (t.toDateString() === now.toDateString()) {
    return 'at ' + t.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  }
  return 'on ' + t.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

/** Months of normal spending the cash would cover, as written in the summary. */
export function coverText(cover: number): string {
  return cover >= 10 ? String(Math.round(cover)) : cover.toFixed(1);
}

/** The one- or two-sentence answer at the top of Home. */
export function homeSummary(d: Dashboard, monthName: string): string {
  const parts: string[] = [];
  const whole = (c: number) => money(c, { noCents: true });
  if (d.revenue > 0 || d.expenses > 0) {
    if (d.net >= 0) {
      parts.push(
        "You've made " + whole(d.net) + ' in profit so far in ' + monthName + ' on ' + whole(d.revenue) + ' coming in.',
      );
    } else {
      parts.push(
        "You're " +
          whole(-d.net) +
          ' in the red so far in ' +
          monthName +
          ': ' +
          whole(d.expenses) +
          ' out vs. ' +
          whole(d.revenue) +
          ' in.',
      );
    }
  }
  if (d.avg_monthly_spend > 0) {
    const cover = d.cash / d.avg_monthly_spend;
    parts.push(
      cover >= 1
        ? 'Your cash would cover about ' + coverText(cover) + ' months of normal spending.'
        : 'Cash is tight: less than one month of normal spending in the bank.',
    );
  }
  return parts.join(' ');
}

/** Minutes the review is likely to take: a transaction takes about ten seconds. */
export function reviewMinutes(count: number): number {
  return Math.max(1, Math.round(count / 6));
}

/** "1 transaction" / "3 transactions". */
export function txnCount(n: number): string {
  return n + (n === 1 ? ' transaction' : ' transactions');
}
