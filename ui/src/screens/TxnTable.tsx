// The Transactions table: its head and the window of rows a long list draws
// between two spacer rows.
import { useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import type { Account } from '../widgets/CategoryPicker';
import type { Txn } from './txnRules';
import { Busy, TxnRow, type RowActions } from './TxnRow';

// Up to this many rows every row is drawn; a longer list draws the rows in
// and near view (and the one holding focus) between two spacer rows.
const DRAW_ALL_UP_TO = 150;
const DRAW_FIRST = 30;
// A row's height before it is measured: rows in review carry their
// suggestion's reason under the category.
const rowEstimate = (r: Txn | undefined) => (r && r.status === 'review' && r.reason ? 76 : 58);

/** The nearest ancestor that scrolls vertically, or null when the page itself scrolls. */
export function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const oy = getComputedStyle(p).overflowY;
    if (oy === 'auto' || oy === 'scroll') return p;
  }
  return null;
}

export function TxnTable({
  scroller,
  above,
  rows,
  categories,
  selected,
  allSelected,
  busy,
  actions,
  onSelectAll,
}: {
  scroller: HTMLElement | null | undefined;
  /** What the screen draws above the table: the rows move when it changes. */
  above: string;
  rows: Txn[];
  categories: Account[];
  selected: Set<number>;
  allSelected: boolean;
  busy: boolean;
  actions: RowActions;
  onSelectAll: (all: boolean) => void;
}) {
  const body = useRef<HTMLTableSectionElement>(null);
  const [margin, setMargin] = useState(0);
  const focused = useRef(-1);
  const long = rows.length > DRAW_ALL_UP_TO;
  const windowed = long && scroller !== null && scroller !== undefined;

  // Read once per scrolling area: reading a size lays the page out.
  const initialRect = useMemo(
    () => (scroller ? { width: scroller.clientWidth, height: scroller.clientHeight } : undefined),
    [scroller],
  );
  const v = useVirtualizer({
    count: windowed ? rows.length : 0,
    getScrollElement: () => scroller ?? null,
    // The area's size and place before its observers report them, so the
    // first drawing is already the rows in view.
    initialRect,
    initialOffset: () => scroller?.scrollTop ?? 0,
    estimateSize: (i) => rowEstimate(rows[i]),
    // A few rows past each edge of the view: every drawn row is laid out and
    // painted again when a change reorders the list.
    overscan: 5,
    scrollMargin: margin,
    getItemKey: (i) => rows[i]?.id ?? i,
    // The row holding focus stays drawn, so Tab and the picker keep working
    // after the user scrolls it away.
    rangeExtractor: (range) => {
      const list: number[] = [];
      const last = Math.min(range.count - 1, range.endIndex + range.overscan);
      for (let i = Math.max(0, range.startIndex - range.overscan); i <= last; i++) list.push(i);
      const f = focused.current;
      if (f >= 0 && f < range.count && !list.includes(f)) {
        list.push(f);
        list.sort((a, b) => a - b);
      }
      return list;
    },
  });

  // Where the rows start inside the scrolling area: read (which makes the
  // browser lay the page out at once) only when what stands above the table
  // or the area's width changed, not when a change redraws some rows.
  const width = v.scrollRect?.width;
  useLayoutEffect(() => {
    if (!scroller || !body.current) return;
    const m = Math.round(body.current.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop);
    setMargin(m);
  }, [scroller, above, width, windowed]);

  // Rows waiting in review show "Looks right" beside the cross: the action
  // column fits it when they are most of the list (elsewhere the cross of
  // such a row goes under it).
  const wideActions = useMemo(() => 2 * rows.filter((r) => r.status === 'review').length > rows.length, [rows]);

  const drawRow = (r: Txn, index: number, measure?: (el: Element | null) => void) => (
    <TxnRow
      key={r.id}
      row={r}
      index={index}
      measure={measure}
      categories={categories}
      selected={selected.has(r.id)}
      actions={actions}
    />
  );

  let drawn: React.ReactNode;
  if (windowed) {
    const items = v.getVirtualItems();
    const before = items.length ? items[0].start - margin : 0;
    const after = items.length ? v.getTotalSize() - (items[items.length - 1].end - margin) : 0;
    const spacer = (h: number, key: string) =>
      h > 0 ? (
        // A cell per column, so narrow windows hide its date cell with the others.
        <tr key={key} className="spacer" aria-hidden="true" style={{ height: h }}>
          <td className="sel" />
          <td className="date" />
          <td className="desc" />
          <td className="cat" />
          <td className="amt" />
          <td className="act" />
        </tr>
      ) : null;
    drawn = [
      spacer(before, 'before'),
      ...items.map((it) => drawRow(rows[it.index], it.index, v.measureElement)),
      spacer(after, 'after'),
    ];
  } else if (long && scroller === undefined) {
    // The first drawing of a long list: the head of it, until its scrolling
    // area is known.
    drawn = rows.slice(0, DRAW_FIRST).map((r, i) => drawRow(r, i));
  } else {
    drawn = rows.map((r, i) => drawRow(r, i));
  }

  return (
    <div className="table-wrap">
      <table className={'data txns' + (wideActions ? ' acts-review' : '')} aria-rowcount={rows.length + 1}>
        <thead>
          <tr aria-rowindex={1}>
            <th className="sel">
              <input
                type="checkbox"
                aria-label="Select all"
                checked={allSelected}
                onChange={(e) => onSelectAll(e.target.checked)}
              />
            </th>
            <th className="date">Date</th>
            <th className="desc">Description</th>
            <th className="cat">Category</th>
            <th className="amt num">Amount</th>
            <th className="act">
              <span className="sr-only">Action</span>
            </th>
          </tr>
        </thead>
        <tbody
          ref={body}
          onFocus={(e) => {
            const tr = (e.target as HTMLElement).closest('tr[data-index]');
            focused.current = tr ? Number(tr.getAttribute('data-index')) : -1;
          }}
        >
          <Busy.Provider value={busy}>{drawn}</Busy.Provider>
        </tbody>
      </table>
    </div>
  );
}
