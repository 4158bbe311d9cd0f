// End to end: the Transactions screen on the sample books and on a long list,
// in Debian's Chromium against the real command layer (tlw-dev serve): its
// columns at the window's default and minimum size, a closed month's rows,
// the category picker's keyboard, and a list of 1,000 rows drawn in parts
// that keeps every row reachable, the limit's note and "Select all".
//
//   node tests/e2e/transactions.mjs TLW_DEV UI_DIST [OUT_DIR]
//
// Exits 77 (skipped) when tlw-dev, the built interface or Chromium is missing.
import { check, command, navTo, prepare, run, shot, until } from './harness.mjs';

prepare('tlw-e2e-txns-', 'a7'.repeat(32));

const nav = navTo;

async function allTab(page) {
  await page.getByRole('tab', { name: /^All/ }).click();
  await page.locator('table.txns tbody tr td.desc').nth(10).waitFor();
  await until(async () => !(await page.locator('.main .loading').count()));
}

// The transfer pills of the first 30 rows with their heights, looked at while
// scrolling down to the 30th row as a user would (a long list draws only the
// rows in and near view); back at the top afterwards.
async function tallPills(page, rows = 30) {
  const main = page.locator('.main');
  const seen = new Map();
  for (let k = 0; k < 40; k++) {
    const drawn = await page
      .locator('table.txns .pill')
      .evaluateAll((els) =>
        els.map((e) => [e.closest('tr')?.getAttribute('aria-rowindex'), e.textContent.trim(), Math.round(e.getBoundingClientRect().height)]),
      );
    for (const [row, text, h] of drawn) if (Number(row) <= rows + 1) seen.set(row, [text, h]);
    if (await page.locator(`table.txns tbody tr[aria-rowindex="${rows + 1}"]`).count()) break;
    await main.evaluate((m) => (m.scrollTop += Math.round(m.clientHeight / 2)));
    await page.waitForTimeout(100);
  }
  await main.evaluate((m) => (m.scrollTop = 0));
  return [...seen.values()];
}

async function columns(page) {
  await page.setViewportSize({ width: 1280, height: 840 });
  await nav(page, 'Transactions');
  await allTab(page);
  for (const width of [1280, 980]) {
    await page.setViewportSize({ width, height: width === 980 ? 640 : 840 });
    await page.waitForTimeout(300);
    const pills = await tallPills(page);
    if (width === 1280) check(pills.length > 0, 'the sample books list transfers');
    const tall = pills.filter(([, h]) => h > 24);
    check(tall.length === 0, `a transfer pill stays on one line at ${width} px`, JSON.stringify(tall.slice(0, 3)));
  }
  const widths = await page.evaluate(() => {
    const w = (sel) => Math.round(document.querySelector(sel)?.getBoundingClientRect().width ?? 0);
    return { desc: w('table.txns tbody tr td.desc'), act: w('table.txns tbody tr td.act') };
  });
  check(widths.desc > 1.4 * widths.act, 'at 980 px the payee has the room the actions don\'t need', JSON.stringify(widths));
  await shot(page, 'transactions-all-980');
  await page.setViewportSize({ width: 1280, height: 840 });
}

async function closedMonth(page, company) {
  const status = await command(page, 'close.status', { company });
  const first = status.ok?.months?.[0];
  const closed = await command(page, 'close.close', { company, month: first?.month, confirmed: true });
  check(closed.ok !== undefined, 'the first month of the sample books closes', JSON.stringify(closed).slice(0, 200));
  await nav(page, 'Home');
  await nav(page, 'Transactions');
  await allTab(page);
  // The closed month's rows are the oldest: the last of the list.
  const main = page.locator('.main');
  await main.evaluate((m) => (m.scrollTop = m.scrollHeight));
  const row = page.locator('table.txns tbody tr.closed').last();
  await row.waitFor();
  const reason = first.label + ' is closed. Reopen it on the Home screen to make changes.';
  check((await row.locator('.closed-note').getAttribute('title')) === reason, 'a closed row says why beside its controls');
  const picker = row.locator('.picker-btn');
  if (await picker.count()) check(await picker.isDisabled(), 'a closed row\'s category can\'t be changed');
  check(await row.getByRole('button', { name: /^Exclude / }).isDisabled(), 'a closed row can\'t be excluded');
  await main.evaluate((m) => (m.scrollTop = 0));
}

async function picker(page) {
  await page.getByRole('tab', { name: /^To review/ }).click();
  // The few rows waiting in the sample books, not the All tab's list still on screen.
  await until(async () => (await page.locator('table.txns tbody tr').count()) < 10);
  const button = page.locator('table.txns tbody .picker-btn:not([aria-disabled=true])').first();
  await button.click();
  await page.getByLabel('Search categories').fill('taxxyz');
  await page.getByText('No matching category. Add one under Categories.').waitFor();
  await page.keyboard.press('Escape');
  check((await page.locator('.picker-pop').count()) === 0, 'Escape closes the category list');
  check(await button.evaluate((b) => b === document.activeElement), 'Escape hands focus back to the category button');
  await page.keyboard.press('Enter');
  const search = page.getByLabel('Search categories');
  check((await search.inputValue()) === '', 'the category list opens with an empty search');
  await page.keyboard.type('util');
  await page.keyboard.press('Enter');
  const toast = await until(async () => {
    const t = page.getByRole('status');
    return (await t.count()) ? (await t.textContent()) ?? '' : '';
  });
  check(toast.startsWith('Filed under Utilities'), 'typed afresh, Enter files the row', toast);
  const after = await until(async () => ((await focusedControl(page)) === '.picker-btn' ? '.picker-btn' : ''));
  check(after === '.picker-btn', 'after filing, focus is on the category of the row that took its place', await focusedControl(page));
}

