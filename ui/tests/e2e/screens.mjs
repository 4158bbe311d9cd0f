// End to end: the reports, invoices, settings and Ask screens in Debian's
// Chromium against the real command layer (tlw-dev serve) on the sample books.
//
//   node tests/e2e/screens.mjs TLW_DEV UI_DIST OUT_DIR
//
// Exits 77 (skipped) when tlw-dev, the built interface or Chromium is missing.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { check, command, outDir, prepare, reload, run, text as textOf, until } from './harness.mjs';
import { reportMonths } from './reportMonths.mjs';

prepare('tlw-e2e-screens-', 'b2'.repeat(32), (home) => ({ XDG_DOWNLOAD_DIR: join(home, 'Downloads') }));

async function shot(page, name) {
  if (!outDir) return;
  mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: join(outDir, `e2e-${name}.png`), fullPage: true });
}

// These screens may show a text more than once; the first one counts.
const text = (locator) => textOf(locator.first(), 45000);

const nav = (page, name) =>
  page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name, exact: true }).click();

async function reports(page) {
  await nav(page, 'Reports');
  await page.locator('.card-head h2', { hasText: ' · Profit & Loss' }).waitFor({ timeout: 45000 });
  await page.getByLabel('Period').selectOption('last_month');
  const answer = await text(page.locator('p.answer'));
  check(/^(You made |You lost |No activity in this period yet\.)/.test(answer), 'the profit and loss answers in a sentence', answer);

  await shot(page, 'reports-pnl');
  await page.getByRole('tab', { name: 'Balance Sheet' }).click();
  const grand = await text(page.locator('table.report tr.grand'));
  check(grand.includes('Balanced ✓'), 'the balance sheet balances', grand);

  await page.getByRole('tab', { name: 'For your accountant' }).click();
  await page.locator('.card-head h2', { hasText: 'Trial balance' }).waitFor({ timeout: 45000 });
  await shot(page, 'reports-accountant');
  const tbTotal = await text(page.locator('tr', { hasText: 'Total (balanced ✓)' }));
  check(tbTotal !== '', 'the trial balance totals agree');

  await page.getByRole('tab', { name: 'Profit & Loss' }).click();
  await page.getByLabel('Period').selectOption('custom');
  await page.getByLabel('From').fill('2026-11-30');
  await page.getByLabel('To').fill('2026-11-01');
  const refusal = await text(page.locator('.toolbar [role=alert]'));
  check(refusal === "The end date can't be before the start date", 'a reversed range is refused beside the dates', refusal);
  check((await page.locator('p.answer').count()) === 0, 'a reversed range shows no report');
  await page.getByLabel('Period').selectOption('last_month');
  await page.locator('p.answer').waitFor();
  await page.getByRole('button', { name: 'Export CSV' }).click();
  const toast = await text(page.getByRole('status'));
  check(/^Saved to Downloads\/.*Profit and Loss .*\.csv$/.test(toast), 'Export CSV saves into Downloads', toast);

  // Every line of the year's profit and loss opens entries that add up to its figure
  // (invoices and their payments included), and leads back to the report.
  // Last month's answer stands until the year's arrives: wait for it to change.
  const before = await text(page.locator('p.answer'));
  await page.getByLabel('Period').selectOption('ytd');
  await until(async () => (await page.locator('p.answer').first().textContent()) !== before, 45000);
  const lines = page.locator('table.report tr.line.clickable');
  const count = await lines.count();
  check(count > 0, 'the sample books have report lines to open', String(count));
  for (let k = 0; k < count; k++) {
    const line = lines.nth(k);
    const name = await text(line.locator('td').first());
    const figure = await text(line.locator('td.num').first());
    await line.click();
    check(new URL(page.url()).hash === '#transactions', 'a report line opens its entries', name);
    const total = await text(page.locator('.main tr.total td.num'));
    check(total === figure, `the entries behind ${name} add up to it`, `${total} against ${figure}`);
    if (k === 0) await shot(page, 'reports-drill');
    await page.getByRole('button', { name: '← Back to the report' }).click();
    await page.locator('p.answer').waitFor({ timeout: 45000 });
  }
}

