// End to end: axe-core's default rules over every screen and dialog, at the
// window's default size (1280 × 840) and its minimum (980 × 640), in Debian's
// Chromium against the real command layer (tlw-dev serve): the card of books
// that can't be opened, the first-run welcome and the restore panel, then the
// sample books with "Add a company" and every screen, tab, dialog and pop-up a
// user opens on them.
//
//   node tests/e2e/access.mjs TLW_DEV UI_DIST [OUT_DIR]
//
// Exits 77 (skipped) when tlw-dev, the built interface or Chromium is missing.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { axe, check, command, prepare, reload, run, until } from './harness.mjs';

const { root } = prepare('tlw-e2e-access-', 'c3'.repeat(32));
const SIZES = [
  [1280, 840],
  [980, 640],
];
const LONG = 45000;

const nav = (page, name) =>
  page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: new RegExp('^' + name) }).click();

const settled = (page) => until(async () => (await page.locator('.main .loading').count()) === 0, LONG);

/** Opens a dialog with open(), checks it, and closes it with Escape. */
async function dialog(page, where, open) {
  await open();
  const d = page.getByRole('dialog').last();
  await d.waitFor({ timeout: LONG });
  await until(async () => (await d.locator('.loading').count()) === 0, LONG);
  await axe(page, where);
  // A list open inside the dialog closes first.
  for (let k = 0; k < 3 && (await page.getByRole('dialog').count()); k++) {
    await page.keyboard.press('Escape');
    await d.waitFor({ state: 'detached', timeout: 2000 }).catch(() => {});
  }
}

// Books that can't be opened: the card says why and offers Try again, which
// asks for the list afresh.
async function cantOpen(page) {
  const folder = join(root, 'home/.local/share/com.tallowmere.app');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'companies.json'), '{');
  await reload(page);
  await page.getByRole('heading', { name: "Couldn't open your books" }).waitFor({ timeout: LONG });
  for (const [w, h] of SIZES) {
    await page.setViewportSize({ width: w, height: h });
    await axe(page, `couldn't-open card at ${w}×${h}`);
  }
  rmSync(join(folder, 'companies.json'));
  await page.getByRole('button', { name: 'Try again' }).click();
  await page.getByRole('button', { name: /Set up my company/ }).waitFor({ timeout: LONG });
  check(true, 'Try again opens the books once they can be read');
}

async function welcome(page, size) {
  await page.getByRole('heading', { level: 1 }).waitFor({ timeout: LONG });
  await axe(page, `first-run welcome at ${size}`);
  await page.getByRole('button', { name: /Set up my company/ }).click();
  await axe(page, `set-up form at ${size}`);
  await page.getByRole('button', { name: 'Restore from a backup' }).click();
  await page.getByRole('heading', { name: 'Restore from a backup' }).waitFor();
  await axe(page, `restore panel at ${size}`);
  await page.getByRole('button', { name: 'Back', exact: true }).click();
}

async function home(page, size) {
  await nav(page, 'Home');
  await page.locator('.kpis').first().waitFor({ timeout: LONG });
  await settled(page);
  await axe(page, `Home at ${size}`);
  await focusRing(page, size);
  await page.locator('.company-btn').click();
  await page.getByRole('menu').waitFor();
  await axe(page, `company menu at ${size}`);
  await page.getByRole('menuitem', { name: '+ Add a company' }).click();
  await page.getByRole('heading', { name: 'Add a company' }).waitFor();
  await axe(page, `"Add a company" at ${size}`);
  await page.getByRole('button', { name: 'Restore from a backup' }).click();
  await page.getByRole('heading', { name: 'Restore from a backup' }).waitFor();
  await axe(page, `restore from "Add a company" at ${size}`);
  await page.getByRole('button', { name: 'Cancel', exact: true }).click();
  await page.locator('.kpis').first().waitFor({ timeout: LONG });
}

