// End to end: the screens that reach outside services, against fakes on
// loopback HTTPS - connecting card payments and the invoice's pay-link panel
// (created, retired by an edit, made again, retired by a void), the assistant
// key card, and bank sync through the bridge - in Debian's Chromium against
// the real command layer (tlw-dev serve).
//
//   node tests/e2e/services.mjs TLW_DEV UI_DIST [OUT_DIR]
//
// Exits 77 (skipped) when tlw-dev, the built interface or Chromium is missing.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFake } from './fakes.mjs';
import { check, outDir, prepare, run, text as textOf, until } from './harness.mjs';

const fakeDir = mkdtempSync(join(tmpdir(), 'tlw-e2e-fakes-'));
process.on('exit', () => rmSync(fakeDir, { recursive: true, force: true }));
let links = 0;
let linkDelay = 0;
const pad = (n) => String(n).padStart(2, '0');
const today = new Date();
const noon = (d) => Math.floor(new Date(d.getFullYear(), d.getMonth(), d.getDate(), 12).getTime() / 1000);
const fake = await startFake(fakeDir, {
  'GET /v1/account': () => ({ body: { id: 'acct_1', settings: { dashboard: { display_name: 'Harbor Storage' } } } }),
  'POST /v1/prices': () => ({ body: { id: 'price_' + (links + 1) } }),
  'POST /v1/payment_links': async () => {
    links += 1;
    if (linkDelay) await new Promise((r) => setTimeout(r, linkDelay));
    return { body: { id: 'plink_' + links, url: 'https://buy.stripe.com/test_' + links } };
  },
  'POST /v1/payment_links/plink_1': () => ({ body: { id: 'plink_1', active: false } }),
  'POST /v1/payment_links/plink_2': () => ({ body: { id: 'plink_2', active: false } }),
  'POST /claim/token-1': () => ({ body: `https://user:secret@127.0.0.1:${new URL(fake.base).port}/bridge` }),
  'GET /bridge/accounts': () => ({
    body: {
      errors: [],
      accounts: [
        {
          id: 'ACT-1', name: 'Everyday Checking', currency: 'USD', balance: '1200.50', 'balance-date': noon(today),
          org: { name: 'Gull Bank', domain: 'gull.example' },
          transactions: [
            { id: 'T1', posted: noon(today) - 86400, amount: '-12.50', description: 'HARBOR COFFEE' },
            { id: 'T2', posted: noon(today) - 2 * 86400, amount: '250.00', description: 'CUSTOMER DEPOSIT' },
          ],
        },
      ],
    },
  }),
});

prepare('tlw-e2e-services-', 'f6'.repeat(32), () => ({
  TLW_TEST_CA_FILE: fake.caFile,
  TLW_TEST_STRIPE_BASE: fake.base,
}));

const text = (locator) => textOf(locator.first(), 45000);
const nav = (page, name) =>
  page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: new RegExp('^' + name) }).click();

async function shot(page, name) {
  if (!outDir) return;
  mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: join(outDir, `e2e-${name}.png`), fullPage: true });
}

const toast = (page, re) =>
  until(async () => {
    for (const t of await page.getByRole('status').allTextContents()) if (re.test(t)) return t;
    return '';
  }, 45000);

async function connectCards(page) {
  await nav(page, 'Settings');
  await page.getByLabel('Stripe secret key').fill('sk_test_' + 'a1b2c3d4'.repeat(3));
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  const said = await toast(page, /^Connected to Harbor Storage\.$/);
  check(said !== '', 'card payments connect and name the account', said);
  check(fake.seen.some((r) => r.path === '/v1/account'), 'the key is checked with the service');
}

async function openInvoice(page, number) {
  await nav(page, 'Invoices');
  const list = page.getByRole('button', { name: /^← All (invoices|quotes)$/ });
  if (await list.count()) await list.click();
  await page.getByRole('tab', { name: /^All/ }).click();
  await page.locator('table.data tr', { hasText: '#' + number }).click();
  await page.locator('.inv-meta', { hasText: '#' + number }).waitFor({ timeout: 45000 });
}

