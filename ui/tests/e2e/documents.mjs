// End to end: the invoice and quote views on the sample books - unmatching and
// matching a deposit, printing, an edit left with Escape, voiding, a quote
// declined and one turned into an invoice, and browser-style Back - in
// Debian's Chromium against the real command layer (tlw-dev serve).
//
//   node tests/e2e/documents.mjs TLW_DEV UI_DIST [OUT_DIR]
//
// Exits 77 (skipped) when tlw-dev, the built interface or Chromium is missing.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { check, outDir, prepare, run, text as textOf, until } from './harness.mjs';

prepare('tlw-e2e-docs-', 'd4'.repeat(32));

const text = (locator) => textOf(locator.first(), 45000);
const nav = (page, name) =>
  page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name, exact: true }).click();

async function shot(page, name) {
  if (!outDir) return;
  mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: join(outDir, `e2e-${name}.png`), fullPage: true });
}

/** The toast once it matches re, or '' after 20 s; an older toast may still show beside it. */
const toast = (page, re) =>
  until(async () => {
    for (const s of await page.getByRole('status').allTextContents()) if (re.test(s.trim())) return s.trim();
    return '';
  }, 45000);

async function openInvoice(page, number) {
  await nav(page, 'Invoices');
  const list = page.getByRole('button', { name: /^← All (invoices|quotes)$/ });
  if (await list.count()) await list.click();
  const all = page.getByRole('tab', { name: /^All/ });
  await all.waitFor({ timeout: 45000 });
  await all.click();
  await page.locator('table.data tr', { hasText: '#' + number }).click();
  await page.locator('.inv-meta', { hasText: '#' + number }).waitFor({ timeout: 45000 });
}

