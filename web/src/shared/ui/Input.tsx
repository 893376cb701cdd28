// The shared text field, coloured from the theme, with optional icons inside either end (the
// text moves in on the side that has one).

import { forwardRef, type InputHTMLAttributes, type ReactNode } from 'react';

import { mergeClassNames } from '../format';

export interface InputProps extends InputHTMLAttributes<HTMLInputElement> {
  leadingIcon?: ReactNode;
  trailingIcon?: ReactNode;
}

export const Input = forwardRef<HTMLInputElement, InputProps>(function Input(
  { className, leadingIcon, trailingIcon, ...rest },
  ref,
) {
  // A trailing icon may be a control of its own (a clear button), so only the leading one lets
  // clicks through to the field.
  const field = (
    <input
      ref={ref}
      className={mergeClassNames(
        'h-10 w-full rounded-lg border border-input bg-background/60 px-3 text-sm text-foreground placeholder:text-muted-foreground',
        'focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none disabled:opacity-50',
        leadingIcon != null && 'pl-10',
        trailingIcon != null && 'pr-10',
        className,
      )}
      {...rest}
    />
  );
  if (leadingIcon == null && trailingIcon == null) return field;
  const side = 'absolute top-1/2 flex h-4 w-4 -translate-y-1/2 items-center justify-center text-muted-foreground';
  return (
    <div className="relative w-full">
      {leadingIcon != null && <span className={mergeClassNames(side, 'pointer-events-none left-3')}>{leadingIcon}</span>}
      {field}
      {trailingIcon != null && <span className={mergeClassNames(side, 'right-3')}>{trailingIcon}</span>}
    </div>
  );
});