// A printout leaves the basis note out with the controls, so the report's
// period or date says the basis on paper, once, and the screen keeps its note alone.
async function printedBasis(page) {
  const company = (await command(page, 'companies.list', {})).ok[0].id;
  const seen = (where) => page.locator(where).first().innerText({ timeout: 45000 });
  const times = (all, word) => all.split(word).length - 1;
  for (const [tab, basis, name] of [
    ['Profit & Loss', 'cash', 'Cash basis'],
    ['Balance Sheet', 'accrual', 'Accrual basis'],
  ]) {
    await command(page, 'settings.set', { company, basis });
    await nav(page, 'Home');
    await nav(page, 'Reports');
    await page.getByRole('tab', { name: tab }).click();
    await page.locator('.card-head h2', { hasText: ` · ${tab}` }).waitFor({ timeout: 45000 });
    const screenMeta = await seen('.card-head .meta');
    const screenAll = await seen('.main');
    check(!screenMeta.includes(name) && times(screenAll, name) === 1, `on screen the ${tab} says ${name} in its note alone`, screenMeta);
    await page.emulateMedia({ media: 'print' });
    const printedMeta = await seen('.card-head .meta');
    const printedAll = await seen('.main');
    check(printedMeta === `${screenMeta} · ${name}`, `a printed ${tab} says ${name} beside its ${tab === 'Balance Sheet' ? 'date' : 'period'}`, printedMeta);
    check(times(printedAll, name) === 1 && !/\bchange\b/.test(printedAll), `a printed ${tab} says its basis once, without the link`, printedAll.slice(0, 300));
    await shot(page, `reports-print-${basis}`);
    await page.emulateMedia({ media: 'screen' });
  }
  // The accountant's pages depend on the basis too, and say it only on paper.
  await command(page, 'settings.set', { company, basis: 'accrual' });
  await nav(page, 'Home');
  await nav(page, 'Reports');
  await page.getByRole('tab', { name: 'For your accountant' }).click();
  await page.locator('.card-head h2', { hasText: 'Trial balance' }).waitFor({ timeout: 45000 });
  const metas = () => page.locator('.card-head .meta').allInnerTexts();
  const onScreen = await metas();
  check(onScreen.length === 2 && onScreen.every((m) => !m.includes('basis')), 'on screen the accountant\'s pages keep their dates alone', onScreen.join(' | '));
  await page.emulateMedia({ media: 'print' });
  const printed = await metas();
  check(
    printed.length === 2 && printed.every((m, i) => m === `${onScreen[i]} · Accrual basis`),
    'the printed P&L by month and trial balance say their basis',
    printed.join(' | '),
  );
  await page.emulateMedia({ media: 'screen' });
  await command(page, 'settings.set', { company, basis: 'cash' });
}

// A balance-sheet line covers everything up to the sheet's date; its bank
// rows are offered over the same span and say so in the same words.
async function balanceSheetRows(page) {
  await nav(page, 'Reports');
  await page.getByRole('tab', { name: 'Balance Sheet' }).click();
  const line = page.locator('table.report tr.line.clickable').first();
  await line.waitFor({ timeout: 45000 });
  await line.click();
  const said = await text(page.locator('.page-head p'));
  const span = /^Everything behind this line (up to [A-Z][a-z]{2} \d{1,2}(?:, \d{4})?), (cash|accrual) basis\.$/.exec(said);
  check(span !== null, 'a balance-sheet line\'s entries run up to its date', said);
  await page.getByRole('button', { name: 'Show the bank rows to refile them' }).click();
  const banner = await text(page.locator('.banner.drill span').first());
  check(
    span !== null && banner.startsWith('Showing ') && banner.endsWith(` ${span[1]}.`) && !banner.includes(' from '),
    'its bank rows are shown up to the same date',
    banner,
  );
  await page.getByRole('button', { name: '← Back to the report' }).click();
  await page.locator('p.answer').waitFor({ timeout: 45000 });
}

