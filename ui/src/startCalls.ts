// The page's first calls, sent as the script starts: the company list, then
// Home's calls for the company the page showed last. Their answers are on the
// way while the frame is drawn, rather than only once Home is on screen. The
// list goes first: the books answer one call at a time and the frame needs
// it before anything else. Each answer
// serves the first screen that asks for that command and company; those no
// screen took when the first screen has asked are dropped, and every later
// call asks afresh.
import { callApi } from './api';
import { startPage } from './nav';
import { readStored } from './storage';

const FIRST = ['dashboard', 'close.status', 'check.run', 'txns.counts'] as const;

let waiting: Map<string, Promise<unknown>> | null = null;

type Args = { company?: string };

const keyOf = (cmd: string, args: Args) => cmd + '\n' + (args.company ?? '');

function send(cmd: string, args: Args): void {
  const answer = callApi(cmd, args);
  // A failed one is told by the screen that takes it, or not at all.
  answer.catch(() => {});
  waiting!.set(keyOf(cmd, args), answer);
}

/** Sends the company list, and Home's calls for the stored company when the page opens on Home. */
export function sendStartCalls(): void {
  waiting = new Map();
  send('companies.list', {});
  const company = readStored('company');
  if (!company || startPage() !== 'home') return;
  for (const cmd of FIRST) send(cmd, { company });
}

/** callApi, answered by the start call sent for this command and company if one waits. */
export function firstCall<T>(cmd: string, args: Args = {}): Promise<T> {
  const key = keyOf(cmd, args);
  const answer = waiting?.get(key);
  if (!answer) return callApi<T>(cmd, args);
  waiting!.delete(key);
  return answer as Promise<T>;
}

/** Drops the start answers no screen took. */
export function dropStartCalls(): void {
  waiting = null;
}
