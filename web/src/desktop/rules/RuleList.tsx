// The running rules as a windowed list: a subscription can carry tens of thousands of rules, so
// only the rows in view and 15 on either side exist in the page, each placed at its offset
// inside a box as tall as all rows together.

import { useVirtualizer } from '@tanstack/react-virtual';
import { Trash2, X } from 'lucide-react';
import { useRef } from 'react';

import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { mergeClassNames, visibleName } from '../../shared/format';
import { AMBER_TEXT, policyColor, type AnnotatedRule } from './rules';
import { Tooltip, TooltipText } from '../../shared/ui/Tooltip';

export const RULE_ROW_HEIGHT = 36;
export const RULE_OVERSCAN = 15;

export interface RuleListProps {
  rules: readonly AnnotatedRule[];
  onDeleteRule: (source: 'prepend' | 'append', index: number) => void;
  onBlockRule: (payload: string) => void;
}

const grouping = new Intl.NumberFormat();

function RuleRow({ rule, position, onDeleteRule, onBlockRule }: { rule: AnnotatedRule; position: number } & Omit<RuleListProps, 'rules'>) {
  const { t } = useLanguage();
  const { source } = rule;
  const custom = source.kind !== 'subscription';
  const payload = rule.payload || '-';
  return (
    <div
      data-testid="rule-row"
      data-source={source.kind}
      data-tooltip-row
      className={mergeClassNames(
        'group flex h-full items-center gap-2 border-b border-border/40 border-l-2 border-l-transparent pr-2 pl-2 text-xs',
        source.kind === 'prepend' && 'border-l-primary bg-primary/5',
        source.kind === 'append' && 'border-l-amber-500 bg-amber-500/5',
      )}
    >
      <span className="w-12 shrink-0 text-right text-muted-foreground tabular-nums">{grouping.format(position)}</span>
      {custom && (
        <span
          className={mergeClassNames(
            'w-10 shrink-0 rounded px-1 py-0.5 text-center text-xs font-medium',
            source.kind === 'prepend' ? 'bg-primary/15 text-primary' : `bg-amber-500/15 ${AMBER_TEXT}`,
          )}
        >
          {t(source.kind === 'prepend' ? 'rule_prepend' : 'rule_append')}
        </span>
      )}
      <TooltipText label={payload} className="min-w-0 flex-1 truncate font-mono">
        {payload}
      </TooltipText>
      <TooltipText label={rule.type} className="w-32 shrink-0 truncate text-muted-foreground">
        {rule.type}
      </TooltipText>
      <TooltipText label={visibleName(rule.proxy) ?? ''} className={mergeClassNames('w-24 shrink-0 truncate font-medium', policyColor(rule.proxy))} data-node-name>
        {visibleName(rule.proxy)}
      </TooltipText>
      <span className="flex w-7 shrink-0 justify-center">
        {source.kind !== 'subscription' ? (
          <Tooltip label={t('delete_rule')} align="end">
            <button
              type="button"
              aria-label={t('delete_rule')}
              onClick={() => onDeleteRule(source.kind, source.index)}
              className="rounded p-1 text-muted-foreground opacity-0 group-hover:opacity-100 hover:bg-destructive/15 hover:text-destructive focus-visible:opacity-100"
            >
              <Trash2 className="h-3.5 w-3.5" aria-hidden />
            </button>
          </Tooltip>
        ) : rule.payload ? (
          <Tooltip label={t('block_rule')} align="end">
            <button
              type="button"
              aria-label={t('block_rule')}
              onClick={() => onBlockRule(rule.payload)}
              className="rounded p-1 text-muted-foreground opacity-0 group-hover:opacity-100 hover:bg-destructive/15 hover:text-destructive focus-visible:opacity-100"
            >
              <X className="h-3.5 w-3.5" aria-hidden />
            </button>
          </Tooltip>
        ) : null}
      </span>
    </div>
  );
}

export function RuleList({ rules, onDeleteRule, onBlockRule }: RuleListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: rules.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => RULE_ROW_HEIGHT,
    overscan: RULE_OVERSCAN,
  });
  return (
    <div ref={scroller} data-testid="rule-list" className="h-full overflow-y-auto">
      <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => (
          <div
            key={item.key}
            data-index={item.index}
            className="absolute top-0 left-0 w-full"
            style={{ height: RULE_ROW_HEIGHT, transform: `translateY(${item.start}px)` }}
          >
            <RuleRow rule={rules[item.index]} position={item.index + 1} onDeleteRule={onDeleteRule} onBlockRule={onBlockRule} />
          </div>
        ))}
      </div>
    </div>
  );
}
