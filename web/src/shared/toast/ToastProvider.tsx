// Short notices in the top-right corner, below the header row of the panels: a notice about a
// panel's work must not hide the panel's own buttons (refresh, close) while it shows.

import { AlertCircle, CheckCircle, Info, X, XCircle } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';

import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { describeError } from '../describeError';
import { mergeClassNames } from '../format';

export type ToastType = 'success' | 'error' | 'warning' | 'info';

export interface Toast {
  id: string;
  type: ToastType;
  title: string;
  description?: string;
  /** The back end's own text of a failure, folded under Details. */
  details?: string;
  /** Milliseconds; absent means 4000, 0 means until closed. */
  duration?: number;
}

export interface ToastState {
  toasts: Toast[];
  addToast: (toast: Omit<Toast, 'id'>) => string;
  removeToast: (id: string) => void;
  success: (title: string, description?: string) => string;
  error: (title: string, description?: string, details?: string) => string;
  /** A failed command under `title`: its cause in the language, the back end's text as the details. */
  failure: (title: string, error: unknown) => string;
  warning: (title: string, description?: string) => string;
  info: (title: string, description?: string) => string;
}

export const DEFAULT_TOAST_MS = 4000;

let counter = 0;
const nextToastId = () => `toast-${++counter}`;

const ToastContext = createContext<ToastState | null>(null);

// A toast lies over whatever the screen shows: its tint is laid over the opaque card colour, so
// the text beneath never shows through (on a light theme it would read as one with the toast's).
const LOOK: Record<ToastType, { icon: typeof Info; className: string; iconClass: string }> = {
  success: { icon: CheckCircle, className: 'border-green-500/30 from-green-500/10 to-green-500/10', iconClass: 'text-green-500' },
  error: { icon: XCircle, className: 'border-red-500/30 from-red-500/10 to-red-500/10', iconClass: 'text-red-500' },
  warning: { icon: AlertCircle, className: 'border-yellow-500/30 from-yellow-500/10 to-yellow-500/10', iconClass: 'text-yellow-500' },
  info: { icon: Info, className: 'border-blue-500/30 from-blue-500/10 to-blue-500/10', iconClass: 'text-blue-500' },
};

function ToastItem({ toast, onClose }: { toast: Toast; onClose: (id: string) => void }) {
  const { t } = useLanguage();
  // Details being read keep the toast until it is closed.
  const [open, setOpen] = useState(false);
  const duration = open ? 0 : (toast.duration ?? DEFAULT_TOAST_MS);
  useEffect(() => {
    if (duration === 0) return;
    const timer = setTimeout(() => onClose(toast.id), duration);
    return () => clearTimeout(timer);
  }, [duration, toast.id, onClose]);
  const look = LOOK[toast.type];
  const Icon = look.icon;
  return (
    <motion.div
      layout
      role={toast.type === 'error' ? 'alert' : 'status'}
      data-toast-type={toast.type}
      initial={{ opacity: 0, y: -20, scale: 0.95 }}
      animate={{ opacity: 1, y: 0, scale: 1 }}
      exit={{ opacity: 0, y: -20, scale: 0.95 }}
      transition={{ type: 'spring', damping: 25, stiffness: 300 }}
      className={mergeClassNames(
        'pointer-events-auto flex w-full max-w-sm items-start gap-3 rounded-lg border bg-card bg-linear-to-r p-3 text-foreground shadow-lg',
        look.className,
      )}
    >
      <Icon className={mergeClassNames('mt-0.5 h-4 w-4 shrink-0', look.iconClass)} aria-hidden />
      <div className="min-w-0 flex-1">
        <p className="text-sm font-medium">{toast.title}</p>
        {toast.description && <p className="mt-0.5 text-xs break-words text-muted-foreground">{toast.description}</p>}
        {toast.details && (
          <button
            type="button"
            data-testid="toast-details-toggle"
            aria-expanded={open}
            className="mt-1 text-xs text-muted-foreground underline-offset-2 hover:text-foreground hover:underline"
            onClick={() => setOpen((value) => !value)}
          >
            {t(open ? 'hide_details' : 'view_details')}
          </button>
        )}
        {open && toast.details && (
          <pre data-testid="toast-details" className="mt-1 max-h-28 overflow-auto text-xs break-words whitespace-pre-wrap text-muted-foreground">
            {toast.details}
          </pre>
        )}
      </div>
      <button
        type="button"
        aria-label="close"
        className="shrink-0 rounded p-0.5 text-muted-foreground hover:text-foreground"
        onClick={() => onClose(toast.id)}
      >
        <X className="h-3.5 w-3.5" aria-hidden />
      </button>
    </motion.div>
  );
}

/**
 * Where the column of notices sits. "top-right" starts below the tallest panel header of the
 * desktop and compact layouts (4 rem, inset by 5 px); "top-center" is for the television, whose
 * screens keep their header buttons in the corners.
 */
export type ToastPlacement = 'top-right' | 'top-center' | 'beside-rail';

const PLACEMENT: Record<ToastPlacement, string> = {
  'top-right': 'top-[4.75rem] right-4 items-end',
  // The desktop window's main page: clear of the 104 px action rail on the right.
  'beside-rail': 'top-[4.75rem] right-[7.5rem] max-w-[calc(100vw-8.5rem)] items-end',
  'top-center': 'top-4 left-1/2 -translate-x-1/2 items-center',
};

export function ToastProvider({ children, placement = 'top-right' }: { children: ReactNode; placement?: ToastPlacement }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const removeToast = useCallback((id: string) => setToasts((list) => list.filter((toast) => toast.id !== id)), []);
  const addToast = useCallback((toast: Omit<Toast, 'id'>) => {
    const id = nextToastId();
    setToasts((list) => [...list, { ...toast, id }]);
    return id;
  }, []);
  const typed = useRef((type: ToastType) => (title: string, description?: string, details?: string) => addToast({ type, title, description, details }));
  const failure = useCallback(
    (title: string, error: unknown) => {
      const { description, details } = describeError(error);
      return addToast({ type: 'error', title, description, details });
    },
    [addToast],
  );
  const value = useMemo<ToastState>(
    () => ({
      toasts,
      addToast,
      removeToast,
      failure,
      success: typed.current('success'),
      error: typed.current('error'),
      warning: typed.current('warning'),
      info: typed.current('info'),
    }),
    [toasts, addToast, removeToast, failure],
  );
  return (
    <ToastContext.Provider value={value}>
      {children}
      <div
        data-testid="toast-viewport"
        className={mergeClassNames('pointer-events-none fixed z-[100] flex w-96 max-w-[calc(100vw-2rem)] flex-col gap-2', PLACEMENT[placement])}
      >
        <AnimatePresence mode="popLayout">
          {toasts.map((toast) => (
            <ToastItem key={toast.id} toast={toast} onClose={removeToast} />
          ))}
        </AnimatePresence>
      </div>
    </ToastContext.Provider>
  );
}

export function useToast(): ToastState {
  const state = useContext(ToastContext);
  if (state === null) throw new Error('useToast must be used within a ToastProvider');
  return state;
}