// The control holding focus inside the table's rows, or the focused element's tag.
const focusedControl = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    if (!a?.closest('table.txns tbody tr')) return a?.tagName ?? 'none';
    if (a.classList.contains('picker-btn')) return '.picker-btn';
    return a.getAttribute('data-ctl') ?? a.tagName;
  });

// A row's button pressed from the keyboard takes the row out of the list: the
// same button of the row that took its place has the focus, not the page.
async function keyboardPlace(page, company) {
  // Rows waiting with a suggested category: payees the books know, imported
  // again with filing left to the user.
  await command(page, 'settings.set', { company, auto_confirm: false });
  const known = await command(page, 'txns.list', { company, status: 'all', limit: 200 });
  const payees = [...new Set(known.ok.filter((r) => r.status === 'confirmed' && !r.transfer_pair_id).map((r) => r.description))];
  const banks = await command(page, 'bank.list', { company });
  const today = new Date().toISOString().slice(0, 10);
  const csv = ['Date,Description,Amount', ...payees.slice(0, 4).map((d, k) => `${today},${d},-${k + 11}.25`)].join('\n') + '\n';
  await command(page, 'import.commit', { company, account_id: banks.ok[0].id, text: csv });
  await nav(page, 'Home');
  await nav(page, 'Transactions');
  await page.getByRole('tab', { name: /^To review/ }).click();
  await until(async () => (await page.locator('table.txns tbody [data-ctl=confirm]:not([aria-disabled=true])').count()) >= 2);
  for (const control of ['confirm', 'exclude']) {
    const rows = page.locator('table.txns tbody tr');
    const n = await rows.count();
    const button = rows.locator(`[data-ctl=${control}]:not([aria-disabled=true])`).first();
    if (n < 2 || !(await button.count())) {
      check(false, `the review list has two rows and a "${control}" button to press`, String(n));
      continue;
    }
    await button.focus();
    await page.keyboard.press('Enter');
    await until(async () => (await rows.count()) < n);
    const at = await until(async () => ((await focusedControl(page)) === control ? control : ''));
    check(at === control, `after "${control}" by keyboard, focus is on the same button of the next row`, await focusedControl(page));
  }
  // The last row leaves: the card that held the table keeps the focus.
  const rows = page.locator('table.txns tbody tr');
  for (let k = 0; k < 20 && (await rows.count()) > 0; k++) {
    const n = await rows.count();
    await rows.first().locator('[data-ctl=exclude]').focus();
    await page.keyboard.press('Enter');
    await until(async () => (await rows.count()) < n);
  }
  await page.getByText("You're all caught up").waitFor();
  const card = await until(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label') === 'Transactions'));
  check(card, 'after the last row leaves, focus is on the Transactions card', await focusedControl(page));
}

async function longList(page, company) {
  const banks = await command(page, 'bank.list', { company });
  const today = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  const lines = ['Date,Description,Amount'];
  for (let k = 0; k < 1100; k++) {
    const d = new Date(today.getFullYear(), today.getMonth(), 1 - Math.floor(k / 40));
    lines.push(`${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())},LONG LIST ROW ${k},-${(k % 300) + 1}.${pad(k % 100)}`);
  }
  const made = await command(page, 'import.commit', { company, account_id: banks.ok[0].id, text: lines.join('\n') + '\n' });
  check(made.ok?.imported === 1100, 'a long statement is imported', JSON.stringify(made).slice(0, 200));
  await nav(page, 'Home');
  await nav(page, 'Transactions');
  await allTab(page);
  const table = page.locator('table.txns');
  check((await table.getAttribute('aria-rowcount')) === '1001', 'the table tells assistive technology of every row');
  const drawn = await page.locator('table.txns tbody tr[data-index]').count();
  check(drawn > 10 && drawn < 200, 'only the rows in and near view are drawn', String(drawn));
  check(
    (await page.getByText('Showing the latest 1,000. Search or filter to find older transactions.').count()) === 1,
    'the note under the table tells of the limit',
  );

  // Tab walks from the first row into rows that were not drawn at first.
  await page.locator('table.txns tbody tr[data-index="0"] input[type=checkbox]').focus();
  for (let k = 0; k < 160; k++) await page.keyboard.press('Tab');
  const reached = await page.evaluate(() => Number(document.activeElement?.closest('tr')?.getAttribute('aria-rowindex') ?? 0));
  check(reached > drawn, 'Tab reaches rows beyond those drawn at first', `${reached} of ${drawn} drawn`);

  // The last row can be scrolled to, and the note follows it.
  const main = page.locator('.main');
  await main.evaluate((m) => (m.scrollTop = m.scrollHeight));
  await page.locator('table.txns tbody tr[aria-rowindex="1001"]').waitFor();
  check(true, 'the 1,000th row is drawn once scrolled to');
  await main.evaluate((m) => (m.scrollTop = 0));

  await page.getByLabel('Select all').check();
  check((await page.getByText('1000 selected').count()) === 1, '"Select all" selects every row, drawn or not');
  await page.getByRole('button', { name: 'Clear' }).click();
  await shot(page, 'transactions-long');
}

await run(async (page) => {
  await page.getByRole('button', { name: 'Open the sample company' }).click();
  await page.locator('.company-btn .name').waitFor({ timeout: 30000 });
  const list = await command(page, 'companies.list', {});
  const company = list.ok[0].id;
  await columns(page);
  await closedMonth(page, company);
  await picker(page);
  await keyboardPlace(page, company);
  await longList(page, company);
});