async function invoices(page) {
  await nav(page, 'Invoices');
  await page.getByRole('button', { name: 'New invoice' }).first().click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  // The number arrives with the editor's defaults, after the dialog opens.
  await dialog.getByRole('heading', { name: /^New invoice #\d+$/ }).waitFor({ timeout: 45000 }).catch(() => {});
  check(/^New invoice #\d+$/.test(await text(dialog.getByRole('heading'))), 'the editor names the next number');
  await dialog.getByPlaceholder('Who are you billing?').fill('Dockside Marine');
  await dialog.getByLabel('Line 1 description').fill('Unit 14 rent, October');
  await dialog.getByLabel('Line 1 quantity').fill('2');
  await dialog.getByLabel('Line 1 rate').fill('$1,250.50');
  check((await text(dialog.locator('.dlg-foot strong'))) === '$2,501.00', 'the total follows the typed lines');
  await dialog.getByRole('button', { name: 'Create invoice' }).click();
  // Pre-save questions, if any, are accepted.
  const view = page.locator('.inv-title', { hasText: 'Invoice' });
  for (let i = 0; i < 3 && !(await view.count()); i += 1) {
    const accept = page.getByRole('button', { name: 'It’s right, save it' });
    try {
      await Promise.race([accept.waitFor({ timeout: 5000 }), view.waitFor({ timeout: 5000 })]);
    } catch {
      // neither yet
    }
    if (await accept.count()) await accept.click();
  }
  await view.waitFor({ timeout: 45000 });
  const due = await text(page.locator('.inv-totals .grand'));
  check(due === 'Balance due$2,501.00', 'the saved invoice shows its balance', due);
  check((await page.getByText('Dockside Marine').count()) > 0, 'the invoice names the customer');
  await shot(page, 'invoice-view');
  await page.getByRole('button', { name: '← All invoices' }).click();
  const row = page.locator('table.data tr', { hasText: 'Dockside Marine' });
  check((await row.count()) === 1, 'the new invoice is listed as unpaid');

  await row.click();
  await view.waitFor({ timeout: 45000 });
  await nav(page, 'Invoices');
  const listed = await row.waitFor({ timeout: 10000 }).then(() => true, () => false);
  check(listed && (await view.count()) === 0, 'the Invoices entry leaves an open invoice for the list');
}

async function settings(page) {
  await nav(page, 'Settings');
  const terms = page.getByLabel('Payment due after (days)');
  await terms.fill('14');
  await terms.blur();
  const status = page.getByRole('status').filter({ hasText: /^Saved\.$/ });
  const saved = await text(status).catch((e) => String(e));
  check(saved === 'Saved.', 'a changed setting is saved on leaving the field', saved);
  await terms.fill('3o');
  await terms.blur();
  const refused = await text(page.locator('.card [role=alert]'));
  check(refused === 'Payment terms must be 0–365 days', 'a number typed with a slip is refused', refused);
  await reload(page);
  await page.getByLabel('Payment due after (days)').waitFor();
  check((await page.getByLabel('Payment due after (days)').inputValue()) === '14', 'the saved setting comes back, the slip was not saved');
  await shot(page, 'settings');
  check(
    (await page.getByText(/^Your books are stored only on this computer, .* your system keyring\.$/).count()) === 1,
    'the privacy card names the system keyring on Linux',
  );
  const main = await text(page.locator('.main'));
  const foreign = /.{0,40}(Keychain|iCloud|\bMac\b).{0,20}/.exec(main);
  check(foreign === null, 'Settings names no store or folder Linux lacks', foreign?.[0]);
}

async function ask(page) {
  await nav(page, 'Ask Orvo');
  await page.locator('.ask .error, .ask .btn-lg').first().waitFor({ timeout: 45000 });
  if (await page.locator('.ask .error').count()) {
    check(false, 'the assistant status answers', await text(page.locator('.ask .error')));
    return;
  }
  await page.getByRole('button', { name: 'Add your Claude key in Settings' }).waitFor({ timeout: 45000 });
  await shot(page, 'ask');
  check((await page.getByRole('button', { name: 'Ask out loud' }).count()) === 0, 'no microphone outside the window');
  await page.getByRole('button', { name: 'Add your Claude key in Settings' }).click();
  check(new URL(page.url()).hash === '#settings', 'the introduction opens Settings');
}

await run(async (page) => {
  await page.getByRole('button', { name: 'Open the sample company' }).click();
  await page.locator('.company-btn .name').waitFor({ timeout: 30000 });
  await reports(page);
  await balanceSheetRows(page);
  await printedBasis(page);
  await reportMonths(page, shot);
  await invoices(page);
  await shot(page, 'invoices');
  await settings(page);
  await ask(page);
});
