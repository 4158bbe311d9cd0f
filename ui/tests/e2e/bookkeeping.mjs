// End to end: a new company's first bank account, a statement import, filing a
// transaction with a rule, and a transaction entered by hand - the built
// interface in Debian's Chromium against the real command layer (tlw-dev serve)
// on a private, empty data folder.
//
//   node tests/e2e/bookkeeping.mjs TLW_DEV UI_DIST [OUT_DIR]
//
// Exits 77 (skipped) when tlw-dev, the built interface or Chromium is missing.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { axe, check, outDir, prepare, run, text, until } from './harness.mjs';

prepare('tlw-e2e-books-', 'b2'.repeat(32));

/** The text of the toast once it reads something matching re (or the last text seen). */
async function toast(page, re) {
  return until(async () => {
    const t = page.getByRole('status');
    if (!(await t.count())) return '';
    const s = await text(t);
    return re.test(s) ? s : '';
  });
}

const pad = (n) => String(n).padStart(2, '0');
const now = new Date();
const ymd = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const first = new Date(now.getFullYear(), now.getMonth(), 1);
// Three statement lines on the first days of this month; nothing there is closed.
const STATEMENT = [
  'Date,Description,Amount',
  `${ymd(first)},ACME HARDWARE #12,-42.10`,
  `${ymd(new Date(first.getFullYear(), first.getMonth(), 2))},CUSTOMER DEPOSIT,1500.00`,
  `${ymd(new Date(first.getFullYear(), first.getMonth(), 3))},CITY WATER DEPT,-63.75`,
  '',
].join('\n');

const nav = (page, name) =>
  page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: new RegExp('^' + name) }).click();

async function newCompany(page) {
  await page.getByRole('button', { name: /Set up my company/ }).click();
  await page.getByLabel('Company name').fill('Quay Street Repairs');
  await page.getByRole('button', { name: 'Create company' }).click();
  await page.getByText('Connect your first account').waitFor();
  check(true, 'a new company opens Home with the empty state');
  await page.getByRole('button', { name: 'Add a bank or card account' }).click();
  await page.getByText('No accounts yet').waitFor();
  check(await page.getByRole('button', { name: 'Import a file' }).isDisabled(), 'Import a file is disabled without accounts');
}

async function addAccount(page) {
  await page.getByRole('button', { name: 'Add by hand' }).click();
  const dlg = page.getByRole('dialog', { name: 'Add a bank or card account' });
  const year = now.getFullYear();
  check(
    (await dlg.getByLabel('As of').inputValue()) === `${year - 1}-12-31`,
    'the opening balance is dated the day before the books start',
  );
  await dlg.getByLabel('Account name').fill('Main Checking');
  await dlg.getByLabel(/Last 4 digits/).pressSequentially('12a3-4');
  check((await dlg.getByLabel(/Last 4 digits/).inputValue()) === '1234', 'only digits stay in the last 4 digits');
  await dlg.getByLabel('Balance on start date').fill('2,000');
  await dlg.getByRole('button', { name: 'Add account' }).click();
  const t = await toast(page, /^Account added/);
  check(t === 'Account added. Next: import a statement file or connect bank sync.', 'adding an account says what is next', t);
  const row = page.getByRole('row', { name: /Main Checking/ });
  check((await text(row)).includes('$2,000.00'), 'the new account shows its starting balance', await text(row));
}

