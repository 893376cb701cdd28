// The title line with a close button that the desktop panels and the small dialogs open with.
// The panels' bar is also a window-drag handle, since it is the top edge of what the user sees.

import { X } from 'lucide-react';
import type { ReactNode } from 'react';

import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { mergeClassNames } from '../format';

export interface PanelHeaderProps {
  title: ReactNode;
  onClose: () => void;
  /** The close button's name; "Close" in the page's language when not given. */
  closeLabel?: string;
  /** Drawn before the title. */
  icon?: ReactNode;
  /** The tools panel sets its title a size smaller, beside its icon. */
  titleSize?: 'base' | 'sm';
  /** A close button with less room around its icon, as the dialogs and the connections panel have. */
  tightClose?: boolean;
  /** Right after the title: what belongs to it, like the connection totals. */
  children?: ReactNode;
  /** Pushed to the right, before the close button: the panel's own buttons. */
  actions?: ReactNode;
  /**
   * 'panel': the bar across the top of a desktop panel, ruled off from its content;
   * 'dialog': the title line of a small dialog, where a long title wraps beside the button
   * (title and close only).
   */
  variant?: 'panel' | 'dialog';
  /** Height, side padding and spacing of a panel's bar, to line it up with the content below. */
  className?: string;
}

const CLOSE = 'rounded-md text-muted-foreground hover:bg-secondary hover:text-foreground';

export function PanelHeader({
  title,
  onClose,
  variant = 'panel',
  closeLabel,
  icon,
  titleSize = 'base',
  tightClose = variant === 'dialog',
  children,
  actions,
  className,
}: PanelHeaderProps) {
  const { t } = useLanguage();
  const close = (
    <button
      type="button"
      aria-label={closeLabel ?? t('close')}
      onClick={onClose}
      className={mergeClassNames(CLOSE, tightClose ? 'p-1' : 'p-1.5', variant === 'dialog' && 'shrink-0')}
    >
      <X className="h-4 w-4" aria-hidden />
    </button>
  );

  if (variant === 'dialog') {
    return (
      <div className={mergeClassNames('flex items-center justify-between gap-3 px-5 pt-4 pb-2', className)}>
        <h2 className="min-w-0 text-sm font-medium break-words">{title}</h2>
        {close}
      </div>
    );
  }

  return (
    <header
      className={mergeClassNames('drag-region flex h-14 shrink-0 items-center gap-3 border-b border-border px-4', className)}
    >
      <h2
        className={mergeClassNames(
          'font-semibold',
          titleSize === 'sm' ? 'text-sm' : 'text-base',
          icon !== undefined && 'flex items-center gap-2',
        )}
      >
        {icon}
        {title}
      </h2>
      {children}
      <div className="flex-1" />
      {actions}
      {close}
    </header>
  );
}
