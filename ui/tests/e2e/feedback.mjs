// End to end: what the user is told and where, at the window's default and
// minimum size, on the sample books in Debian's Chromium against the real
// command layer (tlw-dev serve): a search typed as the list draws it, the
// review rows' keyboard stops, an exclusion undone from its toast, the
// selection's confirm that says what it did (and what the review pass filed
// with it), links into Settings that land on
// their card, and the invoice editor's refusal shown where the user looks.
//
//   node tests/e2e/feedback.mjs TLW_DEV UI_DIST [OUT_DIR]
//
// Exits 77 (skipped) when tlw-dev, the built interface or Chromium is missing.
import { check, command, navTo, prepare, run, shot, until } from './harness.mjs';

prepare('tlw-e2e-feedback-', 'f3'.repeat(32));

const SIZES = [
  [1280, 840],
  [980, 640],
];

const nav = navTo;

/** The toast once it matches re, or ''. */
const toast = (page, re) =>
  until(async () => {
    for (const s of await page.getByRole('status').allTextContents()) if (re.test(s.trim())) return s.trim();
    return '';
  }, 20000);

const review = async (page) => {
  await nav(page, 'Home');
  await nav(page, 'Transactions');
  await page.getByRole('tab', { name: /^To review/ }).click();
  await until(async () => !(await page.locator('.main .loading').count()));
};

const rowOf = (page, description) => page.locator('table.txns tbody tr', { hasText: description });

// Rows for one window size, today: one the sample books know (so it waits
// with a category), two they don't, and a deposit whose text holds a run of blanks.
async function rowsFor(page, company, tag, known) {
  const banks = await command(page, 'bank.list', { company });
  const today = new Date().toISOString().slice(0, 10);
  const csv = [
    'Date,Description,Amount',
    `${today},${known},-11.${tag}`,
    `${today},ZQX FIRST UNKNOWN ${tag},-12.${tag}`,
    `${today},ZQX SECOND UNKNOWN ${tag},-13.${tag}`,
    `${today},REMOTE ONLINE DEPOSIT   # ${tag},1${tag}.00`,
  ].join('\n');
  const made = await command(page, 'import.commit', { company, account_id: banks.ok[0].id, text: csv + '\n' });
  check(made.ok?.imported === 4, `rows to review are imported (${tag})`, JSON.stringify(made).slice(0, 200));
}

async function search(page, where, tag) {
  await review(page);
  await page.getByRole('tab', { name: /^All/ }).click();
  await page.getByLabel('Search transactions').fill(`deposit # ${tag}`);
  // Only once the list is the search's answer: the deposit alone.
  const found = await until(async () => {
    const texts = await page.locator('table.txns tbody tr td.desc').allTextContents();
    return texts.length === 1 && new RegExp(`REMOTE ONLINE DEPOSIT\\s+# ${tag}`).test(texts[0]);
  });
  check(found, `a search typed as the list draws a description finds it (${where})`);
  await page.getByLabel('Search transactions').fill('');
}

// Every row in review has the same keyboard stops; one that can't be
// confirmed says why and does nothing.
async function stops(page, where, tag) {
  await review(page);
  const unknown = rowOf(page, `ZQX FIRST UNKNOWN ${tag}`);
  await unknown.waitFor();
  const counts = await page.locator('table.txns tbody tr').evaluateAll((rows) =>
    rows.map((r) => [...r.querySelectorAll('button, input, select')].filter((e) => !e.disabled && e.tabIndex >= 0).length),
  );
  check(counts.length >= 3 && new Set(counts).size === 1, `every row in review has the same stops (${where})`, counts.join());
  const confirm = unknown.locator('[data-ctl=confirm]');
  check((await confirm.getAttribute('title')) === 'Choose a category first', `a row without a category says why it can't be confirmed (${where})`);
  const n = await page.locator('table.txns tbody tr').count();
  await confirm.focus();
  await page.keyboard.press('Enter');
  await page.waitForTimeout(500);
  check(
    (await page.locator('table.txns tbody tr').count()) === n && (await confirm.evaluate((b) => b === document.activeElement)),
    `Enter on it leaves the row and the focus where they are (${where})`,
  );
}