async function importStatement(page) {
  await page.getByRole('row', { name: /Main Checking/ }).getByRole('button', { name: 'Import', exact: true }).click();
  const dlg = page.getByRole('dialog', { name: 'Import transactions from a file' });
  const go = dlg.getByRole('button', { name: /^Import/ });
  check(await go.isDisabled(), 'the import button waits for a preview');
  await dlg.getByLabel('File (CSV, OFX or QFX)').setInputFiles({
    name: 'statement.csv',
    mimeType: 'text/csv',
    buffer: Buffer.from(STATEMENT),
  });
  await dlg.getByRole('button', { name: 'Import 3 transactions' }).waitFor();
  const banner = await text(dlg.locator('.banner'));
  check(banner.startsWith('statement.csv: 3 transactions, '), 'the preview names the file and counts its rows', banner);
  check((await dlg.getByLabel('Amount column').inputValue()) === '2', 'the amount column is detected');
  check(!(await dlg.getByRole('checkbox', { name: /Flip them/ }).isChecked()), 'a checking account does not flip');
  check((await text(dlg.getByRole('row', { name: /CUSTOMER DEPOSIT/ }))).includes('+$1,500.00'), 'money in shows a plus');
  await dlg.getByRole('checkbox', { name: /Flip them/ }).check();
  check((await text(dlg.getByRole('row', { name: /CUSTOMER DEPOSIT/ }))).includes('−$1,500.00'), 'flip turns the signs at once');
  await dlg.getByRole('checkbox', { name: /Flip them/ }).uncheck();
  await dlg.getByRole('button', { name: 'Import 3 transactions' }).click();
  const t = await toast(page, /^Imported/);
  check(t.startsWith('Imported 3 transactions'), 'the import reports what came in', t);
  check(!(await dlg.count()), 'the dialog closes after the import');
}

// Statements in Windows-1252: an OFX that declares it, a CSV that doesn't.
async function olderCharsets(page) {
  await page.getByRole('row', { name: /Main Checking/ }).getByRole('button', { name: 'Import', exact: true }).click();
  const dlg = page.getByRole('dialog', { name: 'Import transactions from a file' });
  const d = ymd(first).replace(/-/g, '');
  const files = [
    {
      name: 'statement.ofx',
      text: `OFXHEADER:100\r\nDATA:OFXSGML\r\nCHARSET:1252\r\n\r\n<OFX><STMTTRN><DTPOSTED>${d}<TRNAMT>-4.20<NAME>Café Métro</STMTTRN></OFX>`,
      row: 'Café Métro',
    },
    { name: 'statement.csv', text: `Date,Description,Amount\n${ymd(first)},Crème Brûlée Co,-3.10\n`, row: 'Crème Brûlée Co' },
  ];
  for (const f of files) {
    await dlg.getByLabel('File (CSV, OFX or QFX)').setInputFiles({ name: f.name, mimeType: 'text/plain', buffer: Buffer.from(f.text, 'latin1') });
    const shown = await until(async () => (await dlg.getByRole('row', { name: f.row }).count()) > 0);
    check(Boolean(shown), `a ${f.name.slice(-3)} file in Windows-1252 shows its accents`, await text(dlg.locator('table')).catch(() => ''));
  }
  await dlg.getByRole('button', { name: 'Cancel' }).click();
}

// A card account: a CSV of positive purchases opens with the signs flipped,
// an OFX (whose sign is fixed: negative is money out) does not.
async function cardFiles(page) {
  await page.getByRole('button', { name: 'Add a bank or card account' }).click();
  await page.getByRole('button', { name: 'Add by hand' }).click();
  const add = page.getByRole('dialog', { name: 'Add a bank or card account' });
  await add.getByLabel('Account name').fill('Company Card');
  await add.getByLabel('Type').selectOption('credit_card');
  await add.getByRole('button', { name: 'Add account' }).click();
  await toast(page, /^Account added/);
  await page.getByRole('row', { name: /Company Card/ }).getByRole('button', { name: 'Import', exact: true }).click();
  const dlg = page.getByRole('dialog', { name: 'Import transactions from a file' });
  const flip = dlg.getByRole('checkbox', { name: /Flip them/ });
  const d = ymd(first);
  await dlg.getByLabel('File (CSV, OFX or QFX)').setInputFiles({
    name: 'card.csv',
    mimeType: 'text/csv',
    buffer: Buffer.from(`Date,Description,Amount\n${d},HARBOR FUEL,38.20\n${d},PRINT SHOP,112.40\n`),
  });
  await dlg.getByRole('button', { name: 'Import 2 transactions' }).waitFor();
  check(await flip.isChecked(), 'a card CSV of positive purchases opens flipped');
  check((await text(dlg.getByRole('row', { name: /HARBOR FUEL/ }))).includes('−$38.20'), 'the flipped purchase shows as money out');
  const ofx = `<OFX><CREDITCARDMSGSRSV1><CCSTMTTRNRS><CCSTMTRS><CCACCTFROM><ACCTID>5521</CCACCTFROM><BANKTRANLIST>
<STMTTRN><TRNTYPE>PAYMENT<DTPOSTED>${d.replace(/-/g, '')}<TRNAMT>2042.24<FITID>P1<NAME>PAYMENT THANK YOU</STMTTRN>
</BANKTRANLIST></CCSTMTRS></CCSTMTTRNRS></CREDITCARDMSGSRSV1></OFX>`;
  await dlg.getByLabel('File (CSV, OFX or QFX)').setInputFiles({ name: 'card.ofx', mimeType: 'text/plain', buffer: Buffer.from(ofx) });
  await dlg.getByRole('button', { name: 'Import 1 transactions' }).waitFor();
  check(!(await flip.isChecked()), 'a card OFX keeps the signs it was written with');
  check((await text(dlg.getByRole('row', { name: /PAYMENT THANK YOU/ }))).includes('+$2,042.24'), 'the card payment shows as money in');
  await dlg.getByRole('button', { name: 'Import 1 transactions' }).click();
  const t = await toast(page, /^Imported/);
  check(t.startsWith('Imported 1 transaction'), 'the card OFX imports', t);
  const row = page.getByRole('row', { name: /Company Card/ });
  const shown = await until(async () => (await text(row)).includes('2,042.24'));
  check(Boolean(shown), 'the payment reaches the card account', await text(row));
}

