import { useState, type ReactNode } from 'react';
import { errorText } from '../api';
import { Modal } from '../widgets/Modal';

/**
 * A dialog with Cancel and one primary action in its footer and the failure's
 * sentence under its body; Enter in a one-line field runs the action as its button would.
 */
export function FormDialog({
  title,
  action,
  disabled,
  error,
  onClose,
  onSubmit,
  children,
}: {
  title: string;
  action: string;
  disabled: boolean;
  error: string;
  onClose: () => void;
  onSubmit: () => void;
  children: ReactNode;
}) {
  return (
    <Modal
      title={title}
      onClose={onClose}
      onEnter={() => {
        if (!disabled) onSubmit();
      }}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={disabled} onClick={onSubmit}>
            {action}
          </button>
        </>
      }
    >
      {children}
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
    </Modal>
  );
}

/**
 * A dialog's command: busy while it runs, its failure kept for the error line
 * so that what was typed stays and can be sent again.
 */
export function useSubmit() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = async (f: () => Promise<void>) => {
    setBusy(true);
    setError('');
    try {
      await f();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, run };
}
