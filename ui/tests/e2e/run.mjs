// End to end: the built interface in Debian's Chromium against the real
// command layer (tlw-dev serve) on a private, empty data folder.
//
//   node tests/e2e/run.mjs TLW_DEV UI_DIST OUT_DIR
//
// Exits 77 (skipped) when tlw-dev, the built interface or Chromium is missing.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { check, outDir, prepare, reload, run, text, until } from './harness.mjs';

const { root } = prepare('tlw-e2e-', 'a1'.repeat(32));

async function firstRun(page) {
  const heading = page.getByRole('heading', { level: 1 });
  check((await text(heading)) === 'Welcome. Let\u2019s set up your books.', 'first run shows the welcome', await text(heading));
  const sample = page.getByRole('button', { name: /Explore with a sample company/ });
  check((await sample.getAttribute('aria-pressed')) === 'true', 'the sample choice is pressed on first run');
  check(await page.getByRole('button', { name: 'Open the sample company' }).isEnabled(), 'the sample button needs no name');
  check((await page.getByRole('button', { name: 'Cancel', exact: true }).count()) === 0, 'no Cancel on first run');
  check(
    (await page.getByText('Each company gets its own encrypted books on this computer.', { exact: false }).count()) === 1,
    'the machine is called a computer on Linux',
  );
}

async function restoreRefusals(page) {
  await page.getByRole('button', { name: 'Restore from a backup' }).click();
  await page.getByRole('heading', { name: 'Restore from a backup' }).waitFor();
  const folder = page.getByLabel('Backup folder');
  const key = page.getByLabel('Recovery key');
  const find = page.getByRole('button', { name: 'Find backups' });
  check(await key.evaluate((el) => el === document.activeElement), 'the recovery key field has the focus');
  const cases = [
    ['', '', false],
    ['relative/folder', 'some key', false],
    ['/tmp/backups', '   ', false],
    ['  /tmp/backups  ', 'some key', true],
  ];
  for (const [f, k, enabled] of cases) {
    await folder.fill(f);
    await key.fill(k);
    check((await find.isEnabled()) === enabled, `Find backups ${enabled ? 'enabled' : 'disabled'} for "${f}" / "${k}"`);
  }
  await folder.fill(join(root, 'no-such-folder'));
  await key.fill('wrong-recovery-key');
  await key.press('Enter');
  const outcome = await until(async () => {
    if (await page.getByRole('alert').count()) return `error: ${await text(page.getByRole('alert'))}`;
    if (await page.getByText('No backups found in that folder.').count()) return 'none found';
    return '';
  });
  check(outcome !== '', 'a folder without backups is refused or finds none', outcome);
  check((await key.inputValue()) === 'wrong-recovery-key', 'the typed key stays after a refusal');
  await page.getByRole('button', { name: 'Back', exact: true }).click();
  const sample = page.getByRole('button', { name: /Explore with a sample company/ });
  check((await sample.getAttribute('aria-pressed')) === 'true', 'Back returns to the sample choice');
}

async function createCompany(page, name) {
  await page.getByRole('button', { name: /Set up my company/ }).click();
  const create = page.getByRole('button', { name: 'Create company' });
  const field = page.getByLabel('Company name');
  await field.fill('   ');
  check(await create.isDisabled(), 'Create company stays disabled for a name of spaces');
  await field.fill(name);
  await page.getByLabel('Type of business').selectOption('self_storage');
  const year = new Date().getFullYear();
  check((await page.getByLabel('Books start on').inputValue()) === `${year}-01-01`, 'books start on January 1');
  await create.click();
  const shown = await until(async () =>
    (await page.locator('.company-btn .name').count()) ? text(page.locator('.company-btn .name')) : '',
  );
  check(shown === name, `creating "${name}" opens its books`, shown);
}

async function addCompany(page, name, duplicate) {
  await page.locator('.company-btn').click();
  await page.getByRole('menuitem', { name: '+ Add a company' }).click();
  check((await text(page.getByRole('heading', { level: 1 }))) === 'Add a company', 'the add-a-company form opens');
  const field = page.getByLabel('Company name');
  await field.fill(duplicate);
  await page.getByRole('button', { name: 'Create company' }).click();
  const err = await until(async () => ((await page.getByRole('alert').count()) ? text(page.getByRole('alert')) : ''));
  check(err.startsWith('You already have a company called'), 'a taken name is refused with the command\u2019s sentence', err);
  check((await field.inputValue()) === duplicate, 'the form keeps the typed name');
  await field.fill(name);
  await page.getByRole('button', { name: 'Create company' }).click();
  const shown = await until(async () =>
    (await page.locator('.company-btn .name').count()) ? text(page.locator('.company-btn .name')) : '',
  );
  check(shown === name, `the new company "${name}" becomes current`, shown);
}

async function navigation(page, first, second) {
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: 'Reports', exact: true }).click();
  check(new URL(page.url()).hash === '#reports', 'navigation sets the hash');
  check((await text(page.locator('.main h1'))) === 'Reports', 'the Reports screen shows');
  check((await text(page.locator('[aria-current="page"]'))) === 'Reports', 'the entry is marked as the current page');

  await reload(page);
  await page.locator('.company-btn .name').waitFor();
  check((await text(page.locator('.company-btn .name'))) === second, 'after a reload the last chosen company is shown');
  check((await text(page.locator('.main h1'))) === 'Reports', 'after a reload the page comes back from the hash');

  await page.locator('.company-btn').click();
  const items = await page.getByRole('menuitemradio').allTextContents();
  check(
    JSON.stringify(items) === JSON.stringify([first, second, 'All companies (combined)']),
    'the menu lists the companies and the combined view',
    JSON.stringify(items),
  );
  await page.getByRole('menuitemradio', { name: first }).click();
  await reload(page);
  await page.locator('.company-btn .name').waitFor();
  check((await text(page.locator('.company-btn .name'))) === first, 'the switched-to company is remembered');

  await page.locator('.company-btn').click();
  await page.getByRole('menuitemradio', { name: 'All companies (combined)' }).click();
  check((await text(page.locator('.company-btn .name'))) === 'All companies', 'the combined view reads All companies');
  check(new URL(page.url()).hash === '#home', 'the combined view shows Home');

  await page.evaluate(() => (window.location.hash = '#nonsense'));
  await reload(page);
  await page.locator('.company-btn .name').waitFor();
  check((await text(page.locator('[aria-current="page"]'))) === 'Home', 'an unknown hash opens Home');
}

await run(async (page) => {
  await page.getByRole('heading', { level: 1 }).waitFor();
  await firstRun(page);
  await restoreRefusals(page);
  await createCompany(page, 'Harbor Test LLC');
  await addCompany(page, 'Second Books', 'harbor test llc');
  await navigation(page, 'Harbor Test LLC', 'Second Books');
  if (outDir) {
    mkdirSync(outDir, { recursive: true });
    await page.screenshot({ path: join(outDir, 'e2e-home.png') });
  }
});