// A card's OFX into the checking account: the dialog names what's wrong and
// imports nothing until the user says so or picks the card.
async function wrongAccount(page) {
  await page.getByRole('button', { name: 'Add account', exact: true }).click();
  const add = page.getByRole('dialog', { name: 'Add a bank or card account' });
  await add.getByLabel('Account name').fill('Main Checking');
  await add.getByLabel(/Last 4 digits/).fill('1234');
  await add.getByRole('button', { name: 'Add account' }).click();
  await toast(page, /^Account added/);
  await page.getByRole('row', { name: /Main Checking/ }).getByRole('button', { name: 'Import', exact: true }).click();
  const dlg = page.getByRole('dialog', { name: 'Import transactions from a file' });
  const d = ymd(first).replace(/-/g, '');
  const ofx = `<OFX><CREDITCARDMSGSRSV1><CCSTMTTRNRS><CCSTMTRS><CCACCTFROM><ACCTID>XXXXXXXXXXXX4821</CCACCTFROM><BANKTRANLIST>
<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>${d}<TRNAMT>-18.60<FITID>W1<NAME>HARBOR DELI</STMTTRN>
<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>${d}<TRNAMT>-7.25<FITID>W2<NAME>PARKING GARAGE</STMTTRN>
</BANKTRANLIST></CCSTMTRS></CCSTMTTRNRS></CREDITCARDMSGSRSV1></OFX>`;
  await dlg.getByLabel('File (CSV, OFX or QFX)').setInputFiles({ name: 'card-may.qfx', mimeType: 'text/plain', buffer: Buffer.from(ofx) });
  const note = dlg.getByRole('note', { name: 'Check the account' });
  await note.waitFor();
  const said = await text(note);
  check(said.includes('This file is a credit card statement, but Main Checking is a bank account.'), 'a card file into checking is named', said);
  check(said.includes('This file is for the account ending 4821, but Main Checking ends 1234.'), 'other last digits are named', said);
  check(await dlg.getByRole('button', { name: 'Import', exact: true }).isDisabled(), 'nothing imports into the wrong account unasked');
  const anyway = dlg.getByRole('checkbox', { name: 'Import it into Main Checking anyway' });
  if (outDir) {
    mkdirSync(outDir, { recursive: true });
    await page.screenshot({ path: join(outDir, 'e2e-import-account.png') });
  }
  await anyway.check();
  check(!(await dlg.getByRole('button', { name: 'Import 2 transactions' }).isDisabled()), 'saying it goes here lets it import');
  await anyway.uncheck();
  await dlg.getByLabel('Into account').selectOption({ label: 'Company Card' });
  await dlg.getByRole('button', { name: 'Import 2 transactions' }).waitFor();
  check(!(await note.count()), 'the card it belongs to needs no warning');
  await dlg.getByRole('button', { name: 'Import 2 transactions' }).click();
  const t = await toast(page, /^Imported/);
  check(t.startsWith('Imported 2 transactions'), 'the file goes into the card', t);
}

