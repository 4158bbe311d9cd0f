// Small pieces shared by the screens of this folder.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { errorText, printPage } from '../api';
import { Icon } from '../widgets/Icon';
import { useToast } from '../widgets/Toast';

/** A path in the Downloads folder as "Downloads/…"; other paths unchanged. */
export function shortPath(path: string): string {
  return String(path ?? '').replace(/^(.*\/)?Downloads\//, 'Downloads/');
}

/** "1 payment", "2 payments". */
export function countOf(n: number, noun: string): string {
  return `${n} ${noun}${n === 1 ? '' : 's'}`;
}

type PillTone = 'good' | 'warn' | 'info' | 'muted' | 'bad';

export const INVOICE_STATUS: Record<string, { label: string; tone: PillTone }> = {
  open: { label: 'Open', tone: 'info' },
  partial: { label: 'Part paid', tone: 'info' },
  overdue: { label: 'Overdue', tone: 'bad' },
  paid: { label: 'Paid', tone: 'good' },
  void: { label: 'Void', tone: 'muted' },
};

export const QUOTE_STATUS: Record<string, { label: string; tone: PillTone }> = {
  open: { label: 'Open', tone: 'info' },
  expired: { label: 'Expired', tone: 'warn' },
  accepted: { label: 'Accepted', tone: 'good' },
  declined: { label: 'Declined', tone: 'muted' },
};

export function isUnpaid(status: string): boolean {
  return status === 'open' || status === 'partial' || status === 'overdue';
}

export function isWaiting(status: string): boolean {
  return status === 'open' || status === 'expired';
}

export function StatusPill({ map, status }: { map: Record<string, { label: string; tone: PillTone }>; status: string }) {
  const s = map[status] ?? { label: status, tone: 'muted' as PillTone };
  return <span className={'pill ' + s.tone}>{s.label}</span>;
}

/** Tab buttons with count badges (a tab without a count shows none). */
export function Tabs<K extends string>({
  label,
  tabs,
  value,
  onChange,
}: {
  label?: string;
  tabs: ReadonlyArray<{ key: K; label: string; count?: number }>;
  value: K;
  onChange: (k: K) => void;
}) {
  return (
    <div className="tabs" role="tablist" aria-label={label}>
      {tabs.map((t) => (
        <button key={t.key} type="button" role="tab" aria-selected={t.key === value} onClick={() => onChange(t.key)}>
          {t.label}
          {t.count !== undefined && <span className="count">{t.count}</span>}
        </button>
      ))}
    </div>
  );
}

/** A list table's head cell: its text, its classes, and whether only screen readers read it. */
export type Head = string | { label: string; className?: string; hidden?: boolean };

/** The unseen head of a table's column of buttons. */
export const ACTIONS_HEAD: Head = { label: 'Actions', hidden: true };

/** A list table in its scrolling wrapper: a head row (when heads are given) over the body rows. */
export function DataTable({
  className,
  wrap = 'table-wrap',
  heads,
  children,
}: {
  className?: string;
  wrap?: string;
  heads?: ReadonlyArray<Head>;
  children: ReactNode;
}) {
  return (
    <div className={wrap}>
      <table className={'data' + (className ? ' ' + className : '')}>
        {heads && (
          <thead>
            <tr>
              {heads.map((h) => {
                const head = typeof h === 'string' ? { label: h } : h;
                return (
                  <th key={head.label} className={head.className}>
                    {head.hidden ? <span className="sr-only">{head.label}</span> : head.label}
                  </th>
                );
              })}
            </tr>
          </thead>
        )}
        <tbody>{children}</tbody>
      </table>
    </div>
  );
}

/** A row that opens what it shows, by a press or by Enter once focused. */
export function OpenRow({ onOpen, children }: { onOpen: () => void; children: ReactNode }) {
  return (
    <tr
      className="clickable"
      tabIndex={0}
      onClick={onOpen}
      onKeyDown={(e) => {
        if (e.key === 'Enter') onOpen();
      }}
    >
      {children}
    </tr>
  );
}

/** A check-icon line or a banner: the small status pieces of cards. */
export function Banner({ tone, children }: { tone?: 'warn' | 'bad'; children: React.ReactNode }) {
  return (
    <div className={'banner' + (tone ? ' ' + tone : '')}>
      <Icon name="alert" />
      <div>{children}</div>
    </div>
  );
}

/** Opens the print dialog; a failure shows as a toast. */
export function PrintButton() {
  const toast = useToast();
  return (
    <button type="button" className="btn" onClick={() => printPage().catch((e) => toast(errorText(e)))}>
      <Icon name="printer" />
      Print or save PDF
    </button>
  );
}

/** A screen that could not load: only the failure's sentence. */
export function ErrorPage({ error }: { error: string }) {
  return (
    <div className="page">
      <p className="error" role="alert">
        {error}
      </p>
    </div>
  );
}

/**
 * The one dialog a screen has open, and `done`, for a dialog whose change went
 * through: it closes, every screen reloads, and the toast says what changed.
 */
export function useDialog<D>(bump: () => void) {
  const showToast = useToast();
  const [dialog, setDialog] = useState<D | null>(null);
  const done = (message: string) => {
    setDialog(null);
    bump();
    showToast(message);
  };
  return [dialog, setDialog, done] as const;
}

/**
 * Overlapping reloads of one screen: each call starts a new request and
 * answers whether that request is still the newest (and the screen still
 * shown), so that a slower, older answer is never applied over a newer one.
 */
export function useNewest(): () => () => boolean {
  const seq = useRef(0);
  useEffect(
    () => () => {
      seq.current++;
    },
    [],
  );
  return useCallback(() => {
    const mine = ++seq.current;
    return () => mine === seq.current;
  }, []);
}

/**
 * `on`, once it has stayed on for `ms`; off at once. A change that answers
 * quickly then never draws its buttons disabled and enabled again: in the
 * desktop window each change of a button's opacity repaints the whole list.
 */
export function useLasting(on: boolean, ms: number): boolean {
  const [lasted, setLasted] = useState(false);
  useEffect(() => {
    setLasted(false);
    if (!on) return;
    const t = setTimeout(() => setLasted(true), ms);
    return () => clearTimeout(t);
  }, [on, ms]);
  return on && lasted;
}
