// What the end-to-end flows share: their command line, a private data folder,
// `tlw-dev serve` on a free port, Debian's Chromium through playwright-core,
// the ok/FAIL lines and the exit code (77 = skipped).
//
//   node tests/e2e/<flow>.mjs TLW_DEV UI_DIST [OUT_DIR]
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const [tlwDev, uiDist, outDir] = process.argv.slice(2);
const CHROMIUM = process.env.TLW_CHROMIUM || '/usr/bin/chromium';

let failures = 0;
let root = '';
let env = {};
export const devToken = randomBytes(32).toString('hex');

/** A command straight to the command layer from the page, past the interface, with the run's token. */
export const command = (page, cmd, args) =>
  page.evaluate(
    async ([c, a, t]) => {
      const headers = { 'Content-Type': 'application/json', Authorization: 'Bearer ' + t };
      const r = await fetch('/api/' + c, { method: 'POST', headers, body: JSON.stringify(a) });
      return r.json();
    },
    [cmd, args, devToken],
  );

const givesToken = new WeakSet();
/**
 * Reloads the page. The page keeps the token in its memory only, so a reload
 * loses it (checked on opening); for flows that test what a reload keeps, the
 * token is given to the page's commands in its stead, as the owner would by
 * opening the printed address again.
 */
export async function reload(page) {
  if (!givesToken.has(page)) {
    givesToken.add(page);
    await page.route('**/api/**', (route) =>
      route.continue({ headers: { ...route.request().headers(), authorization: 'Bearer ' + devToken } }),
    );
  }
  await page.reload();
}

function skip(why) {
  console.log(`skipped: ${why}`);
  process.exit(77);
}

/**
 * Exits 77 when tlw-dev, the built interface or Chromium is missing; otherwise
 * makes a private data folder named from prefix. extraEnv(home) adds variables.
 */
export function prepare(prefix, keyHex, extraEnv = () => ({})) {
  if (!tlwDev || !existsSync(tlwDev)) skip(`no tlw-dev at ${tlwDev}`);
  if (!uiDist || !existsSync(join(uiDist, 'index.html'))) skip(`no built interface in ${uiDist}`);
  if (!existsSync(CHROMIUM)) skip(`no Chromium at ${CHROMIUM}`);

  root = mkdtempSync(join(tmpdir(), prefix));
  const home = join(root, 'home');
  for (const d of ['.local/share', '.cache', '.config']) mkdirSync(join(home, d), { recursive: true });
  env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_CONFIG_HOME: join(home, '.config'),
    ...extraEnv(home),
    TLW_KEY_HEX: keyHex,
    // The server runs commands only for this token; the page takes it from the address.
    TLW_DEV_TOKEN: devToken,
    TMPDIR: root,
  };
  return { root, home };
}

export function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'}  ${what}${!ok && detail ? `  [${detail}]` : ''}`);
  if (!ok) failures += 1;
}

export async function text(locator, ms = 10000) {
  return ((await locator.textContent({ timeout: ms })) ?? '').trim();
}

// Waits until fn() is truthy (up to 10 s); answers its last value.
/** Saves a screenshot of the page into the flow's output folder, when it has one. */
export async function shot(page, name) {
  if (!outDir) return;
  mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: join(outDir, `e2e-${name}.png`) });
}

/** Opens a screen from the main navigation by the start of its name. */
export const navTo = (page, name) =>
  page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: new RegExp('^' + name) }).click();

export async function until(fn, ms = 10000) {
  const end = Date.now() + ms;
  let v;
  for (;;) {
    v = await fn();
    if (v || Date.now() > end) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
}

let axeSource = '';
/** axe-core's default rules over what the page shows now: one check, every violation in its detail. */
export async function axe(page, where) {
  axeSource ||= readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const found = await page.evaluate(async () =>
    (await window.axe.run(document)).violations.map(
      (v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ') + ' ' + (n.failureSummary ?? '').split('\n').slice(1, 2).join('')).join(' | ')}`,
    ),
  );
  check(found.length === 0, `no accessibility violation: ${where}`, found.join('; '));
}

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(tlwDev, ['serve', '--port', '0', '--ui', uiDist], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error('tlw-dev serve did not start')), 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /Listening on (http:\/\/127\.0\.0\.1:\d+)\/; to use it, open file:\/\/(\S+)\n/.exec(out);
      if (m) {
        // The printed line names a private page that forwards to the tokened address.
        if (out.includes(devToken)) reject(new Error('tlw-dev serve printed its token'));
        const page = readFileSync(decodeURIComponent(m[2]), 'utf8');
        if (!page.includes(`${m[1]}/#token=${devToken}`)) reject(new Error(`the page forwards elsewhere: ${page}`));
        clearTimeout(timer);
        resolve({ child, base: m[1] });
      }
    });
    child.on('exit', (code) => reject(new Error(`tlw-dev serve ended with ${code}`)));
  });
}

// The page keeps the token in its memory, out of the address and out of
// any storage; without it the server runs nothing, and a reloaded page says
// what to open.
async function guarded(page, base) {
  check(!page.url().includes(devToken), 'the token is taken out of the address');
  const refused = await page.evaluate(async () => {
    const r = await fetch('/api/companies.list', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    return r.status;
  });
  check(refused === 401, 'a request without the token is refused', String(refused));
  await page.getByRole('heading', { level: 1 }).waitFor();
  const kept = await page.evaluate(() => JSON.stringify({ ...sessionStorage }) + JSON.stringify({ ...localStorage }) + document.cookie);
  check(!kept.includes(devToken), 'no storage of the origin holds the token');
  await page.reload();
  const told = await text(page.locator('.error')).catch((e) => String(e));
  check(told.includes('Open the page tlw-dev printed when it started'), 'a reloaded page says to open the printed page again', told);
  await page.goto('about:blank');
  await page.goto(`${base}/#token=${devToken}`);
}

async function session(flow) {
  const { child, base } = await startServer();
  const context = await chromium.launchPersistentContext(join(root, 'chromium'), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 840 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
      '--disable-dev-shm-usage',
    ],
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(`${base}/#token=${devToken}`);
    await guarded(page, base);
    await flow(page);
    check(errors.length === 0, 'no script errors on the page', errors.join('; '));
  } finally {
    await context.close();
    child.kill('SIGTERM');
  }
}

/** Runs flow(page) on the opened interface, then removes the data folder and exits 0 or 1. */
export async function run(flow) {
  try {
    await session(flow);
  } catch (e) {
    check(false, 'end-to-end run', String(e?.stack ?? e));
  }
  rmSync(root, { recursive: true, force: true });
  console.log(failures === 0 ? 'all end-to-end checks passed' : `${failures} end-to-end checks failed`);
  process.exit(failures === 0 ? 0 : 1);
}