// A Canadian card's QFX: the preview says its amounts would be stored as they
// are, without conversion, and nothing imports until the user says so.
async function otherCurrency(page) {
  await page.getByRole('row', { name: /Company Card/ }).getByRole('button', { name: 'Import', exact: true }).click();
  const dlg = page.getByRole('dialog', { name: 'Import transactions from a file' });
  const d = ymd(first).replace(/-/g, '');
  const qfx = `OFXHEADER:100\r\nDATA:OFXSGML\r\n\r\n<OFX><CREDITCARDMSGSRSV1><CCSTMTTRNRS><CCSTMTRS><CURDEF>CAD
<CCACCTFROM><ACCTID>4530XXXXXXXX6617</CCACCTFROM><BANKTRANLIST>
<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>${d}<TRNAMT>-86.40<FITID>C1<NAME>PETRO-CANADA 04417</STMTTRN>
<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>${d}<TRNAMT>-23.75<FITID>C2<NAME>TIM HORTONS #2291</STMTTRN>
</BANKTRANLIST></CCSTMTRS></CCSTMTTRNRS></CREDITCARDMSGSRSV1></OFX>`;
  await dlg.getByLabel('File (CSV, OFX or QFX)').setInputFiles({ name: 'maple-card.qfx', mimeType: 'text/plain', buffer: Buffer.from(qfx) });
  const note = dlg.getByRole('note', { name: 'Check the currency' });
  await note.waitFor();
  const said = await text(note);
  check(
    said.includes(
      'This statement is in Canadian dollars (CAD), and its amounts would be stored as they are, without conversion, in books kept in US dollars.',
    ),
    'the preview names the currency and says the amounts stay as they are',
    said,
  );
  check(!(await dlg.getByRole('note', { name: 'Check the account' }).count()), 'a card file into a card asks nothing about the account');
  const go = dlg.getByRole('button', { name: /^Import/ });
  check(await go.isDisabled(), 'nothing in another currency imports unasked');
  // At 1280 x 840 the question, its answer and the import button are all in view.
  const asIs = dlg.getByRole('checkbox', { name: 'Import the amounts as they are' });
  for (const [what, el] of [['the question', note], ['its answer', asIs], ['the import button', go]]) {
    const box = await el.boundingBox();
    check(Boolean(box) && box.y >= 0 && box.y + box.height <= 840, `${what} is in view at 1280 x 840`, JSON.stringify(box));
  }
  if (outDir) {
    mkdirSync(outDir, { recursive: true });
    await page.screenshot({ path: join(outDir, 'e2e-import-currency.png') });
  }
  await axe(page, 'the currency question');
  // Into the checking account the account is asked about too; the currency's yes stays.
  await asIs.check();
  await dlg.getByLabel('Into account').selectOption({ label: 'Main Checking ••1234' });
  await dlg.getByRole('note', { name: 'Check the account' }).waitFor();
  check(await go.isDisabled(), 'the currency alone is no yes for another account');
  await dlg.getByLabel('Into account').selectOption({ label: 'Company Card' });
  await dlg.getByRole('button', { name: 'Import 2 transactions' }).waitFor();
  check(await asIs.isChecked(), 'the currency’s yes stays with the file');
  await dlg.getByRole('button', { name: 'Import 2 transactions' }).click();
  const t = await toast(page, /^Imported/);
  check(t.startsWith('Imported 2 transactions'), 'said yes to, the file imports', t);
  check(Boolean(await until(async () => !(await dlg.count()))), 'the dialog closes after the import');
}

