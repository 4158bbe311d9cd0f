// Shortening a name for a small place so that names that differ still look
// different: the start, "…", and the end that tells it from the others (a
// restored copy differs from its original only at its end).

const TAIL_MAX = 24;

/** How many first characters name shares with the most alike of others. */
export function sharedStart(name: string, others: readonly string[]): number {
  let most = 0;
  for (const o of others) {
    if (o === name) continue;
    let n = 0;
    while (n < name.length && n < o.length && name[n] === o[n]) n++;
    most = Math.max(most, n);
  }
  return most;
}

/** Where a word of name begins, at or before i (0 when none does). */
function wordStartAtOrBefore(name: string, i: number): number {
  for (let k = Math.min(i, name.length); k > 0; k--) if (name[k - 1] === ' ') return k;
  return 0;
}

/** Where the kept end begins by default: its last words, up to 24 characters, or its last 10. */
function defaultTail(name: string): number {
  for (let k = Math.max(1, name.length - TAIL_MAX); k < name.length; k++) if (name[k - 1] === ' ') return k;
  return Math.max(1, name.length - 10);
}

/** name's first head characters, "…", and name from tailFrom on. */
export function cutMiddle(name: string, head: number, tailFrom: number): string {
  const gap = tailFrom < name.length && name[tailFrom - 1] === ' ' ? ' ' : '';
  return name.slice(0, head).trimEnd() + '…' + gap + name.slice(tailFrom);
}

/** Whether some other name could be cut to the same start and end. */
function mistakable(head: string, tail: string, others: readonly string[], name: string): boolean {
  return others.some((o) => o !== name && o.startsWith(head) && o.endsWith(tail));
}

/**
 * The longest label for name that fits: name itself, else its start, "…" and
 * its end. The end kept is its last words, or reaches back to where name
 * first differs from the most alike of others when the shorter end would
 * leave the label open to being one of them; failing that, its start alone.
 */
export function fitName(name: string, others: readonly string[], fits: (label: string) => boolean): string {
  if (fits(name)) return name;
  const tails = [defaultTail(name)];
  const back = wordStartAtOrBefore(name, sharedStart(name, others));
  if (back > 0 && back < tails[0]) tails.push(back);
  const lastChars = Math.max(1, name.length - 10);
  if (!tails.includes(lastChars)) tails.push(lastChars);
  // Last, only the start: for names that differ where a kept end can't reach.
  tails.push(name.length);
  let best: string | null = null;
  for (const tail of tails) {
    // The longest start that fits beside this end.
    let lo = 0;
    let hi = tail - 1;
    while (lo < hi) {
      const mid = Math.ceil((lo + hi) / 2);
      if (fits(cutMiddle(name, mid, tail))) lo = mid;
      else hi = mid - 1;
    }
    const label = cutMiddle(name, lo, tail);
    if (!fits(label)) continue;
    if (!mistakable(name.slice(0, lo).trimEnd(), name.slice(tail).trimStart(), others, name)) return label;
    best ??= label;
  }
  return best ?? cutMiddle(name, 0, lastChars);
}
