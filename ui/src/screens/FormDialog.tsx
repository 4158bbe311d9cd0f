import { useState, type ReactNode } from 'react';
import { errorText } from '../api';
import { Modal } from '../widgets/Modal';

/**
 * A dialog with Cancel and one primary action in its footer; Enter in a
 * one-line field runs the action as its button would. The action's button
 * waits while the action runs (showing `busyAction` when given), and a
 * failure's sentence stays under the body, so what was typed stays and can
 * be sent again.
 */
export function FormDialog({
  title,
  action,
  busyAction,
  ready,
  onClose,
  onSubmit,
  children,
}: {
  title: ReactNode;
  action: string;
  busyAction?: string;
  /** Whether what was typed can be sent. */
  ready: boolean;
  onClose: () => void;
  onSubmit: () => Promise<void>;
  children: ReactNode;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const disabled = busy || !ready;
  const submit = async () => {
    if (disabled) return;
    setBusy(true);
    setError('');
    try {
      await onSubmit();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal
      title={title}
      onClose={onClose}
      onEnter={submit}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={disabled} onClick={submit}>
            {busy && busyAction !== undefined ? busyAction : action}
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
