// End to end: the set-up screens on the sample books - the categories and
// rules dialogs, a starting balance, the accountant package, turning backups on
// with the recovery-key acknowledgement, and a real restore of that backup
// (its newest damaged, its older one chosen) -
// in Debian's Chromium against the real command layer (tlw-dev serve).
//
//   node tests/e2e/setup.mjs TLW_DEV UI_DIST [OUT_DIR]
//
// Exits 77 (skipped) when tlw-dev, the built interface or Chromium is missing.
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { check, outDir, prepare, run, text as textOf, until } from './harness.mjs';

const { root } = prepare('tlw-e2e-setup-', 'e5'.repeat(32), (home) => ({ XDG_DOWNLOAD_DIR: join(home, 'Downloads') }));

const text = (locator) => textOf(locator.first(), 45000);
const nav = (page, name) =>
  page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: new RegExp('^' + name) }).click();

async function shot(page, name) {
  if (!outDir) return;
  mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: join(outDir, `e2e-${name}.png`), fullPage: true });
}

/** Every toast text seen while fn runs, waiting until one matches re. */
async function toasts(page, re, fn) {
  const seen = [];
  const grab = async () => {
    for (const t of await page.getByRole('status').allTextContents()) if (!seen.includes(t)) seen.push(t);
    return seen.some((t) => re.test(t));
  };
  await fn();
  // Slow commands (a package, a backup) on a loaded machine under the sanitizer.
  await until(grab, 30000);
  await page.waitForTimeout(500);
  await grab();
  return seen;
}

async function categories(page) {
  await nav(page, 'Categories');
  await page.getByRole('button', { name: 'New category' }).click();
  let dialog = page.getByRole('dialog');
  await dialog.getByLabel('Name').fill('Gate repairs');
  await dialog.getByLabel('Kind').selectOption({ index: 2 });
  let seen = await toasts(page, /^Category added\.$/, () => dialog.getByRole('button', { name: 'Add' }).click());
  check(seen.includes('Category added.'), 'a new category is added', seen.join(' | '));
  const row = () => page.locator('table.cats tr', { hasText: /^.*Gate/ });
  await row().first().waitFor();

  await row().getByRole('button', { name: 'Rename' }).click();
  dialog = page.getByRole('dialog');
  await dialog.getByLabel('Name').fill('Gate and fence repairs');
  seen = await toasts(page, /^Renamed\.$/, () => dialog.getByRole('button', { name: 'Save' }).click());
  check(seen.includes('Renamed.'), 'a category is renamed', seen.join(' | '));
  await page.locator('table.cats tr', { hasText: 'Gate and fence repairs' }).waitFor();

  seen = await toasts(page, /^Category hidden/, () => row().getByRole('button', { name: 'Hide' }).click());
  check(seen.some((t) => t.startsWith('Category hidden.')), 'a category is hidden', seen.join(' | '));
  await until(async () => (await row().count()) === 0, 45000);
  check((await row().count()) === 0, 'a hidden category leaves the list');
  await page.getByLabel('Show hidden categories').check();
  seen = await toasts(page, /^Category restored\.$/, () => row().getByRole('button', { name: 'Show' }).click());
  check(seen.includes('Category restored.'), 'a hidden category is shown again', seen.join(' | '));

  await page.getByRole('tab', { name: /^Rules/ }).click();
  await page.getByRole('button', { name: 'New rule' }).click();
  dialog = page.getByRole('dialog');
  await dialog.getByLabel('When the description contains').fill('fence depot');
  await dialog.getByRole('button', { name: 'Choose a category' }).click();
  await dialog.getByLabel('Search categories').fill('Gate and fence');
  await dialog.getByRole('option', { name: 'Gate and fence repairs' }).click();
  seen = await toasts(page, /rule/i, () => dialog.getByRole('button', { name: 'Save rule' }).click());
  check(seen.length > 0, 'a rule is saved', seen.join(' | '));
  const rule = page.locator('tr', { hasText: '\u201cfence depot\u201d' });
  await rule.waitFor();
  await shot(page, 'rules');
  // A quick second press must not delete twice.
  seen = await toasts(page, /^Rule deleted\.$/, () => rule.getByRole('button', { name: 'Delete' }).dblclick());
  const answers = seen.filter((t) => /^(Rule deleted\.|.*not found)/i.test(t));
  check(JSON.stringify(answers) === JSON.stringify(['Rule deleted.']), 'a double press deletes the rule once', seen.join(' | '));
  await until(async () => (await rule.count()) === 0, 45000);
  check((await rule.count()) === 0, 'the deleted rule leaves the list');
}

