// Browser-style Back (Alt+Left, a mouse's back button) must not leave the page
// for whatever the window showed before it: the page keeps one entry of its
// own above where it was loaded, and a Back that reaches below it puts it back.

const MARK = 'tlw-hold';

function held(state: unknown): boolean {
  return state !== null && typeof state === 'object' && (state as Record<string, unknown>)[MARK] === true;
}

/** Holds the page against Back; `url` gives the address to keep showing. Answers the undo. */
export function holdHistory(url: () => string, win: Window = window): () => void {
  const hold = () => win.history.pushState({ ...(win.history.state ?? {}), [MARK]: true }, '', url());
  if (!held(win.history.state)) hold();
  const onPop = (e: PopStateEvent) => {
    if (!held(e.state)) hold();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.altKey && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) e.preventDefault();
  };
  const onMouse = (e: MouseEvent) => {
    if (e.button === 3 || e.button === 4) e.preventDefault();
  };
  win.addEventListener('popstate', onPop);
  win.addEventListener('keydown', onKey);
  win.addEventListener('mouseup', onMouse);
  win.addEventListener('mousedown', onMouse);
  return () => {
    win.removeEventListener('popstate', onPop);
    win.removeEventListener('keydown', onKey);
    win.removeEventListener('mouseup', onMouse);
    win.removeEventListener('mousedown', onMouse);
  };
}