// The focus ring against the ground it is drawn on (the nearest opaque
// background behind the focused element): at least 3:1.
async function focusRing(page, size) {
  await page.locator('body').focus();
  await page.keyboard.press('Tab');
  const [ring, ground] = await page.evaluate(() => {
    const a = document.activeElement;
    let g = a.parentElement;
    while (g && /rgba\(0, 0, 0, 0\)|transparent/.test(getComputedStyle(g).backgroundColor)) g = g.parentElement;
    return [getComputedStyle(a).outlineColor, g ? getComputedStyle(g).backgroundColor : 'rgb(255, 255, 255)'];
  });
  const lum = (c) => {
    const [r, g, b] = c.match(/\d+/g).slice(0, 3).map((x) => {
      const v = Number(x) / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [hi, lo] = [lum(ring), lum(ground)].sort((x, y) => y - x);
  const ratio = (hi + 0.05) / (lo + 0.05);
  check(ratio >= 3, `the focus ring stands out 3:1 at ${size}`, `${ring} on ${ground}: ${ratio.toFixed(2)}:1`);
}

async function transactions(page, size) {
  await nav(page, 'Transactions');
  for (const tab of ['To review', 'All', 'Uncategorized', 'Excluded']) {
    await page.getByRole('tab', { name: new RegExp('^' + tab) }).click();
    // The last tab's rows stay until the new ones arrive.
    await page.waitForTimeout(500);
    await settled(page);
    await page.locator('table.txns tbody tr, .main .empty').first().waitFor({ timeout: LONG });
    if (tab === 'Excluded') {
      const faded = await until(() => page.locator('table.txns tbody tr:not(.excluded)').count().then((n) => n === 0));
      check(faded && (await page.locator('table.txns tbody tr.excluded').count()) > 0, 'the Excluded tab lists the excluded row');
    }
    await axe(page, `Transactions, ${tab} at ${size}`);
  }
  await page.getByRole('tab', { name: /^All/ }).click();
  await page.locator('table.txns tbody tr').nth(3).waitFor({ timeout: LONG });
  const picker = page.locator('table.txns tbody .picker-btn:not([disabled])').first();
  await picker.click();
  await page.getByLabel('Search categories').waitFor();
  await axe(page, `category picker at ${size}`);
  await page.keyboard.press('Escape');
  await page.locator('table.txns tbody input[type=checkbox]').first().check();
  await page.getByText('1 selected').waitFor();
  await axe(page, `Transactions with a selection at ${size}`);
  await page.getByRole('button', { name: 'Clear', exact: true }).click();
  await dialog(page, `"Add a transaction" at ${size}`, () => page.getByRole('button', { name: 'Add transaction' }).click());
  await dialog(page, `category picker in a dialog at ${size}`, async () => {
    await page.getByRole('button', { name: 'Add transaction' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Choose a category' }).click();
    await page.getByLabel('Search categories').waitFor();
  });
}

async function invoices(page, size) {
  await nav(page, 'Invoices');
  await page.getByRole('button', { name: 'New invoice' }).first().waitFor({ timeout: LONG });
  await settled(page);
  await axe(page, `Invoices at ${size}`);
  await dialog(page, `invoice editor at ${size}`, () => page.getByRole('button', { name: 'New invoice' }).first().click());
  const row = page.locator('table.data tbody tr', { hasText: 'Dockside Marine' }).first();
  await row.click();
  await page.locator('.inv-title').waitFor({ timeout: LONG });
  await axe(page, `invoice view at ${size}`);
  await dialog(page, `"Which deposit paid" at ${size}`, () => page.getByRole('button', { name: 'Match a deposit…' }).click());
  await page.getByRole('button', { name: '← All invoices' }).click();
  await page.getByRole('button', { name: 'Quotes', exact: true }).click();
  await settled(page);
  await axe(page, `Quotes at ${size}`);
  await dialog(page, `quote editor at ${size}`, () => page.getByRole('button', { name: 'New quote' }).first().click());
  const quote = page.locator('table.data tbody tr', { hasText: 'Pier Nine Kayaks' }).first();
  await quote.click();
  await page.locator('.inv-title').waitFor({ timeout: LONG });
  await axe(page, `quote view at ${size}`);
}

async function reports(page, size) {
  await nav(page, 'Reports');
  for (const tab of ['Profit & Loss', 'Balance Sheet', 'Cash summary', 'For your accountant']) {
    await page.getByRole('tab', { name: tab }).click();
    await page.locator('.main .card').first().waitFor({ timeout: LONG });
    await settled(page);
    await axe(page, `Reports, ${tab} at ${size}`);
  }
}

async function ask(page, size) {
  await nav(page, 'Ask Orvo');
  await page.locator('.ask .btn-lg, .ask .error').first().waitFor({ timeout: LONG });
  await axe(page, `Ask at ${size}`);
}

async function accounts(page, size) {
  await nav(page, 'Bank accounts');
  await page.getByRole('button', { name: 'Starting balance' }).first().waitFor({ timeout: LONG });
  await axe(page, `Bank accounts at ${size}`);
  await dialog(page, `"Add a bank or card account" at ${size}`, () => page.getByRole('button', { name: 'Add account' }).click());
  await dialog(page, `starting balance at ${size}`, () => page.getByRole('button', { name: 'Starting balance' }).first().click());
  await dialog(page, `import dialog at ${size}`, () => page.getByRole('button', { name: 'Import a file' }).click());
  await dialog(page, `bank sync dialog at ${size}`, () => page.getByRole('button', { name: 'Connect banks' }).first().click());
}

async function categories(page, size) {
  await nav(page, 'Categories');
  await page.locator('.main section.card').first().waitFor({ timeout: LONG });
  await axe(page, `Categories at ${size}`);
  await dialog(page, `"New category" at ${size}`, () => page.getByRole('button', { name: 'New category' }).click());
  await dialog(page, `"Rename category" at ${size}`, () => page.getByRole('button', { name: 'Rename' }).first().click());
  await page.getByRole('tab', { name: /^Rules/ }).click();
  await settled(page);
  await axe(page, `Rules at ${size}`);
  await dialog(page, `"New rule" at ${size}`, () => page.getByRole('button', { name: 'New rule' }).click());
}

async function settings(page, size, first) {
  await nav(page, 'Settings');
  await page.getByLabel('Payment due after (days)').waitFor({ timeout: LONG });
  await settled(page);
  await axe(page, `Settings at ${size}`);
  if (first) {
    // Backups into a folder of the test: the recovery key dialog opens.
    await page.getByRole('button', { name: 'Another folder…' }).click();
    await page.getByLabel('Folder', { exact: true }).fill(join(root, 'backups'));
    await dialog(page, `recovery key dialog at ${size}`, async () => {
      await page.getByRole('button', { name: 'Back up here' }).click();
      await page.getByLabel('I wrote this down somewhere safe').check({ timeout: LONG });
    });
    await axe(page, `Settings with backups on at ${size}`);
  }
  await dialog(page, `delete dialog at ${size}`, () => page.getByRole('button', { name: 'Delete company…' }).click());
}

await run(async (page) => {
  mkdirSync(join(root, 'backups'), { recursive: true });
  await cantOpen(page);
  for (const [w, h] of SIZES) {
    await page.setViewportSize({ width: w, height: h });
    await welcome(page, `${w}×${h}`);
  }
  await page.setViewportSize({ width: 1280, height: 840 });
  await page.getByRole('button', { name: 'Open the sample company' }).click();
  await page.locator('.company-btn .name').waitFor({ timeout: LONG });
  const company = (await command(page, 'companies.list', {})).ok[0].id;

  // Something on every list: an excluded row, an invoice and a quote.
  const list = await command(page, 'txns.list', { company, status: 'all', limit: 5 });
  await command(page, 'txns.exclude', { company, ids: [list.ok[0].id] });
  const accts = await command(page, 'accounts.list', { company });
  const income = accts.ok.find((a) => a.type === 'income').id;
  const today = new Date().toISOString().slice(0, 10);
  const doc = (customer, until) => ({
    customer,
    email: '',
    address: '',
    issue_date: today,
    memo: '',
    lines: [{ description: 'Unit 14 rent', quantity: 1, rate: 12500, category_id: income }],
    [until]: today,
  });
  const inv = await command(page, 'invoices.save', { company, invoice: doc('Dockside Marine', 'due_date'), confirmed: true });
  check(inv.ok !== undefined, 'an invoice is made for the checks', JSON.stringify(inv).slice(0, 200));
  const quote = await command(page, 'quotes.save', { company, quote: doc('Pier Nine Kayaks', 'expires_date'), confirmed: true });
  check(quote.ok !== undefined, 'a quote is made for the checks', JSON.stringify(quote).slice(0, 200));

  let first = true;
  for (const [w, h] of SIZES) {
    await page.setViewportSize({ width: w, height: h });
    const size = `${w}×${h}`;
    await home(page, size);
    await transactions(page, size);
    await invoices(page, size);
    await reports(page, size);
    await ask(page, size);
    await accounts(page, size);
    await categories(page, size);
    await settings(page, size, first);
    first = false;
  }
});
