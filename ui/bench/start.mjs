// Bench: the real window's start on a company of 20,000 bank rows (the click
// bench's books), through the build's `bench_window_start` under xvfb-run:
// when the window appears, when its shell is drawn and when the dashboard
// is, in ms since the process started, with the page's own times.
//
//   node bench/start.mjs BUILD_DIR [--runs 5] [--size 1280x840] [--keep DIR] [--tlw-dev PATH]
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { buildBooks, privateHome } from './books.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const k = argv.indexOf('--' + name);
  return k >= 0 ? argv[k + 1] : dflt;
};
const build = resolve(argv[0] ?? '../build');
const runs = Number(opt('runs', '5'));
const size = opt('size', '1280x840');
const tlwDev = resolve(opt('tlw-dev', join(build, 'tools/tlw-dev')));
const bench = join(build, 'bench_window_start');
const keep = opt('keep', '');
const { root, env: base } = privateHome('tlw-start-', keep, 'c3'.repeat(32));
const env = { ...base, NO_AT_BRIDGE: '1' };

const made = join(root, 'books.json');
if (!existsSync(made)) {
  const t0 = Date.now();
  const books = buildBooks(tlwDev, env);
  writeFileSync(made, JSON.stringify(books));
  console.log(`company made in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
}
if (!existsSync(bench)) throw new Error(`no ${bench} (build it first)`);

const results = [];
for (let k = 0; k < runs; k++) {
  const p = spawnSync('xvfb-run', ['-a', '-s', '-screen 0 1600x1200x24 -nolisten tcp', bench, size], { env, maxBuffer: 1 << 26 });
  const line = p.stdout.toString().split('\n').find((l) => l.startsWith('RESULT '));
  if (!line) throw new Error(`run ${k + 1} gave no result: ${p.stderr.toString().slice(-2000)}`);
  const r = JSON.parse(line.slice(7));
  results.push(r);
  const ms = (v) => (typeof v === 'number' ? Math.round(v) : '-');
  console.log(
    `run ${k + 1}: window ${ms(r.window_appears)} · logo first ${ms(r.logo_first_drawn)} · shell ${ms(r.shell_drawn)} · company ${ms(r.company_drawn)} · dashboard ${ms(r.dashboard_drawn)} ms` +
      ` (main ${ms(r.main)}, window built ${ms(r.window_built)}, document ${ms(r.page?.document_received)},` +
      ` DOM ready ${ms(r.page?.dom_loaded)}; calls ${(r.page?.calls ?? []).map(([n, s, a]) => `${n} ${ms(s)}→${ms(a)}`).join(', ')})`,
  );
}
const median = (xs) => {
  const s = xs.filter((x) => typeof x === 'number').sort((a, b) => a - b);
  return s.length ? Math.round(s[Math.floor(s.length / 2)]) : '-';
};
console.log(
  `median of ${runs}: window ${median(results.map((r) => r.window_appears))} ms, shell ${median(results.map((r) => r.shell_drawn))} ms,` +
    ` company ${median(results.map((r) => r.company_drawn))} ms,` +
    ` dashboard ${median(results.map((r) => r.dashboard_drawn))} ms`,
);
