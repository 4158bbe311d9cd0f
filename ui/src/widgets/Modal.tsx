import { useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { Icon } from './Icon';
import { enterSubmits } from './keys';

// The open dialogs, oldest first. Escape and a backdrop press belong to the
// newest only: a question over a form must not also close the form beneath.
const open: { current: () => void }[] = [];

function onKey(e: globalThis.KeyboardEvent) {
  if (e.key !== 'Escape' || open.length === 0) return;
  e.preventDefault();
  open[open.length - 1].current();
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
const FIELDS = 'input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled])';

/**
 * A dialog over a dimmed backdrop. It never closes itself: Escape, the close
 * button and a press that starts on the backdrop call onClose. With
 * `dismissable` false, Escape and the backdrop do nothing (the dialog holds
 * work that only its own buttons may throw away). `onEnter` is the main
 * action, run by Enter in a one-line field.
 *
 * Opening it moves focus into it, Tab stays inside it, and closing it gives
 * focus back to what had it before. The body scrolls; the head and the
 * footer with the actions stay in view.
 */
export function Modal({
  title,
  onClose,
  children,
  footer,
  wide,
  dismissable = true,
  onEnter,
}: {
  title: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
  dismissable?: boolean;
  onEnter?: () => void;
}) {
  const titleId = useId();
  const box = useRef<HTMLDivElement>(null);
  const dismiss = useRef(() => {});
  dismiss.current = dismissable ? onClose : () => {};
  const entry = useRef({ current: () => dismiss.current() }).current;
  // Read while the opener still has focus, before a field of the dialog takes it.
  const [opener] = useState(() => (typeof document === 'undefined' ? null : document.activeElement));

  useEffect(() => {
    open.push(entry);
    if (open.length === 1) document.addEventListener('keydown', onKey);
    const el = box.current;
    if (el && !el.contains(document.activeElement)) {
      const field = el.querySelector<HTMLElement>('.dlg-body ' + FIELDS.split(', ').join(', .dlg-body '));
      (field ?? el).focus();
    }
    return () => {
      open.splice(open.indexOf(entry), 1);
      if (open.length === 0) document.removeEventListener('keydown', onKey);
      // Only when focus was still in the dialog (or lost with it): never pull it from where it went since.
      const now = document.activeElement;
      const lost = now === null || now === document.body || (el !== null && el.contains(now));
      if (lost && opener instanceof HTMLElement && opener.isConnected) opener.focus();
    };
  }, []);

  const keys = (e: KeyboardEvent<HTMLDivElement>) => {
    if (open[open.length - 1] !== entry) return;
    if (e.key === 'Tab' && box.current) {
      const all = [...box.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
      if (all.length === 0) {
        e.preventDefault();
        return;
      }
      const first = all[0];
      const last = all[all.length - 1];
      const at = document.activeElement;
      if (e.shiftKey && (at === first || at === box.current)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && at === last) {
        e.preventDefault();
        first.focus();
      }
    } else if (onEnter) {
      enterSubmits(onEnter)(e);
    }
  };

  return (
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && open[open.length - 1] === entry) dismiss.current();
      }}
    >
      <div
        ref={box}
        className={'modal' + (wide ? ' wide' : '')}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onKeyDown={keys}
      >
        <div className="dlg-head">
          <h2 id={titleId}>{title}</h2>
          <button type="button" className="icon-btn" aria-label="Close" onClick={onClose}>
            <Icon name="x" />
          </button>
        </div>
        <div className="dlg-body">
          <div className="dlg-parts">{children}</div>
        </div>
        {footer !== undefined && footer !== null && <div className="dlg-foot">{footer}</div>}
      </div>
    </div>
  );
}
