// Builds the bench's company through the command layer (`tlw-dev run`): two
// bank accounts with 20,000 rows in all, most filed and confirmed by rules,
// and 600 rows of 300 payees waiting in review (half of the payees with a
// rule that suggests a category, half with none).
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import './lines.js';

const { ymd, pad, filedPayee, waitingPayee, waitingLines, statementText: csv } = globalThis.__benchLines;

// A private home for a bench run (`keep`: a folder kept between runs, else a
// fresh one under prefix); answers the folder and an environment that points
// the program's data, cache and settings there, keyed with `key`.
export function privateHome(prefix, keep, key) {
  const root = keep ? resolve(keep) : mkdtempSync(join(tmpdir(), prefix));
  const home = join(root, 'home');
  for (const d of ['.local/share', '.cache', '.config']) mkdirSync(join(home, d), { recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_CONFIG_HOME: join(home, '.config'),
    TLW_KEY_HEX: key,
    TMPDIR: root,
  };
  return { root, home, env };
}

// Runs requests through `tlw-dev run`; answers the `ok` values in order.
export function runCommands(tlwDev, env, requests) {
  const input = requests.map((r) => JSON.stringify(r)).join('\n') + '\n';
  const p = spawnSync(tlwDev, ['run'], { env, input, maxBuffer: 1 << 30 });
  if (p.status !== 0) throw new Error(`tlw-dev run ended with ${p.status}: ${p.stderr}`);
  const lines = p.stdout.toString().trim().split('\n').map((l) => JSON.parse(l));
  lines.forEach((l, k) => {
    if ('error' in l) throw new Error(`${requests[k].cmd}: ${l.error}`);
  });
  return lines.map((l) => l.ok);
}

/** Makes the company; answers its id and the ids the bench needs. */
export function buildBooks(tlwDev, env, { rows = 20000, waiting = 300 } = {}) {
  const [company] = runCommands(tlwDev, env, [
    { cmd: 'companies.create', args: { name: 'Bench Books', industry: 'general' } },
  ]);
  const id = company.id;
  const [checking, card, accounts] = runCommands(tlwDev, env, [
    { cmd: 'bank.create', args: { company: id, name: 'Checking', kind: 'checking', last4: '4321' } },
    { cmd: 'bank.create', args: { company: id, name: 'Visa', kind: 'credit_card', last4: '8765' } },
    { cmd: 'accounts.list', args: { company: id } },
  ]);
  const expenses = accounts.filter((a) => a.type === 'expense' && !a.archived && a.subtype !== 'uncat');
  const filedPayees = 300;
  const rules = [];
  for (let k = 0; k < filedPayees; k++)
    rules.push({
      cmd: 'rules.create',
      args: { company: id, match_text: filedPayee(k).toLowerCase(), direction: 'out', category_id: expenses[k % expenses.length].id },
    });
  // Half of the waiting payees have a rule, so their rows wait with a suggestion.
  for (let k = 0; k < waiting / 2; k++)
    rules.push({
      cmd: 'rules.create',
      args: { company: id, match_text: waitingPayee(k).toLowerCase(), direction: 'out', category_id: expenses[k % expenses.length].id },
    });
  runCommands(tlwDev, env, [...rules, { cmd: 'settings.set', args: { company: id, auto_confirm: true } }]);

  const today = new Date();
  const filed = rows - 2 * waiting;
  const byAccount = [[], []];
  for (let n = 0; n < filed; n++) {
    // About 27 rows a day back from last month, newest first.
    const d = new Date(today.getFullYear(), today.getMonth(), 0 - Math.floor(n / 27));
    byAccount[n % 4 === 0 ? 1 : 0].push({
      date: ymd(d),
      text: `${filedPayee(n % filedPayees)} #${n}`,
      amount: `-${(n % 500) + 1}.${pad(n % 100)}`,
    });
  }
  runCommands(tlwDev, env, [
    { cmd: 'import.commit', args: { company: id, account_id: checking.id, text: csv(byAccount[0]) } },
    { cmd: 'import.commit', args: { company: id, account_id: card.id, text: csv(byAccount[1]) } },
    { cmd: 'settings.set', args: { company: id, auto_confirm: false } },
    { cmd: 'import.commit', args: { company: id, account_id: checking.id, text: csv(waitingLines(waiting)) } },
  ]);
  const [counts] = runCommands(tlwDev, env, [{ cmd: 'txns.counts', args: { company: id } }]);
  return { company: id, checking: checking.id, card: card.id, counts };
}
