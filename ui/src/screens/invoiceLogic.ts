// Invoice and quote arithmetic of the page: typed money, line amounts, dates.
import { money, parseYmd, toYmd } from '../format';
import { countOf } from './shared';

/** Typed money ("$1,250.00") as whole cents; null when it is not an amount. */
export function parseAmount(text: string): number | null {
  // "," groups thousands only; "1,50" is no amount rather than 150.00.
  const grouped = String(text ?? '').replace(/[$\s]/g, '');
  if (grouped.includes(',') && !/^-?\d{1,3}(,\d{3})+(\.\d*)?$/.test(grouped)) return null;
  const s = grouped.replace(/,/g, '');
  if (!/^-?\d*\.?\d*$/.test(s) || !/\d/.test(s)) return null;
  const v = Math.round(Number(s) * 100);
  return Number.isFinite(v) ? v : null;
}

/** The quantity as typed, read as a decimal number (NaN when it is none). */
export function readQuantity(text: string): number {
  const s = String(text ?? '').trim();
  return s === '' ? NaN : Number(s);
}

/** Quantity × rate in cents, rounded; 0 while either cannot be read. */
export function lineAmount(quantity: string, rate: string): number {
  const q = readQuantity(quantity);
  const r = parseAmount(rate);
  if (!Number.isFinite(q) || r === null) return 0;
  return Math.round(q * r);
}

/** A number rounded to `places` decimals, without trailing zeros. */
export function trimmedNumber(n: number, places: number): string {
  return String(Number(Number(n).toFixed(places)));
}

/** The local calendar date `days` after a "YYYY-MM-DD" date. */
export function addDays(ymd: string, days: number): string {
  const d = parseYmd(ymd);
  if (!d) return ymd;
  return toYmd(new Date(d.getFullYear(), d.getMonth(), d.getDate() + days));
}

/** Whole days from the first date to the second. */
export function daysBetween(a: string, b: string): number {
  const da = parseYmd(a);
  const db = parseYmd(b);
  if (!da || !db) return 0;
  return Math.round((db.getTime() - da.getTime()) / 86400000);
}

export interface EditLine {
  description: string;
  quantity: string;
  rate: string;
  category_id: number | null;
}

/** 1-based position of the first line without a usable quantity and rate, or 0. */
export function firstBadLine(lines: EditLine[]): number {
  const i = lines.findIndex((l) => parseAmount(l.rate) === null || !(readQuantity(l.quantity) > 0));
  return i + 1;
}

export interface StripeSyncResult {
  payments: number;
  collected: number;
  fees: number;
  payouts_matched: number;
  reopened: string[];
}

/** The toast after a check for online payments. */
export function stripeSummary(r: StripeSyncResult): string {
  const parts: string[] = [];
  if (r.payments > 0) {
    parts.push(countOf(r.payments, 'payment'), money(r.collected) + ' collected');
    if (r.fees > 0) parts.push(money(r.fees) + ' in fees');
  } else {
    parts.push('No new online payments');
  }
  if (r.payouts_matched > 0) parts.push(countOf(r.payouts_matched, 'payout') + ' matched to your bank');
  let s = parts.join(' · ') + '.';
  const reopened = Array.isArray(r.reopened) ? r.reopened : [];
  if (reopened.length > 0) s += ' Reopened ' + reopened.join(', ') + ' to add ' + (r.payments === 1 ? 'it' : 'them') + '.';
  return s;
}
