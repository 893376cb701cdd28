// The frame of the account overlays (orders, invitations, notices, traffic log). In a narrow
// window it is a full-window layer sliding in from the right; in a wide one a translucent panel
// filling the place its host gives it (the desktop main page insets and grows its panels).

import { Loader2, RefreshCw, X } from 'lucide-react';
import { motion } from 'motion/react';
import type { ComponentType, ReactNode } from 'react';

import { mergeClassNames } from '../format';
import { useIsNarrowWindow } from '../useIsNarrowWindow';
import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { Tooltip } from '../ui/Tooltip';

export const OVERLAY_SPRING = { type: 'spring', damping: 30, stiffness: 300, mass: 0.8 } as const;

export interface AccountOverlayFrameProps {
  icon: ComponentType<{ className?: string }>;
  title: string;
  onRefresh?: () => void;
  loading?: boolean;
  onClose: () => void;
  children: ReactNode;
  /** Extra header buttons, left of refresh and close. */
  actions?: ReactNode;
  /** Content without the padded scroller (a frame that fills the body). */
  bare?: boolean;
  testId?: string;
}

export function OverlayHeaderButton({
  label,
  onClick,
  disabled,
  children,
}: {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  children: ReactNode;
}) {
  return (
    <Tooltip label={label} align="end">
      <button
        type="button"
        aria-label={label}
        disabled={disabled}
        onClick={onClick}
        className="rounded-lg p-2 text-muted-foreground hover:bg-secondary hover:text-foreground disabled:opacity-50"
      >
        {children}
      </button>
    </Tooltip>
  );
}

export function AccountOverlayFrame({ icon: Icon, title, onRefresh, loading = false, onClose, children, actions, bare, testId }: AccountOverlayFrameProps) {
  const { t } = useLanguage();
  const narrow = useIsNarrowWindow();
  const header = (
    <header className={mergeClassNames('drag-region flex shrink-0 items-center justify-between border-b border-border', narrow ? 'h-14 px-4' : 'h-16 px-6')}>
      <h2 className="flex min-w-0 items-center gap-2 text-base font-semibold">
        <Icon className="h-5 w-5 shrink-0 text-primary" />
        <span className="min-w-0 break-words">{title}</span>
      </h2>
      <div className="flex items-center gap-1">
        {actions}
        {onRefresh && (
          <OverlayHeaderButton label={t('refresh')} onClick={onRefresh} disabled={loading}>
            {loading ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : <RefreshCw className="h-4 w-4" aria-hidden />}
          </OverlayHeaderButton>
        )}
        <OverlayHeaderButton label={t('close')} onClick={onClose}>
          <X className="h-4 w-4" aria-hidden />
        </OverlayHeaderButton>
      </div>
    </header>
  );
  const body = bare ? (
    <div className="relative min-h-0 flex-1">{children}</div>
  ) : (
    <div className={mergeClassNames('min-h-0 flex-1 overflow-y-auto', narrow ? 'p-4' : 'p-6')}>{children}</div>
  );
  if (narrow) {
    return (
      <motion.section
        aria-label={title}
        data-testid={testId}
        data-form="narrow"
        className="mobile-overlay fixed inset-0 z-50 flex flex-col bg-background text-foreground"
        initial={{ x: '100%' }}
        animate={{ x: 0 }}
        exit={{ x: '100%' }}
        transition={OVERLAY_SPRING}
      >
        {header}
        {body}
      </motion.section>
    );
  }
  return (
    <section
      aria-label={title}
      data-testid={testId}
      data-form="wide"
      className="relative flex h-full w-full flex-col overflow-hidden rounded-2xl border border-border/50 bg-card text-card-foreground shadow-2xl"
    >
      {header}
      {body}
    </section>
  );
}
