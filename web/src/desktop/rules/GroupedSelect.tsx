// A drop-down chooser whose options are grouped under small headings, in the order the groups
// first appear. A press outside it or the Escape key closes it.

import { Check, ChevronDown } from 'lucide-react';
import { useEffect, useId, useMemo, useRef, useState } from 'react';

import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { mergeClassNames } from '../../shared/format';

export interface GroupedOption {
  value: string;
  label: string;
  group?: string;
}

export interface GroupedSelectProps {
  value: string;
  onChange: (value: string) => void;
  options: readonly GroupedOption[];
  placeholder?: string;
  disabled?: boolean;
  className?: string;
  'data-testid'?: string;
}

export function groupOptions(options: readonly GroupedOption[]): { group: string; options: GroupedOption[] }[] {
  const groups: { group: string; options: GroupedOption[] }[] = [];
  for (const option of options) {
    const label = option.group ?? '';
    let entry = groups.find((group) => group.group === label);
    if (!entry) {
      entry = { group: label, options: [] };
      groups.push(entry);
    }
    entry.options.push(option);
  }
  return groups;
}

export function GroupedSelect({
  value,
  onChange,
  options,
  placeholder,
  disabled = false,
  className,
  'data-testid': testId,
}: GroupedSelectProps) {
  const { t } = useLanguage();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const listId = useId();
  const groups = useMemo(() => groupOptions(options), [options]);
  const chosen = options.find((option) => option.value === value);

  useEffect(() => {
    if (!open) return;
    const outside = (event: MouseEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) setOpen(false);
    };
    const escape = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      // The list takes this Escape: the panel around it stays open.
      event.preventDefault();
      setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    document.addEventListener('keydown', escape);
    return () => {
      document.removeEventListener('mousedown', outside);
      document.removeEventListener('keydown', escape);
    };
  }, [open]);

  return (
    <div ref={box} className={mergeClassNames('relative', className)}>
      <button
        type="button"
        data-testid={testId}
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={listId}
        onClick={() => setOpen((shown) => !shown)}
        className="flex h-9 w-full items-center justify-between gap-2 rounded-lg border border-input bg-background/60 px-3 text-left text-sm disabled:pointer-events-none disabled:opacity-50"
      >
        <span className={mergeClassNames('truncate', !chosen && 'text-muted-foreground')}>{chosen ? chosen.label : (placeholder ?? t('please_choose'))}</span>
        <ChevronDown className={mergeClassNames('h-4 w-4 shrink-0 text-muted-foreground transition-transform', open && 'rotate-180')} aria-hidden />
      </button>
      {open && (
        <div
          id={listId}
          role="listbox"
          className="absolute top-full right-0 left-0 z-30 mt-1 max-h-64 overflow-y-auto rounded-lg border border-border bg-popover p-1 text-popover-foreground shadow-xl"
        >
          {groups.map((group) => (
            <div key={group.group} role="group" aria-label={group.group || undefined}>
              {group.group && (
                <div className="px-2 pt-2 pb-1 text-xs font-semibold tracking-wider text-muted-foreground uppercase">{group.group}</div>
              )}
              {group.options.map((option) => (
                <button
                  key={option.value}
                  type="button"
                  role="option"
                  aria-selected={option.value === value}
                  onClick={() => {
                    onChange(option.value);
                    setOpen(false);
                  }}
                  className="flex w-full items-center justify-between gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-secondary"
                >
                  <span className="truncate">{option.label}</span>
                  {option.value === value && <Check className="h-4 w-4 shrink-0 text-primary" aria-hidden />}
                </button>
              ))}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
