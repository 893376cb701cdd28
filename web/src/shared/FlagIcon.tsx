// A country's round flag from "/flags/{code}.svg", or a globe when there is none.

import { Globe } from 'lucide-react';
import { memo, useState } from 'react';

import { mergeClassNames } from './format';

export interface FlagIconProps {
  code?: string | null;
  size?: number;
  className?: string;
}

export function flagUrl(code: string): string {
  return `/flags/${code.toLowerCase()}.svg`;
}

function FlagIconView({ code, size = 20, className = '' }: FlagIconProps) {
  const [failedFor, setFailedFor] = useState<string | null>(null);
  // Only a country code or "other" becomes a path; anything else is no flag.
  const usable = code && code !== 'OTHER' && /^([A-Za-z]{2}|other)$/.test(code) && failedFor !== code;
  if (!usable) {
    return (
      <span
        data-flag="fallback"
        className={mergeClassNames('inline-flex shrink-0 items-center justify-center rounded-full bg-white/10', className)}
        style={{ width: size, height: size }}
      >
        <Globe className="text-muted-foreground" style={{ width: size * 0.6, height: size * 0.6 }} aria-hidden />
      </span>
    );
  }
  return (
    <img
      data-flag="image"
      src={flagUrl(code)}
      alt={code}
      width={size}
      height={size}
      loading="lazy"
      draggable={false}
      className={mergeClassNames('shrink-0 rounded-full object-cover', className)}
      style={{ width: size, height: size, minWidth: size, minHeight: size }}
      onError={() => setFailedFor(code)}
    />
  );
}

export const FlagIcon = memo(FlagIconView);
