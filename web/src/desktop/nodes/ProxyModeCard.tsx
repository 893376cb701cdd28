// The proxy mode card of the advanced tab: one button per mode of `useProxyMode`, the current one
// highlighted, all inert while a switch runs.

import { Radio } from 'lucide-react';

import { useKeyedText, useLanguage } from '../../shell/i18n/LanguageProvider';
import { mergeClassNames } from '../../shared/format';
import { useProxyMode } from '../../shared/connection/useProxyMode';

export function ProxyModeCard() {
  const { mode, switching, setMode, modes } = useProxyMode();
  const tk = useKeyedText();
  const { t } = useLanguage();
  const current = modes.find((entry) => entry.value === mode);
  return (
    <div className="rounded-xl border border-border bg-background/40 p-3" data-testid="proxy-mode-card">
      <div className="mb-2.5 flex items-center gap-2 text-sm font-medium">
        <Radio className="h-4 w-4 text-primary" aria-hidden />
        {tk('proxy_mode', '代理模式')}
      </div>
      {/* Each button as wide as its label, as many to a row as fit: three of a third of the column
          each shrank Russian labels below reading size. */}
      <div className="flex flex-wrap gap-1.5">
          {modes.map((entry) => (
            <button
              key={entry.value}
              type="button"
              aria-pressed={entry.value === mode}
              data-mode={entry.value}
              disabled={switching}
              onClick={() => void setMode(entry.value).catch(() => undefined)}
              className={mergeClassNames(
                'flex-auto rounded-lg border border-input px-2.5 py-1.5 text-center text-xs leading-tight break-words transition-colors hover:bg-secondary disabled:pointer-events-none disabled:opacity-50',
                entry.value === mode && 'border-primary bg-primary/15 text-primary hover:bg-primary/20',
              )}
            >
              {t(entry.labelKey)}
            </button>
          ))}
      </div>
      {current && <p className="mt-2 text-xs text-muted-foreground">{t(current.descriptionKey)}</p>}
    </div>
  );
}
