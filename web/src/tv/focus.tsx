// The focus region of a TV screen and the four focusable building blocks. Each block carries the
// navigation mark, its stable focus key and the "tv-focusable" look.

import { createContext, useContext, useEffect, useMemo, useRef, useState, type ButtonHTMLAttributes, type ComponentPropsWithRef, type KeyboardEvent, type ReactNode } from 'react';

import { mergeClassNames } from '../shared/format';

export type FocusRegion = 'connection' | 'content';

interface FocusRegionState {
  activeRegion: FocusRegion;
  setActiveRegion: (region: FocusRegion) => void;
}

const FocusContext = createContext<FocusRegionState | null>(null);

export function TVFocusProvider({ children }: { children: ReactNode }) {
  const [activeRegion, setActiveRegion] = useState<FocusRegion>('connection');
  const value = useMemo(() => ({ activeRegion, setActiveRegion }), [activeRegion]);
  return <FocusContext.Provider value={value}>{children}</FocusContext.Provider>;
}

export function useTVFocus(): FocusRegionState {
  const state = useContext(FocusContext);
  if (state === null) throw new Error('useTVFocus must be used within TVFocusProvider');
  return state;
}

function useAutoFocus<T extends HTMLElement>(autoFocus: boolean | undefined, disabled: boolean | undefined) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (autoFocus && !disabled) ref.current?.focus();
    // Only on mount: a later re-render must not pull the focus back.
  }, []);
  return ref;
}

function selectOnOk(onSelect: (() => void) | undefined) {
  return (event: KeyboardEvent) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      onSelect?.();
    }
  };
}

export interface FocusableCardProps {
  disabled?: boolean;
  focusVariant?: 'primary' | 'accent' | 'none';
  autoFocus?: boolean;
  onSelect?: () => void;
  onClick?: () => void;
  focusKey?: string;
  className?: string;
  children?: ReactNode;
}

export function FocusableCard({ disabled, focusVariant = 'primary', autoFocus, onSelect, onClick, focusKey, className, children }: FocusableCardProps) {
  const ref = useAutoFocus<HTMLDivElement>(autoFocus, disabled);
  return (
    <div
      ref={ref}
      role="button"
      tabIndex={disabled ? -1 : 0}
      data-tv-focusable=""
      data-tv-disabled={disabled ? '' : undefined}
      aria-disabled={disabled || undefined}
      data-focus-key={focusKey}
      className={mergeClassNames(
        'tv-focusable tv-card',
        focusVariant === 'accent' && 'tv-focused-accent',
        disabled && 'tv-disabled',
        className,
      )}
      onClick={() => {
        if (disabled) return;
        onClick?.();
        onSelect?.();
      }}
      onKeyDown={disabled ? undefined : selectOnOk(onSelect)}
    >
      {children}
    </div>
  );
}

export interface FocusableButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'autoFocus'> {
  /** "plain": a small header button (back, refresh) without the large button's frame. */
  variant?: 'primary' | 'secondary' | 'plain';
  autoFocus?: boolean;
  focusKey?: string;
}

export function FocusableButton({ variant = 'primary', autoFocus, disabled, focusKey, className, type = 'button', children, ...rest }: FocusableButtonProps) {
  const ref = useAutoFocus<HTMLButtonElement>(autoFocus, disabled);
  return (
    <button
      ref={ref}
      type={type}
      disabled={disabled}
      data-tv-focusable=""
      data-tv-disabled={disabled ? '' : undefined}
      data-focus-key={focusKey}
      className={mergeClassNames(
        'tv-focusable',
        variant === 'plain' ? 'tv-plain-button' : ['tv-button', variant === 'primary' ? 'tv-button-primary' : 'tv-button-secondary'],
        disabled && 'tv-disabled',
        className,
      )}
      {...rest}
    >
      {children}
    </button>
  );
}

export interface FocusableNavItemProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'onSelect'> {
  active?: boolean;
  focusKey?: string;
  onSelect?: () => void;
}

export function FocusableNavItem({ active, focusKey, onSelect, onClick, className, children, ...rest }: FocusableNavItemProps) {
  return (
    <button
      type="button"
      data-tv-focusable=""
      data-focus-key={focusKey}
      className={mergeClassNames('tv-focusable tv-nav-item', active && 'tv-nav-active', className)}
      onClick={(event) => {
        onClick?.(event);
        onSelect?.();
      }}
      onKeyDown={selectOnOk(onSelect)}
      {...rest}
    >
      {children}
    </button>
  );
}

export interface FocusableNodeCardProps extends ComponentPropsWithRef<'button'> {
  focusKey?: string;
}

export function FocusableNodeCard({ focusKey, className, children, ...rest }: FocusableNodeCardProps) {
  return (
    <button type="button" data-tv-focusable="" data-focus-key={focusKey} className={mergeClassNames('tv-focusable tv-node-card', className)} {...rest}>
      {children}
    </button>
  );
}
