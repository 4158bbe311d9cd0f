// The Reports screen's reports of months in Debian's Chromium, in the
// window's two sizes and on paper: the cash summary adds up from the books'
// first month, profit and loss by month shows every month, and a printout
// holds the report alone. Used by screens.mjs on the sample books.
import { check, command, text } from './harness.mjs';

const SIZES = [
  [1280, 840],
  [980, 640],
];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

const pad = (n) => String(n).padStart(2, '0');
const ymd = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const firstOf = (y, m) => new Date(y, m, 1);
const label = (d) => `${MONTHS[d.getMonth()]} ${d.getFullYear()}`;

/** "$1,234.56", "−$5.00", "+$7.00" as cents. */
function cents(t) {
  const m = /([−-])?\$([\d,]+)(?:\.(\d\d))?/.exec(t ?? '');
  if (!m) return NaN;
  const v = Number(m[2].replace(/,/g, '')) * 100 + Number(m[3] ?? 0);
  return m[1] ? -v : v;
}
const whole = (c) => (c < 0 ? '−$' : '$') + Math.floor((Math.abs(c) + 50) / 100).toLocaleString('en-US');

const nav = (page, name) =>
  page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name, exact: true }).click();

async function customRange(page, from, to) {
  await page.getByLabel('Period').selectOption('custom');
  await page.getByLabel('From').fill(from);
  await page.getByLabel('To').fill(to);
}

// The cash table as drawn: per row its label, the four figures and the
// opening balance said beneath the start.
const cashRows = (page) =>
  page.locator('.card', { hasText: ' · Cash summary' }).locator('tbody tr').evaluateAll((rows) =>
    rows.map((tr) => {
      const cells = [...tr.cells];
      const note = cells[1].querySelector('.opening-note')?.textContent ?? '';
      return {
        label: cells[0].textContent.trim(),
        figures: cells.slice(1).map((td) => td.textContent.replace(note, '')),
        note,
      };
    }),
  );

// Nothing of the report is cut off: each header cell, brought into view
// from the table's start, lies inside its card and is the cell drawn at its
// own centre.
const clippedHeads = (page, selector) =>
  page.locator(selector).evaluateAll((ths) =>
    ths
      .filter((th) => th.getClientRects().length > 0)
      .filter((th) => {
        for (let e = th.parentElement; e; e = e.parentElement) e.scrollLeft = 0;
        th.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        const r = th.getBoundingClientRect();
        const card = th.closest('.card').getBoundingClientRect();
        const inside = r.left >= card.left - 1 && r.right <= card.right + 1 && r.right <= window.innerWidth + 1;
        const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        return !inside || !th.contains(hit);
      })
      .map((th) => th.textContent.trim()),
  );

// What a printout carries beyond the report: controls and banners.
const printedControls = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.main button, .main select, .main input, .main .banner')]
      .filter((e) => e.getClientRects().length > 0)
      .map((e) => e.textContent.trim() || e.getAttribute('aria-label') || e.tagName),
  );

async function cashAddsUp(page, books, shot) {
  await page.getByRole('tab', { name: 'Cash summary' }).click();
  await customRange(page, ymd(new Date(books.getFullYear(), books.getMonth() - 6, 1)), ymd(new Date()));
  await page.locator('.card', { hasText: ' · Cash summary' }).locator('tbody tr').first().waitFor({ timeout: 45000 });
  await page.waitForTimeout(300);
  for (const [w, h] of SIZES) {
    await page.setViewportSize({ width: w, height: h });
    await page.waitForTimeout(200);
    const rows = await cashRows(page);
    const at = `at ${w}×${h}`;
    check(rows[0]?.label === label(books), `the cash summary starts in the books' first month ${at}`, rows[0]?.label);
    const bad = [];
    rows.forEach((r, k) => {
      const [start, moneyIn, moneyOut, end] = r.figures.map(cents);
      if (start + moneyIn + moneyOut !== end) bad.push(`${r.label}: ${r.figures.join(' ')}`); // out is drawn negative
      if (k > 0 && r.label !== 'Total') {
        const before = cents(rows[k - 1].figures[3]);
        const opening = r.note ? cents(r.note) : 0;
        if (start !== before + opening) bad.push(`${r.label} starts at ${r.figures[0]} after ${rows[k - 1].figures[3]}`);
      }
    });
    check(bad.length === 0, `every cash row and the total add up ${at}`, bad.join('; '));
    check(cents(rows[0]?.note) === cents(rows[0]?.figures[0]), `the opening balance is shown where it enters ${at}`, JSON.stringify(rows[0]));
    const total = rows.at(-1);
    const [start, moneyIn, moneyOut, end] = total.figures.map(cents);
    const want = `Cash went from ${whole(start)} to ${whole(end)}: ${whole(moneyIn)} came in and ${whole(-moneyOut)} went out (card payments count as money out).`;
    const said = await text(page.locator('p.answer').first());
    check(said === want, `the cash sentence tells the total row's figures ${at}`, `${said} | ${want}`);
    const cut = await clippedHeads(page, '.card table.data th');
    check(cut.length === 0, `the cash summary fits its card ${at}`, cut.join(', '));
    await shot(page, `reports-cash-${w}`);
  }
  await page.setViewportSize({ width: 1280, height: 840 });
}

