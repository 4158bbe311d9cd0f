// The call layer: every screen reaches the books through callApi, which also
// answers the command layer's confirmation requests.
import { hasBridge, invoke, listen } from './bridge';

export type Args = Record<string, unknown>;

export interface Question {
  kind?: string;
  message: string;
  suggestion?: string | null;
}

export interface Warning {
  account_id?: number;
  message: string;
}

export interface ConfirmAnswer {
  needs_confirm: true;
  questions?: Question[];
  warnings?: Warning[];
}

/** The user's answer to a confirmation: save, fix, or use a suggested amount. */
export type Verdict = 'save' | 'fix' | { use: string };

export type ConfirmHandler = (answer: ConfirmAnswer, canUse: boolean) => Promise<Verdict>;

export const NOT_SAVED = 'Not saved. Change the number and save again.';

export function linuxAgent(ua: string | undefined): boolean {
  return ua !== undefined && ua.includes('Linux') && !ua.includes('Android');
}

export const inShell: boolean = hasBridge();
export const isLinux: boolean = linuxAgent(typeof navigator === 'undefined' ? undefined : navigator.userAgent);
export const machineWord: string = isLinux ? 'computer' : 'Mac';
/** Where the system keeps the program's secrets, as a sentence names it. */
export const keyStore: string = isLinux ? 'your system keyring' : `this ${machineWord}'s Keychain`;
/** The user's home folder in example paths. */
export const exampleHome: string = isLinux ? '/home/you' : '/Users/you';
// Inside the window voice is offered on every system: the companion ships beside the app.
export const voiceAvailable: boolean = inShell;
// Linux's on-machine recogniser can hear one question as another, so what it
// heard waits in the box for the user to send rather than being asked at once.
export const voiceAsksAtOnce: boolean = !isLinux;

/** Said when the development server refuses a request that lacks its token. */
export const NO_TOKEN =
    'This page doesn\'t have the development server\'s token. Open the page tlw-dev printed when it started (file://…/tlw-dev-<port>.html).';

// Where an earlier page kept the token for the tab.
const OLD_TOKEN_KEY = 'tlw:dev-token';

/**
 * Outside the window every command goes to `tlw-dev serve`, which runs one only
 * for its token. The page it prints forwards to an address that carries the
 * token in its fragment: taken from there once and taken out of the address bar. It is kept in this
 * page's memory only: whatever page the origin serves next (another account's
 * server on a port this one left) finds nothing, so a reload needs the printed
 * address again.
 */
function takeToken(): string|null {
  if (inShell || typeof window === 'undefined') return null;
  try {
    window.sessionStorage.removeItem(OLD_TOKEN_KEY);
  } catch {
    // Storage unavailable: nothing was kept there either.
  }
  const m = /^#token=([^&#]+)$/.exec(window.location.hash);
  if (!m) return null;
  window.history.replaceState(window.history.state, '', window.location.pathname + window.location.search);
  return decodeURIComponent(m[1]);
}

const devToken: string|null = takeToken();

let confirmHandler: ConfirmHandler | undefined;

/** Installs the function that puts confirmation answers to the user, or removes it. */
export function setConfirmHandler(h?: ConfirmHandler): void {
  confirmHandler = h;
}

/** The raw call: the command's answer, or a failure carrying its sentence. */
export async function sendApi(cmd: string, args: Args = {}): Promise<unknown> {
  if (inShell) return invoke('api', { cmd, args });
  const headers: Record<string, string> = {'Content-Type': 'application/json'};
  if (devToken) headers.Authorization = 'Bearer ' + devToken;
  const res = await fetch('/api/' + cmd, {method: 'POST', headers, body: JSON.stringify(args)});
  if (res.status === 401) throw NO_TOKEN;
  const reply = (await res.json()) as { ok?: unknown; error?: unknown };
  if (reply !== null && typeof reply === 'object' && 'error' in reply) throw reply.error;
  return reply?.ok;
}

export function isConfirmAnswer(answer: unknown): answer is ConfirmAnswer {
  return (
    answer !== null &&
    typeof answer === 'object' &&
    !Array.isArray(answer) &&
    (answer as { needs_confirm?: unknown }).needs_confirm === true
  );
}

/** The messages of every question, then of every warning. */
export function confirmMessages(answer: ConfirmAnswer): string[] {
  const qs = Array.isArray(answer.questions) ? answer.questions : [];
  const ws = Array.isArray(answer.warnings) ? answer.warnings : [];
  return [...qs.map((q) => String(q.message)), ...ws.map((w) => String(w.message))];
}

function askBrowser(answer: ConfirmAnswer): Verdict {
  const text = confirmMessages(answer).join('\n\n') + '\n\nSave anyway?';
  return window.confirm(text) ? 'save' : 'fix';
}

/** Sends a command and carries out the confirmation protocol for it. */
export async function callApi<T = any>(cmd: string, args: Args = {}): Promise<T> {
  const answer = await sendApi(cmd, args);
  if (!isConfirmAnswer(answer)) return answer as T;
  const canUse = typeof args.amount === 'string';
  const verdict = confirmHandler ? await confirmHandler(answer, canUse) : askBrowser(answer);
  if (verdict === 'save') return callApi<T>(cmd, { ...args, confirmed: true });
  if (typeof verdict === 'object' && canUse) {
    // A negative or parenthesised amount keeps its sign; the command checks the
    // new amount afresh, so `confirmed` is not added.
    const negative = /^\s*[-(]/.test(args.amount as string);
    return callApi<T>(cmd, { ...args, amount: (negative ? '-' : '') + verdict.use });
  }
  throw NOT_SAVED;
}

/** The one sentence shown for a failure. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e !== null && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  return 'Something went wrong';
}

/**
 * Lets the next call ask the desktop to unlock the keyring again, once the
 * user turned its prompt down; nothing outside the window. Never fails.
 */
export async function askKeyringAgain(): Promise<void> {
  if (!inShell) return;
  await invoke('keyring_ask_again').catch(() => {});
}

/** Asks the shell to recompute the status item; never waits and never fails. */
export function refreshStatus(): void {
  if (!inShell) return;
  invoke('refresh_status').catch(() => {});
}

/**
 * Starts dictation; answers the function that stops it. Text arrives through
 * onText (with whether it is final), a companion failure through onError.
 */
export async function startVoice(
  onText: (text: string, final: boolean) => void,
  onError: (message: string) => void,
): Promise<() => void> {
  if (!inShell) throw 'Voice works in the Mac app. In the browser, type your question.';
  const unlisten = listen('voice', (payload) => {
    const p = (payload ?? {}) as { text?: unknown; final?: unknown; error?: unknown };
    if (typeof p.error === 'string' && p.error !== '') onError(p.error);
    else onText(typeof p.text === 'string' ? p.text : '', p.final === true);
  });
  try {
    await invoke('listen_start');
  } catch (e) {
    unlisten();
    throw e;
  }
  return () => {
    invoke('listen_stop').catch(() => {});
    // The companion prints its final line after its input is closed.
    setTimeout(unlisten, 1500);
  };
}

/** Prints the page: through the shell inside the window, else the browser's dialog. */
export async function printPage(): Promise<void> {
  if (inShell) {
    await invoke('print_page');
    return;
  }
  window.print();
}

/**
 * Asks the desktop's folder chooser for a folder (inside the window only);
 * answers its path, or null when the person cancelled or there is no chooser.
 */
export async function pickFolder(): Promise<string | null> {
  if (!inShell) return null;
  const r = (await invoke('pick_folder')) as { path?: unknown } | null;
  return r && typeof r.path === 'string' ? r.path : null;
}