async function startingBalance(page) {
  await nav(page, 'Bank accounts');
  const first = page.locator('table.data tbody tr').first();
  await first.waitFor({ timeout: 45000 });
  await first.getByRole('button', { name: 'Starting balance' }).click();
  const dialog = page.getByRole('dialog');
  const amount = dialog.getByLabel(/^(Balance|Amount owed)/);
  await until(async () => (await amount.inputValue()) !== '', 45000);
  check((await amount.inputValue()) !== '', 'the stored starting balance is shown');
  await amount.fill('');
  await dialog.getByRole('button', { name: 'Save' }).click();
  const err = await text(dialog.getByRole('alert'));
  check(
    err === 'Enter the starting balance, like 1250.00. If the account was empty, enter 0.',
    'an empty starting balance is refused with a sentence',
    err,
  );
  await amount.fill('1234.56');
  const seen = await toasts(page, /^Starting balance saved\.$/, () => dialog.getByRole('button', { name: 'Save' }).click());
  check(seen.includes('Starting balance saved.'), 'a typed starting balance is saved', seen.join(' | '));
  await first.getByRole('button', { name: 'Starting balance' }).click();
  const again = page.getByRole('dialog').getByLabel(/^(Balance|Amount owed)/);
  await until(async () => (await again.inputValue()).replace(/,/g, '') === '1234.56', 45000);
  check((await again.inputValue()).replace(/,/g, '') === '1234.56', 'the saved starting balance comes back');
  await page.keyboard.press('Escape');
}

async function importSameFileAgain(page) {
  await nav(page, 'Bank accounts');
  await page.getByRole('button', { name: 'Import a file' }).click();
  const dialog = page.getByRole('dialog');
  const file = join(root, 'statement.csv');
  const lines = (n) =>
    ['Date,Description,Amount', ...Array.from({ length: n }, (_, i) => `2026-01-${String(i + 2).padStart(2, '0')},SHOP ${i},-${i + 1}.00`)].join('\n') + '\n';
  writeFileSync(file, lines(2));
  await dialog.getByLabel('File (CSV, OFX or QFX)').setInputFiles(file);
  await dialog.getByRole('button', { name: 'Import 2 transactions' }).waitFor({ timeout: 45000 });
  // The file changed on disk and is chosen again.
  writeFileSync(file, lines(3));
  await dialog.getByLabel('File (CSV, OFX or QFX)').setInputFiles(file);
  const again = await until(async () => (await dialog.getByRole('button', { name: 'Import 3 transactions' }).count()) > 0, 45000);
  check(Boolean(again), 'choosing the same file again reads it again');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
}

async function accountantPackage(page) {
  await nav(page, 'Reports');
  await page.getByRole('tab', { name: 'For your accountant' }).click();
  // The years that hold books are offered, the latest chosen first.
  await page.locator('button:not([disabled])', { hasText: 'Create accountant package' }).waitFor({ timeout: 45000 });
  const select = page.getByLabel('Package year');
  const offered = (await select.count())
    ? (await select.locator('option').allTextContents()).map(Number)
    : [Number(await page.locator('.banner', { hasText: 'Year-end package for' }).locator('strong').textContent())];
  const year = Math.max(...offered);
  check(
    offered.length > 0 && offered.every((y) => y >= 1990 && y <= new Date().getFullYear()),
    'the package offers the years that hold books',
    offered.join(', '),
  );
  const seen = await toasts(page, /package saved to/, () =>
    page.getByRole('button', { name: 'Create accountant package' }).click(),
  );
  const saved = seen.find((t) => t.includes('package saved to')) ?? seen.join(' | ');
  check(new RegExp(`^${year} package saved to Downloads/`).test(saved), 'the accountant package is saved into Downloads', saved);
}

