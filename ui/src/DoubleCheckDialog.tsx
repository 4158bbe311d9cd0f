import { useEffect, useRef, useState, type ReactNode } from 'react';
import { confirmMessages, setConfirmHandler, type ConfirmAnswer, type Verdict } from './api';
import { Icon } from './widgets/Icon';
import { Modal } from './widgets/Modal';

interface Pending {
  answer: ConfirmAnswer;
  canUse: boolean;
}

/** Wraps the application and puts every confirmation answer to the user. */
export function DoubleCheckDialog({ children }: { children?: ReactNode }) {
  const [pending, setPending] = useState<Pending | null>(null);
  const deliver = useRef<((v: Verdict) => void) | null>(null);

  useEffect(() => {
    setConfirmHandler(
      (answer, canUse) =>
        new Promise<Verdict>((resolve) => {
          // One request at a time: a replaced request counts as declined.
          deliver.current?.('fix');
          deliver.current = resolve;
          setPending({ answer, canUse });
        }),
    );
    return () => {
      setConfirmHandler(undefined);
      deliver.current?.('fix');
      deliver.current = null;
    };
  }, []);

  const answer = (v: Verdict) => {
    const d = deliver.current;
    deliver.current = null;
    setPending(null);
    d?.(v);
  };

  let dialog: ReactNode = null;
  if (pending) {
    const { answer: a, canUse } = pending;
    const warned = Array.isArray(a.warnings) && a.warnings.length > 0;
    const questions = Array.isArray(a.questions) ? a.questions : [];
    const withSuggestion = questions.find((q) => typeof q.suggestion === 'string' && q.suggestion !== '');
    const suggestion = canUse && withSuggestion ? String(withSuggestion.suggestion) : null;
    dialog = (
      <Modal
        title="Orvo double-checked this"
        onClose={() => answer('fix')}
        footer={
          <>
            <button type="button" className="btn" onClick={() => answer('fix')}>
              {warned ? 'Not yet' : 'Fix it'}
            </button>
            {suggestion !== null && (
              <button type="button" className="btn" onClick={() => answer({ use: suggestion })}>
                {'Use $' + suggestion}
              </button>
            )}
            <button
              type="button"
              className="btn btn-primary"
              autoFocus={suggestion === null}
              onClick={() => answer('save')}
            >
              {warned ? 'Close anyway' : 'It’s right, save it'}
            </button>
          </>
        }
      >
        <ul className="check-list">
          {confirmMessages(a).map((m, i) => (
            <li key={i}>
              <span className="ico warn">
                <Icon name="alert" size={16} />
              </span>
              <span>{m}</span>
            </li>
          ))}
        </ul>
        <p className="note">
          {warned
            ? 'You can still close the month; these will stay on your Home screen until the numbers agree.'
            : 'Nothing has been saved yet.'}
        </p>
      </Modal>
    );
  }

  return (
    <>
      {children}
      {dialog}
    </>
  );
}