async function everyMonthShown(page, company, books, shot) {
  // Books begun eleven months before this one: twelve months and the total.
  const now = new Date();
  const start = firstOf(now.getFullYear(), now.getMonth() - 11);
  await command(page, 'settings.set', { company, books_start: ymd(start) });
  await page.getByRole('tab', { name: 'For your accountant' }).click();
  await customRange(page, ymd(new Date(start.getFullYear() - 1, start.getMonth(), 1)), ymd(now));
  const heads = page.locator('.card', { hasText: 'P&L by month' }).locator('thead th');
  await page.waitForFunction((first) => [...document.querySelectorAll('.card thead th')].some((th) => th.textContent === first), label(start), { timeout: 45000 });
  const wanted = [...Array(12).keys()].map((k) => label(firstOf(start.getFullYear(), start.getMonth() + k)));
  for (const [w, h] of SIZES) {
    await page.setViewportSize({ width: w, height: h });
    await page.waitForTimeout(200);
    const at = `at ${w}×${h}`;
    const shown = (await heads.allTextContents()).filter((t) => MONTHS.includes(t.slice(0, 3)));
    check(JSON.stringify([...new Set(shown)]) === JSON.stringify(wanted), `P&L by month lists the books' twelve months ${at}`, shown.join(', '));
    const cut = await clippedHeads(page, '.card table.data thead th');
    check(cut.length === 0, `every month of P&L by month can be seen ${at}`, cut.join(', '));
    // Scrolled to its end, the categories are still beside the figures.
    const beside = await page.locator('.card', { hasText: 'P&L by month' }).evaluate((card) => {
      const total = [...card.querySelectorAll('thead th')].filter((th) => th.getClientRects().length).at(-1);
      total.scrollIntoView({ inline: 'nearest' });
      const row = [...card.querySelectorAll('tbody tr')].find((tr) => tr.cells.length > 2 && tr.getClientRects().length);
      const name = row.cells[0].getBoundingClientRect();
      const c = card.getBoundingClientRect();
      return name.left >= c.left - 1 && name.right <= total.getBoundingClientRect().left + 1 && document.elementFromPoint(name.left + 4, (name.top + name.bottom) / 2) !== null && row.cells[0].contains(document.elementFromPoint(name.left + 4, (name.top + name.bottom) / 2));
    });
    check(beside, `the categories stay in view beside the last months ${at}`);
    const page_ = await page.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth);
    check(page_, `the screen itself does not scroll sideways ${at}`);
    await shot(page, `reports-by-month-${w}`);
  }
  // On paper every month and the total are printed, and nothing but the report.
  await page.emulateMedia({ media: 'print' });
  for (const [w, h] of [...SIZES, [816, 1056]]) {
    await page.setViewportSize({ width: w, height: h });
    await page.waitForTimeout(200);
    const at = `printed ${w} px wide`;
    const printed = await heads.evaluateAll((ths) => ths.filter((th) => th.getClientRects().length > 0).map((th) => th.textContent.trim()));
    const months = [...new Set(printed.filter((t) => MONTHS.includes(t.slice(0, 3))))];
    check(JSON.stringify(months) === JSON.stringify(wanted) && printed.includes('Total'), `every month and the total are printed ${at}`, printed.join(', '));
    const cut = await clippedHeads(page, '.card table.data thead th');
    check(cut.length === 0, `nothing of P&L by month is cut off ${at}`, cut.join(', '));
    const extra = await printedControls(page);
    check(extra.length === 0, `the printout holds the report alone ${at}`, extra.join(' | '));
    if (w === 816) await shot(page, 'reports-by-month-print');
  }
  await page.getByRole('tab', { name: 'Cash summary', includeHidden: true }).evaluate((b) => b.click());
  await page.locator('.card', { hasText: ' · Cash summary' }).waitFor({ timeout: 45000 });
  const extra = await printedControls(page);
  check(extra.length === 0, 'a printed cash summary holds the report alone', extra.join(' | '));
  await page.emulateMedia({ media: 'screen' });
  await page.setViewportSize({ width: 1280, height: 840 });
}

/** Runs the checks on the sample books; puts their start back afterwards. */
export async function reportMonths(page, shot) {
  const company = (await command(page, 'companies.list', {})).ok[0].id;
  const saved = (await command(page, 'settings.get', { company })).ok.books_start;
  const [y, m] = saved.split('-').map(Number);
  await nav(page, 'Reports');
  await cashAddsUp(page, firstOf(y, m - 1), shot);
  await everyMonthShown(page, company, firstOf(y, m - 1), shot);
  await command(page, 'settings.set', { company, books_start: saved });
}
