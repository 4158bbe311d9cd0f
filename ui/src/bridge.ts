// The page side of the desktop window's bridge. Inside the window the shell
// registers a script message handler named "tlw" whose postMessage answers a
// promise; the shell pushes events by calling window.__tlwEmit.

interface ReplyHandler {
  postMessage(message: unknown): Promise<unknown>;
}

type Listener = (payload: unknown) => void;

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
    __tlwEmit?: (event: string, payload: unknown) => void;
  }
}

function handler(): ReplyHandler | undefined {
  if (typeof window === 'undefined') return undefined;
  return window.webkit?.messageHandlers?.tlw;
}

/** True when the page runs inside the desktop window (the bridge object exists). */
export function hasBridge(): boolean {
  return handler() !== undefined;
}

/**
 * Invokes one interface command of the shell. Resolves with its answer;
 * rejects with the shell's or the command's error sentence as plain text.
 */
export async function invoke(cmd: string, payload: Record<string, unknown> = {}): Promise<unknown> {
  const h = handler();
  if (!h) throw 'The desktop bridge is not available';
  // The payload travels as JSON text, read by the application off the window's
  // thread. The shell answers one JSON text, {"ok": value} or {"error":
  // sentence}, so failures reach the screen as plain text.
  const reply = await h.postMessage({ cmd, payload: JSON.stringify(payload) });
  const parsed = JSON.parse(String(reply)) as { ok?: unknown; error?: unknown };
  if (parsed && typeof parsed === 'object' && 'error' in parsed) throw String(parsed.error);
  return parsed.ok;
}

const listeners = new Map<string, Set<Listener>>();

if (typeof window !== 'undefined') {
  window.__tlwEmit = (event: string, payload: unknown) => {
    for (const fn of [...(listeners.get(event) ?? [])]) fn(payload);
  };
}

/** Subscribes to a shell event; answers the function that unsubscribes. */
export function listen(event: string, fn: Listener): () => void {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(fn);
  return () => {
    set.delete(fn);
  };
}