// An exclusion by keyboard is undone from its toast.
async function undo(page, where, tag) {
  const name = `ZQX SECOND UNKNOWN ${tag}`;
  await rowOf(page, name).locator('[data-ctl=exclude]').focus();
  await page.keyboard.press('Enter');
  check((await toast(page, /^Excluded from your books\./)) !== '', `excluding tells so (${where})`);
  await until(async () => (await rowOf(page, name).count()) === 0);
  const button = page.getByRole('status').getByRole('button', { name: 'Undo' });
  const offered = (await button.count()) === 1;
  check(offered, `the exclusion's toast offers Undo (${where})`);
  if (!offered) return;
  await button.click();
  check((await toast(page, /^Restored\.$/)) !== '', `the toast's Undo restores the row (${where})`);
  const back = await until(async () => (await rowOf(page, name).count()) === 1);
  check(back, `the row is back in review (${where})`);
}

// The selection's Confirm says how many it confirmed and why not the others.
async function confirmSome(page, where, tag, known) {
  await review(page);
  const first = rowOf(page, `ZQX FIRST UNKNOWN ${tag}`);
  const filed = page.locator('table.txns tbody tr', { hasText: known }).filter({ hasText: `11.${tag}` });
  await first.locator('input[type=checkbox]').check();
  await filed.locator('input[type=checkbox]').check();
  await page.getByRole('button', { name: 'Confirm', exact: true }).click();
  const said = await toast(page, /^Confirmed/);
  check(
    said === 'Confirmed 1 of 2. The other one has no category yet; pick one to confirm it.',
    `Confirm on a row without a category says what happened (${where})`,
    said,
  );
  await until(async () => (await filed.count()) === 0);
  check((await first.count()) === 1, `the row without a category stays in review (${where})`);
}

// A confirm that teaches a payee lets the review pass file that payee's
// other rows; the toast counts both. One row filed by the user makes the
// payee's other rows wait with a suggestion; confirming two of them makes
// the history sure enough to file the rest.
async function confirmTeaches(page, company, where) {
  await command(page, 'settings.set', { company, auto_confirm: true });
  const banks = await command(page, 'bank.list', { company });
  const accounts = await command(page, 'accounts.list', { company });
  const supplies = accounts.ok.find((a) => a.type === 'expense' && !a.is_bank && a.subtype === '' && !a.archived);
  const today = new Date().toISOString().slice(0, 10);
  const payee = 'ZQX DARKROOM SUPPLY';
  const rows = (cents) => ['Date,Description,Amount', ...cents.map((c) => `${today},${payee},-${c}`)].join('\n') + '\n';
  const first = await command(page, 'import.commit', { company, account_id: banks.ok[0].id, text: rows(['31.01']) });
  const taught = await command(page, 'txns.list', { company, status: 'review', search: payee, limit: 10 });
  await command(page, 'txns.categorize', { company, ids: taught.ok.map((r) => r.id), category_id: supplies.id });
  const more = await command(page, 'import.commit', {
    company,
    account_id: banks.ok[0].id,
    text: rows(['31.02', '31.03', '31.04', '31.05', '31.06']),
  });
  check(first.ok?.imported === 1 && more.ok?.imported === 5, `a payee's rows are imported (${where})`, JSON.stringify(more).slice(0, 200));
  await review(page);
  const waiting = page.locator('table.txns tbody tr', { hasText: payee });
  await waiting.first().waitFor();
  check((await waiting.count()) === 5, `the payee's rows wait with a suggestion (${where})`, String(await waiting.count()));
  await waiting.nth(0).locator('input[type=checkbox]').check();
  await waiting.nth(1).locator('input[type=checkbox]').check();
  // The last confirm's toast is gone first, so the one read is this one's.
  await until(async () => !(await page.getByRole('status').allTextContents()).some((t) => /^Confirmed/.test(t.trim())));
  await page.getByRole('button', { name: 'Confirm', exact: true }).click();
  const said = await toast(page, /^Confirmed/);
  check(
    said === 'Confirmed 2 transactions. 3 more filed automatically.',
    `the selection's Confirm counts the rows it confirmed and those filed with them (${where})`,
    said,
  );
  const gone = await until(async () => (await waiting.count()) === 0);
  check(gone, `none of the payee's rows is left in review (${where})`);
  await shot(page, `confirm-more-filed-${where}`);
  await command(page, 'settings.set', { company, auto_confirm: false });
}

/** Whether an element's box lies inside the window and inside the area that scrolls it. */
const inSight = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    let inside = r.top >= 0 && r.bottom <= window.innerHeight && r.height > 0;
    for (let p = el.parentElement; p && inside; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (!/(auto|scroll)/.test(s.overflowY)) continue;
      const b = p.getBoundingClientRect();
      inside = r.top >= b.top - 1 && r.bottom <= b.bottom + 1;
    }
    return inside;
  });