// Files whose columns the guess can't read: the columns are chosen from the
// file's first lines, previewed and imported.
async function columnsByHand(page) {
  await page.getByRole('row', { name: /Main Checking/ }).getByRole('button', { name: 'Import', exact: true }).click();
  const dlg = page.getByRole('dialog', { name: 'Import transactions from a file' });
  const d = ymd(first);
  const shipping = `Date,Name,Gross,Shipping and Handling Amount\n${d},Online sale,25.00,0.00\n`;
  await dlg.getByLabel('File (CSV, OFX or QFX)').setInputFiles({ name: 'sales.csv', mimeType: 'text/csv', buffer: Buffer.from(shipping) });
  await dlg.getByRole('alert').waitFor();
  check((await text(dlg.getByRole('alert'))).startsWith("We couldn't find any transactions"), 'a guess that reads no rows says so');
  const amount = dlg.getByLabel('Amount column');
  check((await amount.locator('option:checked').textContent()) === 'Shipping and Handling Amount', 'the failed guess is shown to correct');
  await amount.selectOption({ label: 'Gross' });
  await dlg.getByRole('button', { name: 'Import 1 transactions' }).waitFor();
  check((await text(dlg.getByRole('row', { name: /Online sale/ }))).includes('+$25.00'), 'the chosen amount column is previewed');
  await dlg.getByRole('button', { name: 'Cancel' }).click();

  await page.getByRole('row', { name: /Main Checking/ }).getByRole('button', { name: 'Import', exact: true }).click();
  const summary = `Date,Summary,Amount\n${d},BAKERY ON MAIN,-8.40\n${d},COUNTER REFUND,3.00\n`;
  await dlg.getByLabel('File (CSV, OFX or QFX)').setInputFiles({ name: 'notes.csv', mimeType: 'text/csv', buffer: Buffer.from(summary) });
  await dlg.getByRole('alert').waitFor();
  check((await text(dlg.getByRole('alert'))).startsWith("We couldn't recognize the columns"), 'no header row found says so');
  check((await dlg.getByLabel('Column names are on').locator('option:checked').textContent()) === 'Line 1: Date, Summary, Amount', 'the first line holds the names');
  await dlg.getByLabel('Date column').selectOption({ label: 'Date' });
  await dlg.getByLabel('Description column').selectOption({ label: 'Summary' });
  await dlg.getByLabel('Amount column').selectOption({ label: 'Amount' });
  await dlg.getByRole('button', { name: 'Import 2 transactions' }).waitFor();
  check((await dlg.getByRole('row', { name: /BAKERY ON MAIN/ }).count()) === 1, 'the chosen columns are previewed');
  if (outDir) {
    mkdirSync(outDir, { recursive: true });
    await page.screenshot({ path: join(outDir, 'e2e-import-columns.png') });
  }
  await dlg.getByRole('button', { name: 'Import 2 transactions' }).click();
  const t = await toast(page, /^Imported/);
  check(t.startsWith('Imported 2 transactions'), 'the file imports with the chosen columns', t);
}

async function fileWithRule(page) {
  await page.getByRole('row', { name: /Main Checking/ }).getByRole('button', { name: '3' }).click();
  const row = page.getByRole('row', { name: /CITY WATER DEPT/ });
  await row.waitFor();
  const views = page.getByRole('tablist', { name: 'Transaction views' });
  check((await views.getByRole('tab', { selected: true }).textContent())?.startsWith('All'), 'the account opens on All');
  check((await page.getByLabel('Filter by account').inputValue()) !== '', 'the list is filtered to the account');
  await row.getByRole('button', { name: /Choose a category|Utilities|Uncategorized/ }).first().click();
  await page.getByLabel('Search categories').fill('util');
  await page.keyboard.press('Enter');
  const t = await toast(page, /^Filed/);
  check(t.startsWith('Filed under Utilities'), 'filing names the category', t);
  const action = page.getByRole('status').getByRole('button', { name: /^Always file .* here$/ });
  check((await action.count()) === 1, 'filing offers to always file the payee there');
  await action.click();
  const saved = await toast(page, /^Rule saved/);
  check(/^Rule saved\. .* will be filed automatically\.$/.test(saved), 'the rule is saved from the toast', saved);
  await nav(page, 'Categories');
  await page.getByRole('tab', { name: /Rules/ }).click();
  const rules = page.getByRole('region', { name: 'Rules' });
  const ruleRow = await text(rules.getByRole('row').nth(1));
  check(ruleRow.includes('Out'), 'the rule is for money out', ruleRow);
}

