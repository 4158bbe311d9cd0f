// A row of the Transactions table: its cells, its action buttons and the
// actions every row shares.
import { createContext, memo, useContext } from 'react';
import { money, shortDate } from '../format';
import { CategoryPicker, type Account } from '../widgets/CategoryPicker';
import { Icon } from '../widgets/Icon';
import { CHOOSE_FIRST, closedReason, EXCLUDED, lookedRightMessage, SAVING, type Message, type Txn } from './txnRules';

export interface RowActions {
  toggle: (id: number) => void;
  pick: (row: Txn, categoryId: number) => void;
  change: (row: Txn, control: string, cmd: string, args: Record<string, unknown>, message?: Message) => void;
}

// Whether a change has run long enough for the rows' buttons to be drawn disabled.
export const Busy = createContext(false);

// A row is its <tr> (place, selection tint) around its cells: a row that only
// moves in the list (a row above it was filed) is given a new place without
// drawing its cells again.
export const TxnRow = memo(function TxnRow({
  row,
  index,
  measure,
  categories,
  selected,
  actions,
}: {
  row: Txn;
  index: number;
  measure?: (el: Element | null) => void;
  categories: Account[];
  selected: boolean;
  actions: RowActions;
}) {
  const cls = [selected ? 'selected' : '', row.status === 'excluded' ? 'excluded' : '', row.closed ? 'closed' : '']
    .filter(Boolean)
    .join(' ');
  return (
    <tr className={cls || undefined} ref={measure} data-index={index} aria-rowindex={index + 2}>
      <TxnCells row={row} categories={categories} selected={selected} actions={actions} />
    </tr>
  );
});

const TxnCells = memo(function TxnCells({
  row,
  categories,
  selected,
  actions,
}: {
  row: Txn;
  categories: Account[];
  selected: boolean;
  actions: RowActions;
}) {
  const transfer = row.transfer_pair_id !== null && row.transfer_pair_id !== undefined;
  const closed = closedReason(row);
  const title = row.payee || row.description;
  return (
    <>
      <td className="sel">
        <input
          type="checkbox"
          aria-label={'Select ' + row.description}
          checked={selected}
          onChange={() => actions.toggle(row.id)}
        />
      </td>
      <td className="date sub nowrap">{shortDate(row.date)}</td>
      <td className="desc">
        <div className="ellipsis strong" title={row.description}>
          <bdi>{title}</bdi>
        </div>
        <div className="ellipsis sub" title={row.description}>
          <span className="mobile-only">{shortDate(row.date)} · </span>
          <bdi>{row.account}</bdi>
          {row.last4 ? ' ••' + row.last4 : ''} · {row.description}
        </div>
      </td>
      <td className="cat">
        {transfer ? (
          <span className="pill info" title="Moving money between your own accounts isn't income or an expense">
            <Icon name="swap" size={11} />
            <span className="pill-text">{'Transfer · ' + (row.category ?? '')}</span>
          </span>
        ) : (
          <CategoryPicker
            accounts={categories}
            value={row.category_id}
            label={row.uncategorized || row.category_id === null ? null : row.category}
            exclude={row.account_id}
            amount={row.amount}
            disabled={closed ?? undefined}
            onPick={(id) => actions.pick(row, id)}
          />
        )}
        {row.status === 'review' && row.reason && <div className="sub">{row.reason}</div>}
      </td>
      <td className={'amt num strong' + (row.amount > 0 ? ' in' : '')}>{money(row.amount, { sign: true })}</td>
      <TxnActions row={row} transfer={transfer} closed={closed} actions={actions} />
    </>
  );
});

// The one part of a row that follows the busy state, so a change that lasts
// draws these buttons again and nothing else of the rows. A button that can't
// act now stays a stop of the keyboard and says why, so every row has the
// same stops and a key pressed on one row does the same on the next.
function TxnActions({
  row,
  transfer,
  closed,
  actions,
}: {
  row: Txn;
  transfer: boolean;
  closed: string | null;
  actions: RowActions;
}) {
  const off = useContext(Busy) ? SAVING : closed;
  const noCategory = row.uncategorized || row.category_id === null ? CHOOSE_FIRST : null;
  const ids = [row.id];
  const run = (why: string | null, control: string, cmd: string, args: Record<string, unknown>, message?: Message) =>
    why === null ? actions.change(row, control, cmd, args, message) : undefined;
  return (
    <td className="act">
      <div className="actions nowrap">
        {closed !== null && (
          <span className="sub closed-note" title={closed}>
            <Icon name="lock" size={14} /> Closed
          </span>
        )}
        {row.status === 'review' && (
          <button
            type="button"
            className="btn btn-outline-brand"
            aria-disabled={(off ?? noCategory) !== null || undefined}
            title={off ?? noCategory ?? undefined}
            data-ctl="confirm"
            onClick={() => run(off ?? noCategory, '[data-ctl=confirm]', 'txns.confirm', { ids }, lookedRightMessage)}
          >
            Looks right
          </button>
        )}
        {row.status === 'confirmed' && transfer && (
          <button
            type="button"
            className="btn btn-ghost"
            title={off ?? 'Not a transfer? Undo it'}
            aria-disabled={off !== null || undefined}
            data-ctl="unpair"
            onClick={() =>
              run(off, '[data-ctl=unpair]', 'txns.unpair', { id: row.id }, 'No longer a transfer. Pick a category for each side.')
            }
          >
            Undo transfer
          </button>
        )}
        {row.status === 'confirmed' && !transfer && closed === null && (
          <span className="sub">
            <Icon name="check" size={14} /> Done
          </span>
        )}
        {row.status === 'excluded' ? (
          <button
            type="button"
            className="btn btn-ghost"
            aria-disabled={off !== null || undefined}
            title={off ?? undefined}
            data-ctl="restore"
            onClick={() => run(off, '[data-ctl=restore]', 'txns.restore', { ids }, 'Restored.')}
          >
            Restore
          </button>
        ) : (
          <button
            type="button"
            className="icon-btn"
            title={off ?? 'Exclude (duplicate or personal)'}
            aria-label={'Exclude ' + row.description}
            aria-disabled={off !== null || undefined}
            data-ctl="exclude"
            onClick={() => run(off, '[data-ctl=exclude]', 'txns.exclude', { ids }, EXCLUDED)}
          >
            <Icon name="x" />
          </button>
        )}
      </div>
    </td>
  );
}
