import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from 'react';

export interface ToastAction {
  label: string;
  run: () => void;
}

interface Toast {
  message: string;
  action?: ToastAction;
  key: number;
}

type ShowToast = (message: string, action?: ToastAction) => void;

const ToastContext = createContext<ShowToast>(() => {});

/** showToast of the enclosing ToastHost. */
export function useToast(): ShowToast {
  return useContext(ToastContext);
}

/** Provides showToast to the application and shows one toast at a time. */
export function ToastHost({ children }: { children: ReactNode }) {
  const [toast, setToast] = useState<Toast | null>(null);
  const showToast = useCallback<ShowToast>((message, action) => {
    setToast({ message, action, key: Date.now() + Math.random() });
  }, []);

  useEffect(() => {
    if (!toast) return;
    const t = setTimeout(() => setToast(null), toast.action ? 6000 : 3500);
    return () => clearTimeout(t);
  }, [toast]);

  return (
    <ToastContext.Provider value={showToast}>
      {children}
      {/* The place stays while toasts come and go: in the desktop window,
          removing a fixed element repaints the whole window. */}
      <div className="toast-place">
        {toast && (
          <div className="toast" role="status" key={toast.key}>
            <span>{toast.message}</span>
            {toast.action && (
              <button
                type="button"
                className="toast-action"
                onClick={() => {
                  setToast(null);
                  toast.action?.run();
                }}
              >
                {toast.action.label}
              </button>
            )}
          </div>
        )}
      </div>
    </ToastContext.Provider>
  );
}