async function backups(page) {
  await nav(page, 'Settings');
  await page.getByRole('button', { name: 'Another folder…' }).click();
  const folder = join(root, 'backups');
  mkdirSync(folder, { recursive: true });
  await page.getByRole('textbox', { name: 'Folder' }).fill(folder);
  await page.getByRole('button', { name: 'Back up here' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('heading', { name: 'Your recovery key' }).waitFor({ timeout: 30000 });
  const key = await text(dialog.locator('code'));
  check(key.length >= 16, 'the recovery key is shown', key);
  const done = dialog.getByRole('button', { name: 'Done' });
  check(await done.isDisabled(), 'Done waits for the acknowledgement');
  await page.keyboard.press('Escape');
  check((await page.getByRole('dialog').count()) === 1, 'Escape does not skip the acknowledgement');
  await shot(page, 'recovery-key');
  await dialog.getByLabel('I wrote this down somewhere safe').check();
  await done.click();
  const backedUp = await until(
    async () => (await page.getByText(/^Last backup: /).count()) && !(await page.getByText('Last backup: Not yet').count()),
    30000,
  );
  check(Boolean(backedUp), 'the first backup is made right away');
  // A second backup, a second later (backups are named by the second), so the company has an older one.
  await page.waitForTimeout(1100);
  await page.getByRole('button', { name: 'Back up now' }).click();
  const made = await until(() => backupFiles(folder).length === 2, 30000);
  check(Boolean(made), 'a second backup is kept beside the first', backupFiles(folder).join(', '));
  return { folder, key };
}

/** The backup files of the one company, oldest first. */
function backupFiles(folder) {
  const top = join(folder, 'Tallowmere Backups');
  if (!existsSync(top)) return [];
  return readdirSync(top).flatMap((id) =>
    readdirSync(join(top, id))
      .filter((f) => f.endsWith('.tlwbackup'))
      .sort()
      .map((f) => join(top, id, f)),
  );
}

async function restore(page, { folder, key }) {
  await page.locator('.company-btn').click();
  await page.getByRole('menuitem', { name: '+ Add a company' }).click();
  await page.getByRole('button', { name: 'Restore from a backup' }).click();
  await page.getByLabel('Backup folder').fill(folder);
  await page.getByLabel('Recovery key').fill(key);
  // One byte changed among the newest backup's rows (its schema, at the end, still opens with the key).
  const newest = backupFiles(folder).at(-1);
  const bytes = readFileSync(newest);
  bytes[Math.floor(bytes.length / 2)] ^= 0x5a;
  writeFileSync(newest, bytes);
  await page.getByRole('button', { name: 'Find backups' }).click();
  const row = page.locator('.found-row').first();
  // Opening each backup with the recovery key is slow under the sanitizer on a loaded machine.
  // Any answer ends the wait, so that a refusal is reported with its sentence.
  const answered = await until(
    async () => (await row.count()) || (await page.locator('p.error, p.note').count()),
    90000,
  );
  if (!(await row.count())) {
    const shown = (await page.locator('p.error, p.note').allTextContents()).join(' / ');
    const button = await page.getByRole('button', { name: /^(Find backups|Looking…)$/ }).textContent();
    throw new Error(`no backup found: ${answered ? shown : 'no answer in 90 s'} (button: ${button})`);
  }
  const when = await text(row.locator('.sub'));
  check(/^Backed up [A-Z][a-z]{2} \d{1,2}, \d{4} at \d{1,2}:\d{2} (AM|PM)$/.test(when), 'each backup shows when it was made', when);
  await row.getByRole('button', { name: 'Restore', exact: true }).first().click();
  // Reading every page of the backup first is slow under the sanitizer on a loaded machine.
  const error = page.locator('p.error');
  const damaged = await until(async () => ((await error.count()) ? await error.first().textContent() : ''), 90000);
  if (!damaged) await shot(page, 'restore-older');
  check(
    damaged === 'That backup file is damaged, so it can\'t be restored. Try an older backup of this company.',
    'a damaged backup is refused with a sentence',
    damaged,
  );
  await shot(page, 'restore-older');
  const older = page.getByRole('list', { name: /^Older backups of / });
  check((await older.locator('li').count()) === 1, 'the refused backup\'s older one is offered');
  await older.getByRole('button', { name: 'Restore' }).click();
  const name = await until(async () => {
    const n = page.locator('.company-btn .name');
    return (await n.count()) ? ((await n.getAttribute('title')) ?? '') : '';
  }, 90000);
  check(name.startsWith('Harbor Storage (sample) (restored '), 'the restored company opens under its own name', name);
  // A long name is cut in the middle: the end that tells the copy from the original stays.
  const shown = (await page.locator('.company-btn .name').textContent()) ?? '';
  check(/\(restored \d{4}-\d{2}-\d{2}\)$/.test(shown), 'the switcher keeps the end that marks the copy', shown);
  await nav(page, 'Bank accounts');
  await page.locator('table.data tbody tr').first().getByRole('button', { name: 'Starting balance' }).click();
  const amount = page.getByRole('dialog').getByLabel(/^(Balance|Amount owed)/);
  await until(async () => (await amount.inputValue()).replace(/,/g, '') === '1234.56', 45000);
  check((await amount.inputValue()).replace(/,/g, '') === '1234.56', 'the restored books hold what was backed up');
}

await run(async (page) => {
  await page.getByRole('button', { name: 'Open the sample company' }).click();
  // Making the sample books takes long under the sanitizer on a loaded machine.
  await page.locator('.company-btn .name').waitFor({ timeout: 90000 });
  await categories(page);
  await startingBalance(page);
  await importSameFileAgain(page);
  await accountantPackage(page);
  const backup = await backups(page);
  await restore(page, backup);
});