// The links into Settings land on the card they name, its first field focused.
async function links(page, where) {
  await nav(page, 'Ask Orvo');
  await page.getByRole('button', { name: 'Add your Claude key in Settings' }).click();
  const key = page.getByLabel('Claude API key');
  const onKey = await until(() => key.evaluate((e) => e === document.activeElement).catch(() => false));
  check(onKey, `the Claude key link focuses the key field (${where})`);
  check(await inSight(page.locator('.card', { hasText: 'Claude API key' }).locator('h2')), `the key card is in view (${where})`);

  await nav(page, 'Reports');
  await page.getByRole('button', { name: 'change', exact: true }).click();
  const cash = page.getByRole('group', { name: 'Report basis' }).getByRole('button').first();
  const onBasis = await until(() => cash.evaluate((e) => e === document.activeElement).catch(() => false));
  check(onBasis, `the basis link focuses the basis choice (${where})`);
  check(await inSight(page.locator('.card', { hasText: 'Report basis' }).locator('h2')), `the bookkeeping card is in view (${where})`);
  await shot(page, `settings-basis-${where}`);
}

// Saving an invoice into a closed month: the refusal is in sight and focused.
async function refusal(page, where, closedDay, label) {
  await nav(page, 'Invoices');
  await page.getByRole('button', { name: 'New invoice' }).first().click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('heading', { name: /^New invoice #\d+$/ }).waitFor({ timeout: 45000 }).catch(() => {});
  await dialog.getByPlaceholder('Who are you billing?').fill('Closed Month Customer');
  await dialog.getByLabel('Line 1 description').fill('Work');
  await dialog.getByLabel('Line 1 quantity').fill('1');
  await dialog.getByLabel('Line 1 rate').fill('100');
  await dialog.getByLabel('Invoice date').fill(closedDay);
  await dialog.getByRole('button', { name: 'Create invoice' }).click();
  for (let i = 0; i < 3; i += 1) {
    const accept = page.getByRole('button', { name: 'It’s right, save it' });
    const error = dialog.getByRole('alert');
    await Promise.race([accept.waitFor({ timeout: 10000 }), error.waitFor({ timeout: 10000 })]).catch(() => {});
    if (await error.count()) break;
    if (await accept.count()) await accept.click();
  }
  const error = dialog.getByRole('alert');
  const said = ((await error.textContent().catch(() => '')) ?? '').trim();
  check(said === label + ' is closed. Reopen it on the Home screen to make changes.', `the editor refuses a closed month (${where})`, said);
  await page.waitForTimeout(300);
  check(await inSight(error), `the refusal is in sight (${where})`);
  check(await error.evaluate((e) => e === document.activeElement), `the refusal has the focus (${where})`);
  await shot(page, `invoice-refusal-${where}`);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  const leave = page.getByRole('button', { name: /^(Discard|Close without saving|Leave)/ });
  if (await leave.count()) await leave.first().click();
}

await run(async (page) => {
  await page.getByRole('button', { name: 'Open the sample company' }).click();
  await page.locator('.company-btn .name').waitFor({ timeout: 30000 });
  const company = (await command(page, 'companies.list', {})).ok[0].id;
  await command(page, 'settings.set', { company, auto_confirm: false });
  const listed = await command(page, 'txns.list', { company, status: 'all', limit: 200 });
  const known = listed.ok.find((r) => r.status === 'confirmed' && !r.transfer_pair_id && r.amount < 0)?.description ?? '';
  check(known !== '', 'the sample books have a filed payee');
  // The first month of the sample books, closed.
  const status = await command(page, 'close.status', { company });
  const first = status.ok?.months?.[0];
  const closed = await command(page, 'close.close', { company, month: first?.month, confirmed: true });
  check(closed.ok !== undefined, 'the first month of the sample books closes', JSON.stringify(closed).slice(0, 200));

  for (const [k, [width, height]] of SIZES.entries()) {
    const where = `${width}x${height}`;
    const tag = String(21 + k);
    await page.setViewportSize({ width, height });
    await rowsFor(page, company, tag, known);
    await search(page, where, tag);
    await stops(page, where, tag);
    await undo(page, where, tag);
    await confirmSome(page, where, tag, known);
    if (k === 0) await confirmTeaches(page, company, where);
    await links(page, where);
    await refusal(page, where, first.month + '-15', first.label);
  }
});