async function manualEntry(page) {
  await nav(page, 'Transactions');
  await page.getByRole('button', { name: 'Add transaction' }).click();
  const dlg = page.getByRole('dialog', { name: 'Add a transaction' });
  const add = dlg.getByRole('button', { name: 'Add', exact: true });
  check(await add.isDisabled(), 'Add waits for a description and an amount');
  await dlg.getByLabel('Date').fill(ymd(first));
  await dlg.getByLabel('Description').fill('Padlocks paid in cash');
  await dlg.getByLabel('Amount').fill('-$1,234.50');
  await dlg.getByRole('button', { name: 'Money in', exact: true }).click();
  await add.click();
  // The books check may ask about an unusual amount first.
  const asked = page.getByRole('dialog', { name: 'Orvo double-checked this' });
  const outcome = await until(async () => {
    if (await asked.count()) return 'asked';
    if (!(await dlg.count())) return 'added';
    if (await dlg.getByRole('alert').count()) return 'error: ' + (await text(dlg.getByRole('alert')));
    return '';
  });
  if (outcome === 'asked') await asked.getByRole('button', { name: 'It’s right, save it' }).click();
  const t = await toast(page, /^Transaction added/);
  check(t === 'Transaction added.', 'a manual entry is added', `${outcome} / ${t}`);
  await page.getByRole('tab', { name: /^All/ }).click();
  const row = page.getByRole('row', { name: /Padlocks paid in cash/ });
  await row.waitFor();
  check((await text(row)).includes('+$1,234.50'), 'money in keeps no minus sign typed into the amount', await text(row));
}

// Enter does what the form's main button does; a dialog takes focus and gives it back.
async function keyboard(page) {
  await nav(page, 'Transactions');
  const opener = page.getByRole('button', { name: 'Add transaction' });
  await opener.focus();
  await page.keyboard.press('Enter');
  const dlg = page.getByRole('dialog', { name: 'Add a transaction' });
  await dlg.waitFor();
  check(await dlg.evaluate((d) => d.contains(document.activeElement)), 'opening a dialog moves focus into it');
  for (let i = 0; i < 12; i += 1) await page.keyboard.press('Tab');
  check(await dlg.evaluate((d) => d.contains(document.activeElement)), 'Tab stays inside the open dialog');
  await dlg.getByLabel('Date').fill(ymd(first));
  await dlg.getByLabel('Description').fill('Tape from the corner shop');
  await dlg.getByLabel('Amount').fill('7.25');
  await dlg.getByLabel('Amount').press('Enter');
  const asked = page.getByRole('dialog', { name: 'Orvo double-checked this' });
  const outcome = await until(async () => ((await asked.count()) ? 'asked' : (await dlg.count()) ? '' : 'added'));
  if (outcome === 'asked') await asked.getByRole('button', { name: 'It’s right, save it' }).click();
  const t = await toast(page, /^Transaction added/);
  check(t === 'Transaction added.', 'Enter in the amount adds the transaction', `${outcome} / ${t}`);
  check(await opener.evaluate((b) => b === document.activeElement), 'closing the dialog gives focus back to its button');

  await nav(page, 'Categories');
  await page.getByRole('button', { name: /New category/ }).click();
  const cat = page.getByRole('dialog', { name: 'New category' });
  await cat.getByLabel('Name').fill('Gate repairs');
  await cat.getByLabel('Name').press('Enter');
  await cat.waitFor({ state: 'detached' });
  await page.getByText('Gate repairs', { exact: true }).first().waitFor();
  check((await page.getByText('Gate repairs', { exact: true }).count()) >= 1, 'Enter in the name adds the category');

  await page.locator('.company-btn').click();
  await page.getByText('+ Add a company').click();
  await page.getByLabel('Company name').fill('Harbor Side Storage');
  await page.getByLabel('Company name').press('Enter');
  await page.getByText('Connect your first account').waitFor();
  check((await text(page.locator('.company-btn .name'))) === 'Harbor Side Storage', 'Enter in the company name creates it');
}

await run(async (page) => {
  await page.getByRole('heading', { level: 1 }).waitFor();
  await newCompany(page);
  await addAccount(page);
  await olderCharsets(page);
  await importStatement(page);
  await fileWithRule(page);
  await manualEntry(page);
  await keyboard(page);
  await cardFiles(page);
  await wrongAccount(page);
  await otherCurrency(page);
  await columnsByHand(page);
  if (outDir) {
    mkdirSync(outDir, { recursive: true });
    await page.screenshot({ path: join(outDir, 'e2e-transactions.png') });
  }
});
