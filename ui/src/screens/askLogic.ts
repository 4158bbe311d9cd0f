// How the Ask screen lays out an answer's text and the data it shared.

export type AnswerBlock = { kind: 'p'; lines: string[] } | { kind: 'ul'; items: string[] };

/**
 * Paragraphs and bulleted lists of a reply: blocks split at blank lines, lines
 * beginning "-", "•" or "*" and white space are list items. Nothing else is
 * read as markup.
 */
export function answerBlocks(text: string): AnswerBlock[] {
  const out: AnswerBlock[] = [];
  for (const block of String(text ?? '').trim().split(/\n\s*\n/)) {
    let open: AnswerBlock | null = null;
    for (const raw of block.split('\n')) {
      const line = raw.trim();
      if (line === '') continue;
      const item = /^[-•*]\s+(.*)$/s.exec(line);
      if (item) {
        if (open?.kind !== 'ul') out.push((open = { kind: 'ul', items: [] }));
        open.items.push(item[1]);
      } else {
        if (open?.kind !== 'p') out.push((open = { kind: 'p', lines: [] }));
        open.lines.push(line);
      }
    }
  }
  return out;
}

/** A lookup's data as indented JSON text, or its plain text when it has none. */
export function jsonText(data: unknown): string {
  try {
    const s = JSON.stringify(data, null, 2);
    if (typeof s === 'string') return s;
  } catch {
    // falls through to the plain form
  }
  return String(data);
}

/** "What Orvo saw (1 lookup)", "(3 lookups)". */
export function sharedSummary(n: number): string {
  return 'What Orvo saw (' + n + ' ' + (n === 1 ? 'lookup' : 'lookups') + ')';
}

/** The question box while a recording runs: what it held, then what was heard. */
export function withHeard(held: string, heard: string): string {
  const start = held.trimEnd();
  const said = heard.trim();
  if (said === '') return held;
  return start === '' ? heard : start + ' ' + said;
}
