import type { KeyboardEvent } from 'react';

// Input types that hold one line of text (a checkbox or a file field does not).
const ONE_LINE = new Set(['text', 'search', 'email', 'tel', 'url', 'password', 'number', 'date', 'month', 'time']);

/**
 * A key handler that runs `submit` for Enter in a one-line field, as a desktop
 * form's default button does. A widget that already used the Enter (a list's
 * search picking its entry, a field's suggestions) keeps it.
 */
export function enterSubmits(submit: () => void) {
  return (e: KeyboardEvent) => {
    if (e.key !== 'Enter' || e.defaultPrevented || e.shiftKey || e.ctrlKey || e.altKey || e.metaKey) return;
    if (e.nativeEvent.isComposing) return;
    const t = e.target as HTMLElement;
    if (!(t instanceof HTMLInputElement) || !ONE_LINE.has(t.type)) return;
    // Enter picks a suggestion from a field's list of earlier entries.
    if (t.hasAttribute('list')) return;
    e.preventDefault();
    submit();
  };
}