async function payments(page) {
  await openInvoice(page, 1001);
  check((await text(page.locator('.pill').last())) === 'Paid', 'the sample’s first invoice is paid by a matched deposit');
  await page.getByRole('button', { name: 'Not this' }).click();
  check(
    (await toast(page, /^Payment unmatched/)) !== '',
    'Not this unmatches the deposit and says where it went',
  );
  await until(async () => (await text(page.locator('.inv-totals .grand'))) === 'Balance due$2,400.00', 45000);
  check((await text(page.locator('.inv-totals .grand'))) === 'Balance due$2,400.00', 'the invoice owes its total again');

  await page.getByRole('button', { name: 'Match a deposit…' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('heading', { name: 'Which deposit paid invoice #1001?' }).waitFor();
  const match = dialog.getByRole('button', { name: 'Match' });
  await match.first().waitFor({ timeout: 45000 });
  check((await dialog.locator('.pill.good', { hasText: 'exact' }).count()) > 0, 'the unmatched deposit is offered as exact');
  await match.first().click();
  check((await toast(page, /^Matched \$2,400\.00 to invoice #1001\.$/)) !== '', 'matching says what was matched');
  await until(async () => (await page.getByRole('dialog').count()) === 0, 45000);
  await until(async () => (await text(page.locator('.inv-totals .grand'))) === 'Balance due$0.00', 45000);
  check((await text(page.locator('.pill').last())) === 'Paid', 'the invoice is paid again');
}

async function printing(page) {
  await openInvoice(page, 1002);
  await page.evaluate(() => {
    window.__printed = 0;
    window.print = () => {
      window.__printed += 1;
    };
  });
  await page.getByRole('button', { name: 'Print or save PDF' }).click();
  check((await page.evaluate(() => window.__printed)) === 1, 'Print asks the browser to print once');
  await page.emulateMedia({ media: 'print' });
  check(!(await page.locator('.toolbar.no-print').first().isVisible()), 'the toolbar is left off the printout');
  check(await page.locator('.invoice-paper').isVisible(), 'the invoice itself is printed');
  check(!(await page.locator('nav[aria-label="Main"]').isVisible()), 'the sidebar is left off the printout');
  await shot(page, 'invoice-print');
  await page.emulateMedia({ media: 'screen' });
}

async function editAndVoid(page) {
  await openInvoice(page, 1002);
  await page.getByRole('button', { name: 'Edit', exact: true }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('heading', { name: 'Edit invoice #1002' }).waitFor();
  await dialog.getByPlaceholder('Who are you billing?').fill('Coastal Property Group LLC');
  await page.keyboard.press('Escape');
  check((await page.getByRole('dialog').count()) === 1, 'Escape keeps an editor with changes open');
  check(
    (await dialog.getByPlaceholder('Who are you billing?').inputValue()) === 'Coastal Property Group LLC',
    'the typed change stays',
  );
  await page.mouse.click(5, 5);
  check((await page.getByRole('dialog').count()) === 1, 'a click beside the editor keeps it open too');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  check((await page.getByRole('dialog').count()) === 0, 'Cancel throws the change away');

  page.once('dialog', (d) => d.accept());
  await page.getByRole('button', { name: 'Void', exact: true }).click();
  check((await toast(page, /^Invoice #1002 voided\.$/)) !== '', 'voiding says so');
  await until(async () => (await text(page.locator('.inv-totals .grand'))) === 'Void—', 45000);
  check((await text(page.locator('.inv-totals .grand'))) === 'Void—', 'a void invoice owes nothing');
  check((await page.getByRole('button', { name: 'Void', exact: true }).count()) === 0, 'a void invoice cannot be voided again');
  check((await page.getByRole('button', { name: 'Match a deposit…' }).count()) === 0, 'nothing can be matched to it');
}

async function newQuote(page, customer) {
  await nav(page, 'Invoices');
  const list = page.getByRole('button', { name: /^← All (invoices|quotes)$/ });
  if (await list.count()) await list.click();
  await page.getByRole('button', { name: 'Quotes', exact: true }).click();
  await page.getByRole('button', { name: 'New quote' }).first().click();
  const dialog = page.getByRole('dialog');
  // The number and the categories arrive after the editor opens.
  await dialog.getByRole('heading', { name: /^New quote #\d+$/ }).waitFor({ timeout: 45000 });
  await until(async () => (await dialog.getByLabel('Line 1 category').inputValue()) !== '', 45000);
  await dialog.getByPlaceholder('Who is this quote for?').fill(customer);
  await dialog.getByLabel('Line 1 description').fill('Unit B-4, six months');
  await dialog.getByLabel('Line 1 rate').fill('900');
  await dialog.getByRole('button', { name: 'Create quote' }).click();
  await page.locator('.inv-title', { hasText: /^Quote #/ }).waitFor({ timeout: 45000 });
}

async function quotes(page) {
  await newQuote(page, 'Pier Nine Cafe');
  check((await text(page.locator('.pill').last())) === 'Open', 'a new quote waits on the customer');
  page.once('dialog', (d) => d.accept());
  await page.getByRole('button', { name: 'Customer said no' }).click();
  await until(async () => (await text(page.locator('.pill').last())) === 'Declined', 45000);
  check((await text(page.locator('.pill').last())) === 'Declined', 'a declined quote says so');
  check(
    (await page.getByRole('button', { name: /Turn into invoice/ }).count()) === 0,
    'a declined quote cannot become an invoice',
  );

  await newQuote(page, 'Gull Rock Boats');
  await page.getByRole('button', { name: 'Customer said yes → Turn into invoice' }).click();
  await page.locator('.inv-title', { hasText: /^Invoice$/ }).waitFor({ timeout: 45000 });
  check((await page.getByText('Gull Rock Boats').count()) > 0, 'an accepted quote opens as its invoice');
  check((await text(page.locator('.inv-totals .grand'))) === 'Balance due$900.00', 'the invoice owes the quote’s total');
  await shot(page, 'quote-accepted');
}

async function back(page) {
  const origin = new URL(page.url()).origin;
  await nav(page, 'Reports');
  await page.goBack().catch(() => {});
  await page.waitForTimeout(300);
  check(new URL(page.url()).origin === origin, 'Back stays in the page', page.url());
  check((await text(page.locator('.main h1'))) === 'Reports', 'Back leaves the screen as it was');
  await page.keyboard.press('Alt+ArrowLeft');
  await page.waitForTimeout(300);
  check(new URL(page.url()).origin === origin, 'Alt+Left stays in the page', page.url());
  await nav(page, 'Invoices');
  check((await text(page.locator('.main h1'))) === 'Invoices', 'the page still answers after Back');
}

await run(async (page) => {
  await page.getByRole('button', { name: 'Open the sample company' }).click();
  // Making the sample books takes long under the sanitizer on a loaded machine.
  await page.locator('.company-btn .name').waitFor({ timeout: 90000 });
  await payments(page);
  await printing(page);
  await editAndVoid(page);
  await quotes(page);
  await back(page);
});
