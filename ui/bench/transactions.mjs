// Bench: the page's clicks on a large company, from the click to the settled
// drawing (nothing in flight, the second animation frame after the last
// answer), in Debian's Chromium against `tlw-dev serve` and in the real window
// (WebKitGTK under Xvfb, through the build's `bench_window_clicks`).
//
//   node bench/transactions.mjs BUILD_DIR [--runs 5] [--size 1280x840] [--keep DIR] [--pause MS]
//                                         [--only chromium|window] [--ui DIST] [--tlw-dev PATH]
//
// --pause waits MS before each measured click, as a person does between
// clicks (the default 0 clicks as soon as the last one settled).
// --keep keeps the company in DIR for the next run (it takes a minute or two
// to make; clicks file, confirm and exclude rows, so figures drift a little).
// Prints one table per browser: the median of the runs and each run, in ms.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { buildBooks, privateHome } from './books.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const k = argv.indexOf('--' + name);
  return k >= 0 ? argv[k + 1] : dflt;
};
const build = resolve(argv[0] ?? '../build');
const runs = Number(opt('runs', '5'));
const [width, height] = opt('size', '1280x840').split('x').map(Number);
const only = opt('only', '');
const pause = Number(opt('pause', '0'));
const tlwDev = resolve(opt('tlw-dev', join(build, 'tools/tlw-dev')));
const uiDist = resolve(opt('ui', join(build, 'ui-dist')));
const windowBench = join(build, 'bench_window_clicks');
const CHROMIUM = process.env.TLW_CHROMIUM || '/usr/bin/chromium';
const KEY = 'c3'.repeat(32);

const keep = opt('keep', '');
const { root, env: base } = privateHome('tlw-bench-', keep, KEY);
// `tlw-dev serve` runs commands only for its token; the page takes it from the address.
const env = { ...base, TLW_DEV_TOKEN: randomBytes(32).toString('hex') };

const made = join(root, 'books.json');
let books;
if (existsSync(made)) {
  books = JSON.parse(readFileSync(made, 'utf8'));
} else {
  const t0 = Date.now();
  books = buildBooks(tlwDev, env);
  writeFileSync(made, JSON.stringify(books));
  console.log(`company made in ${((Date.now() - t0) / 1000).toFixed(1)} s: ${JSON.stringify(books.counts)}`);
}

const pageScripts = [
  `window.__benchPause = ${pause};`,
  // The page keeps the token to itself; the bench's own commands carry it from here.
  `window.__benchToken = ${JSON.stringify(env.TLW_DEV_TOKEN)};`,
  ...['settle.js', 'lines.js', 'clicks.js'].map((f) => readFileSync(join(here, f), 'utf8')),
];

function serve() {
  return new Promise((ok, fail) => {
    const child = spawn(tlwDev, ['serve', '--port', '0', '--ui', uiDist], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (c) => {
      out += c;
      const m = /Listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) ok({ child, base: m[1] });
    });
    child.on('exit', (code) => fail(new Error(`tlw-dev serve ended with ${code}`)));
  });
}

function table(title, result) {
  const paced = pause > 0 ? `, each click ${pause} ms after the last settled` : '';
  console.log(`\n${title} at ${width}x${height}, ${runs} runs${paced} (ms; median, then each run)`);
  for (const [name, v] of Object.entries(result.clicks))
    console.log(`  ${name.padEnd(40)} ${String(v.median).padStart(6)}   ${v.runs.join(' ')}`);
  console.log(`  table drawn: ${JSON.stringify(result.sizes)}`);
}

async function inChromium() {
  const { child, base } = await serve();
  const context = await chromium.launchPersistentContext(join(root, 'chromium'), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width, height },
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic', '--disable-dev-shm-usage'],
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    for (const s of pageScripts) await page.addInitScript(s);
    page.on('pageerror', (e) => console.log('page error: ' + e));
    await page.goto(`${base}/#token=${env.TLW_DEV_TOKEN}`);
    await page.locator('.main .kpi').first().waitFor({ timeout: 60000 });
    const result = await page.evaluate(
      ([n, c, a]) => window.__clicks.scenario(n, c, a),
      [runs, books.company, books.checking],
    );
    table('Chromium', result);
  } finally {
    await context.close();
    child.kill('SIGTERM');
  }
}

function inWindow() {
  if (!existsSync(windowBench)) {
    console.log(`\nthe window: no ${windowBench} (build it first)`);
    return;
  }
  const scripts = join(root, 'page-scripts.js');
  writeFileSync(scripts, pageScripts.join('\n;\n'));
  const p = spawnSync(
    'xvfb-run',
    ['-a', '-s', '-screen 0 1600x1200x24 -nolisten tcp', windowBench, scripts, String(runs), `${width}x${height}`,
      books.company, String(books.checking)],
    { env: { ...env, NO_AT_BRIDGE: '1' }, maxBuffer: 1 << 26, timeout: 1800000, stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const text = p.stdout.toString();
  const m = /^RESULT (.*)$/m.exec(text);
  if (!m) {
    console.log(`\nthe window failed (${p.status}):\n${text}`);
    return;
  }
  table('The window (WebKitGTK under Xvfb)', JSON.parse(m[1]));
}

try {
  if (only !== 'window') await inChromium();
  if (only !== 'chromium') inWindow();
} finally {
  if (!keep) rmSync(root, { recursive: true, force: true });
}