async function payLinks(page) {
  await openInvoice(page, 1002);
  linkDelay = 1500;
  await page.getByRole('button', { name: 'Create pay link' }).click();
  await page.getByRole('button', { name: 'Creating…' }).waitFor();
  const disabled = [];
  for (const name of ['Edit', 'Void', 'Match a deposit…']) disabled.push(await page.getByRole('button', { name, exact: true }).isDisabled());
  check(disabled.every(Boolean), 'while the link is made the view’s other actions wait', JSON.stringify(disabled));
  linkDelay = 0;
  const field = page.getByRole('textbox', { name: 'Pay link' });
  await field.waitFor({ timeout: 45000 });
  check((await field.inputValue()) === 'https://buy.stripe.com/test_1', 'the pay link is shown');
  check((await text(page.locator('.inv-pay-url'))) === 'https://buy.stripe.com/test_1', 'the link prints on the invoice');
  await shot(page, 'pay-link');

  await page.getByRole('button', { name: 'Edit', exact: true }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('Line 1 quantity').fill('4');
  await dialog.getByRole('button', { name: 'Save changes' }).click();
  await until(async () => (await page.getByRole('dialog').count()) === 0, 45000);
  await page.getByRole('button', { name: 'Create pay link' }).waitFor({ timeout: 45000 });
  check((await page.getByRole('textbox', { name: 'Pay link' }).count()) === 0, 'after an edit the old link is gone');
  check((await page.locator('.inv-pay-url').count()) === 0, 'and it no longer prints');
  check(fake.seen.some((r) => r.path === '/v1/payment_links/plink_1'), 'the old link is switched off at the service');

  await page.getByRole('button', { name: 'Create pay link' }).click();
  await until(async () => (await page.getByRole('textbox', { name: 'Pay link' }).count()) > 0, 45000);
  check(
    (await page.getByRole('textbox', { name: 'Pay link' }).inputValue()) === 'https://buy.stripe.com/test_2',
    'a new link is made for the changed invoice',
  );
  page.once('dialog', (d) => d.accept());
  await page.getByRole('button', { name: 'Void', exact: true }).click();
  await until(async () => (await text(page.locator('.inv-totals .grand'))) === 'Void—', 45000);
  check((await page.getByRole('textbox', { name: 'Pay link' }).count()) === 0, 'a void invoice offers no link');
  check(fake.seen.some((r) => r.path === '/v1/payment_links/plink_2'), 'voiding switches the link off');
}

async function assistantKey(page) {
  await nav(page, 'Settings');
  const card = page.locator('.card', { has: page.getByRole('heading', { name: 'Ask Orvo' }) });
  const field = card.locator('input[type="password"]');
  await field.fill('not a key');
  await field.press('Enter');
  const err = await until(async () => ((await card.getByRole('alert').count()) ? text(card.getByRole('alert')) : ''));
  check(err.startsWith('That doesn’t look like') || err.startsWith("That doesn't look like"), 'a malformed assistant key is refused with a sentence', err);
  check((await field.inputValue()) === 'not a key', 'the typed key stays to be fixed');
  await field.fill('sk-ant-' + 'x9'.repeat(24));
  await field.press('Enter');
  check((await toast(page, /^Saved\. Orvo is ready/)) !== '', 'a well-formed assistant key is saved');
  await card.getByText('Connected').waitFor({ timeout: 45000 });
  check((await card.locator('input[type="password"]').count()) === 0, 'the saved key is never shown again');
}

async function bankSync(page) {
  await page.locator('.company-btn').click();
  await page.getByRole('menuitem', { name: '+ Add a company' }).click();
  await page.getByRole('button', { name: /Set up my company/ }).click();
  await page.getByLabel('Company name').fill('Gull Rock Books');
  await page.getByRole('button', { name: 'Create company' }).click();
  await until(async () => (await text(page.locator('.company-btn .name'))) === 'Gull Rock Books', 30000);
  await nav(page, 'Bank accounts');
  await page.getByRole('button', { name: 'Connect banks' }).first().click();
  const token = Buffer.from(fake.base + '/claim/token-1').toString('base64');
  await page.getByLabel('Setup token').fill(token);
  await page.getByRole('button', { name: 'Connect and sync' }).click();
  const said = await toast(page, /Found 1 new account/);
  check(said !== '', 'connecting finds the bank’s account', said);
  const row = page.locator('table.data tr', { hasText: 'Everyday Checking' });
  await row.waitFor({ timeout: 45000 });
  check((await text(row.locator('.pill'))) === 'Synced', 'the account is marked synced');
  const sync = fake.seen.find((r) => r.path === '/bridge/accounts');
  check(sync !== undefined && sync.auth.startsWith('Basic '), 'the bridge is read with the claimed credentials');
  await shot(page, 'bank-sync');

  await page.getByRole('button', { name: 'Sync now' }).click();
  const again = await toast(page, /already|No new|0 new|skipped/i);
  check(again !== '', 'a second sync brings nothing twice', again);

  page.once('dialog', (d) => d.accept());
  await page.getByRole('button', { name: 'Disconnect' }).click();
  check((await toast(page, /^Bank sync disconnected\.$/)) !== '', 'bank sync can be disconnected');
  await page.getByRole('button', { name: 'Connect banks' }).first().waitFor({ timeout: 45000 });
}

await run(async (page) => {
  await page.getByRole('button', { name: 'Open the sample company' }).click();
  // Making the sample books takes long under the sanitizer on a loaded machine.
  await page.locator('.company-btn .name').waitFor({ timeout: 90000 });
  await connectCards(page);
  await payLinks(page);
  await assistantKey(page);
  await bankSync(page);
});
