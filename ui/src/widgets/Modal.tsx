import { useEffect, useId, useRef, type ReactNode } from 'react';
import { Icon } from './Icon';

// The open dialogs, oldest first. Escape and a backdrop press belong to the
// newest only: a question over a form must not also close the form beneath.
const open: { current: () => void }[] = [];

function onKey(e: KeyboardEvent) {
  if (e.key !== 'Escape' || open.length === 0) return;
  e.preventDefault();
  open[open.length - 1].current();
}

/**
 * A dialog over a dimmed backdrop. It never closes itself: Escape, the close
 * button and a press that starts on the backdrop call onClose. With
 * `dismissable` false, Escape and the backdrop do nothing (the dialog holds
 * work that only its own buttons may throw away).
 */
export function Modal({
  title,
  onClose,
  children,
  footer,
  wide,
  dismissable = true,
}: {
  title: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
  dismissable?: boolean;
}) {
  const titleId = useId();
  const dismiss = useRef(() => {});
  dismiss.current = dismissable ? onClose : () => {};
  const entry = useRef({ current: () => dismiss.current() }).current;

  useEffect(() => {
    open.push(entry);
    if (open.length === 1) document.addEventListener('keydown', onKey);
    return () => {
      open.splice(open.indexOf(entry), 1);
      if (open.length === 0) document.removeEventListener('keydown', onKey);
    };
  }, []);

  return (
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && open[open.length - 1] === entry) dismiss.current();
      }}
    >
      <div className={'modal' + (wide ? ' wide' : '')} role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="dlg-head">
          <h2 id={titleId}>{title}</h2>
          <button type="button" className="icon-btn" aria-label="Close" onClick={onClose}>
            <Icon name="x" />
          </button>
        </div>
        <div className="dlg-body">{children}</div>
        {footer !== undefined && footer !== null && <div className="dlg-foot">{footer}</div>}
      </div>
    </div>
  );
}
