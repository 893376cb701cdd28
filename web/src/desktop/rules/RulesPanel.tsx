// The rules panel: the core's rules as it runs them, the user's own rules told apart from the
// subscription's, and editing those: add before or after the subscription's rules, delete,
// block a subscription rule, reset. It can start the core when the core is not running.

import {
  AlertCircle,
  ChevronDown,
  ChevronUp,
  Filter,
  ListX,
  Loader2,
  Play,
  Plus,
  RefreshCw,
  RotateCcw,
  Search,
} from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { startCoreOnce } from '../../shared/connection/coreStart';
import { invalidateRoute } from '../../shared/connection/selectNodeInCore';
import { CORE_READY_TIMEOUT_MS } from '../../shared/connection/useConnection';
import { failureNotice, knownCause } from '../../shared/describeError';
import { FailureDetails } from '../../shared/ui/FailureDetails';
import { mergeClassNames, visibleName } from '../../shared/format';
import { PanelHeader } from '../../shared/ui/PanelHeader';
import { command, type CoreRule, type CustomRules } from '../../shell/backend';
import { useKeyedText, useLanguage } from '../../shell/i18n/LanguageProvider';
import { activeText } from '../../shell/i18n/translations';
import type { PanelProps } from '../panelProps';
import { useCoreStarts } from '../useCoreStarts';
import { GroupedSelect } from './GroupedSelect';
import { RuleList } from './RuleList';
import {
  AMBER_TEXT,
  BUILTIN_POLICIES,
  EMPTY_CUSTOM_RULES,
  RULE_TYPES,
  annotateRules,
  buildRuleText,
  filterRules,
  hasCustomRules,
  ruleInputProblem,
  withAddedRule,
  withBlocked,
  withoutEntry,
} from './rules';
import { Tooltip } from '../../shared/ui/Tooltip';

// Text table keys of the two ways the core can be missing.
export const CORE_NOT_RUNNING = 'core_not_running';
export const CORE_UNREACHABLE = 'core_unreachable';

const rawText = (error: unknown) => (typeof error === 'string' ? error : error instanceof Error ? error.message : String(error));

/** What the panel says in place of the list: what failed, its cause where the client knows it, the back end's text on demand. */
export interface RulesFailure {
  title: string;
  cause?: string;
  details?: string;
}

function rulesFailure(titleKey: string, failure?: unknown): RulesFailure {
  if (failure === undefined) return { title: activeText(titleKey) };
  const notice = failureNotice(failure, '');
  const details = [notice.code, notice.details].filter(Boolean).join('\n');
  return { title: activeText(titleKey), cause: knownCause(failure) ?? undefined, details: details || undefined };
}

/** The panel's state and actions, apart from how they are drawn. */
export function useRules() {
  const [rules, setRules] = useState<CoreRule[]>([]);
  const [loading, setLoading] = useState(true);
  const [coreRunning, setCoreRunning] = useState(true);
  const [error, setError] = useState<RulesFailure | null>(null);
  const [custom, setCustom] = useState<CustomRules>(EMPTY_CUSTOM_RULES);
  const [groups, setGroups] = useState<string[]>([]);
  const [saving, setSaving] = useState(false);

  const loadRules = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      let running = false;
      try {
        running = (await command('get_core_status')).running === true;
      } catch {
        running = false;
      }
      if (!running) {
        setCoreRunning(false);
        setError(rulesFailure(CORE_NOT_RUNNING));
        setRules([]);
        return;
      }
      setCoreRunning(true);
      try {
        setRules(await command('get_rules'));
      } catch (failure) {
        const text = rawText(failure);
        if (text.includes('NetworkError') || text.includes('connection')) {
          setError(rulesFailure(CORE_UNREACHABLE));
          setCoreRunning(false);
        } else {
          setError(rulesFailure('rules_load_failed', failure));
        }
      }
    } finally {
      setLoading(false);
    }
  }, []);

  const loadCustomRules = useCallback(async () => {
    try {
      setCustom(await command('get_custom_rules'));
    } catch {
      // the lists stay empty
    }
  }, []);

  const loadGroups = useCallback(async () => {
    try {
      const answer = await command('get_proxy_groups');
      setGroups(answer.map((group) => group.name));
    } catch {
      // the names stay as they were
    }
  }, []);

  const startCore = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      // Joins the page's own start if it runs: a second start would stop the core coming up.
      await startCoreOnce(CORE_READY_TIMEOUT_MS);
      await command('reload_config');
      // The reloaded configuration may route traffic another way: the next switch reads it again.
      invalidateRoute();
      setCoreRunning(true);
      setRules(await command('get_rules'));
    } catch (failure) {
      setError(rulesFailure('core_start_failed', failure));
    } finally {
      setLoading(false);
    }
  }, []);

  const save = useCallback(async (next: CustomRules) => {
    setSaving(true);
    try {
      await command('save_custom_rules', { rules: next });
      // The core took the rules at once: the next switch reads its route again.
      invalidateRoute();
      setCustom(next);
      setRules(await command('get_rules'));
    } catch (failure) {
      setError(rulesFailure('rules_save_failed', failure));
    } finally {
      setSaving(false);
    }
  }, []);

  const reset = useCallback(async () => {
    setSaving(true);
    try {
      await command('reset_custom_rules');
      invalidateRoute();
      setCustom(EMPTY_CUSTOM_RULES);
      setRules(await command('get_rules'));
    } catch (failure) {
      setError(rulesFailure('rules_reset_failed', failure));
    } finally {
      setSaving(false);
    }
  }, []);

  useEffect(() => {
    void loadRules();
    void loadCustomRules();
  }, [loadRules, loadCustomRules]);

  // Opened before the page had started the core, the panel says the core is stopped: once it is
  // up, the panel lists its rules (unless a load or its own start is under way).
  const coreStarts = useCoreStarts();
  const idleWithoutCore = useRef(false);
  useEffect(() => {
    idleWithoutCore.current = !coreRunning && !loading;
  });
  useEffect(() => {
    if (coreStarts > 0 && idleWithoutCore.current) void loadRules();
  }, [coreStarts, loadRules]);

  return { rules, loading, coreRunning, error, custom, groups, saving, loadRules, loadGroups, startCore, save, reset };
}

type Position = 'prepend' | 'append';

export function RulesPanel({ onClose }: PanelProps) {
  const tk = useKeyedText();
  const { t } = useLanguage();
  const state = useRules();
  const { rules, loading, coreRunning, error, custom, groups, saving, loadRules, loadGroups, startCore, save, reset } = state;
  const [search, setSearch] = useState('');
  const [formOpen, setFormOpen] = useState(false);
  const [type, setType] = useState('DOMAIN-SUFFIX');
  const [value, setValue] = useState('');
  const [policy, setPolicy] = useState('DIRECT');
  const [position, setPosition] = useState<Position>('prepend');
  const [confirmReset, setConfirmReset] = useState(false);

  const annotated = useMemo(() => annotateRules(rules, custom), [rules, custom]);
  const shown = useMemo(() => filterRules(annotated, search), [annotated, search]);
  const grouping = useMemo(() => new Intl.NumberFormat(), []);

  const isMatch = type === 'MATCH';
  const blank = value.trim() === '' && !isMatch;
  const problem = ruleInputProblem(type, value, policy);
  const ruleTypes = useMemo(() => RULE_TYPES.map((option) => ({ ...option, label: t(option.label), group: t(option.group) })), [t]);
  const typeOption = ruleTypes.find((option) => option.value === type);
  const policyOptions = useMemo(
    () => [
      ...BUILTIN_POLICIES.map((option) => ({ ...option, label: t(option.label), group: t(option.group) })),
      ...groups.map((name) => ({ value: name, label: visibleName(name), group: t('proxy_group') })),
    ],
    [groups, t],
  );

  const toggleForm = () => {
    if (!formOpen) void loadGroups();
    setFormOpen((open) => !open);
  };

  const addRule = async () => {
    if (blank || problem !== null) return;
    await save(withAddedRule(custom, buildRuleText(type, value, policy), position));
    setValue('');
    setFormOpen(false);
  };

  const deleteRule = useCallback(
    (kind: Position, index: number) => void save(withoutEntry(custom, kind, index)),
    [custom, save],
  );
  const blockRule = useCallback(
    (payload: string) => {
      const next = withBlocked(custom, payload);
      if (next) void save(next);
    },
    [custom, save],
  );

  const customCount = custom.prepend.length + custom.append.length;
  const anyCustom = hasCustomRules(custom);

  let body;
  if (loading) {
    body = (
      <div className="flex h-full items-center justify-center" data-testid="rules-loading">
        <Loader2 className="h-6 w-6 animate-spin text-muted-foreground" aria-hidden />
      </div>
    );
  } else if (error) {
    body = (
      <div className="flex h-full flex-col items-center justify-center gap-3 px-6 text-center text-sm" data-testid="rules-error">
        <AlertCircle className="h-8 w-8 text-destructive" aria-hidden />
        <p className="text-muted-foreground">{error.title}</p>
        {error.cause && <p data-testid="rules-error-cause">{error.cause}</p>}
        <FailureDetails text={error.details} testId="rules-error" className="w-full" />
        {!coreRunning && (
          <button
            type="button"
            data-testid="start-core"
            disabled={loading}
            onClick={() => void startCore()}
            className="flex h-9 items-center gap-2 rounded-lg bg-primary px-4 text-sm font-medium text-primary-foreground hover:bg-primary/90 disabled:opacity-50"
          >
            <Play className="h-4 w-4" aria-hidden />
            {t('start_core')}
          </button>
        )}
      </div>
    );
  } else if (shown.length === 0) {
    body = (
      <div className="flex h-full flex-col items-center justify-center gap-2 text-sm text-muted-foreground" data-testid="rules-empty">
        <ListX className="h-8 w-8 opacity-50" aria-hidden />
        {t(search !== '' ? 'no_matching_rules' : 'no_rules')}
      </div>
    );
  } else {
    body = <RuleList rules={shown} onDeleteRule={deleteRule} onBlockRule={blockRule} />;
  }

  return (
    <section
      aria-label={tk('port_forwarding', '规则管理')}
      data-testid="rules-panel"
      className="flex h-full w-full flex-col overflow-hidden rounded-2xl border border-border bg-card text-card-foreground shadow-2xl"
    >
      <PanelHeader
        title={tk('port_forwarding', '规则管理')}
        onClose={onClose}
        closeLabel={t('close_panel')}
        className="h-16 gap-2"
        actions={
          <Tooltip label={t('refresh_rules')} align="end">
            <button
              type="button"
              aria-label={t('refresh_rules')}
              data-testid="refresh-rules"
              disabled={loading}
              onClick={() => void loadRules()}
              className="rounded-md p-1.5 text-muted-foreground hover:bg-secondary hover:text-foreground disabled:opacity-50"
            >
              <RefreshCw className={mergeClassNames('h-4 w-4', loading && 'animate-spin')} aria-hidden />
            </button>
          </Tooltip>
        }
      />

      <div className="flex shrink-0 items-center gap-2 px-4 pt-3">
        <div className="relative min-w-0 flex-1">
          <Search className="pointer-events-none absolute top-1/2 left-2.5 h-3.5 w-3.5 -translate-y-1/2 text-muted-foreground" aria-hidden />
          <input
            type="search"
            value={search}
            onChange={(event) => setSearch(event.target.value)}
            placeholder={t('search_rules')}
            data-testid="rule-search"
            className="h-9 w-full rounded-lg border border-input bg-background/60 pr-2 pl-8 text-sm text-foreground placeholder:text-muted-foreground focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none"
          />
        </div>
        <button
          type="button"
          data-testid="toggle-add-form"
          aria-expanded={formOpen}
          onClick={toggleForm}
          className="flex h-9 items-center gap-1.5 rounded-lg bg-primary px-3 text-sm font-medium whitespace-nowrap text-primary-foreground hover:bg-primary/90"
        >
          <Plus className="h-4 w-4" aria-hidden />
          {t('add_rule')}
        </button>
      </div>

      {formOpen && (
        <form
          data-testid="add-rule-form"
          className="mx-4 mt-3 grid shrink-0 grid-cols-2 gap-3 rounded-xl border border-border bg-background/40 p-3"
          onSubmit={(event) => {
            event.preventDefault();
            void addRule();
          }}
        >
          <label className="flex flex-col gap-1 text-xs text-muted-foreground">
            {t('rule_type')}
            <GroupedSelect
              data-testid="rule-type"
              value={type}
              onChange={setType}
              options={ruleTypes}
              placeholder={t('choose_rule_type')}
            />
          </label>
          <div className="flex flex-col gap-1 text-xs text-muted-foreground">
            {t('rule_position')}
            <div className="flex h-9 gap-2">
              {(['prepend', 'append'] as const).map((where) => (
                <button
                  key={where}
                  type="button"
                  aria-pressed={position === where}
                  data-testid={`position-${where}`}
                  onClick={() => setPosition(where)}
                  className={mergeClassNames(
                    'flex flex-1 items-center justify-center gap-1 rounded-lg border border-input text-sm text-foreground',
                    position === where && where === 'prepend' && 'border-primary bg-primary/15 text-primary',
                    position === where && where === 'append' && `border-amber-500 bg-amber-500/15 ${AMBER_TEXT}`,
                  )}
                >
                  {where === 'prepend' ? <ChevronUp className="h-4 w-4" aria-hidden /> : <ChevronDown className="h-4 w-4" aria-hidden />}
                  {t(where === 'prepend' ? 'rule_prepend' : 'rule_append')}
                </button>
              ))}
            </div>
          </div>
          <label className="flex flex-col gap-1 text-xs text-muted-foreground">
            {t('rule_value')}
            <input
              data-testid="rule-value"
              value={isMatch ? '' : value}
              disabled={isMatch}
              onChange={(event) => setValue(event.target.value)}
              placeholder={isMatch ? t('rule_match_all') : typeOption?.placeholder}
              aria-invalid={problem !== null}
              aria-describedby={problem !== null ? 'rule-value-problem' : undefined}
              className={mergeClassNames(
                'h-9 rounded-lg border border-input bg-background/60 px-3 text-sm text-foreground placeholder:text-muted-foreground focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none disabled:opacity-50',
                problem !== null && 'border-destructive focus-visible:ring-destructive',
              )}
            />
          </label>
          <label className="flex flex-col gap-1 text-xs text-muted-foreground">
            {t('rule_policy')}
            <GroupedSelect data-testid="rule-policy" value={policy} onChange={setPolicy} options={policyOptions} placeholder={t('choose_policy')} />
          </label>
          {problem !== null && (
            <p id="rule-value-problem" role="alert" data-testid="rule-value-problem" className="col-span-2 text-xs text-destructive">
              {t(problem)}
            </p>
          )}
          <div className="col-span-2 flex items-center gap-2">
            <span className="flex-1 text-xs text-muted-foreground">{position === 'prepend' ? `🔵 ${t('rule_prepend_hint')}` : `🟠 ${t('rule_append_hint')}`}</span>
            <button
              type="button"
              onClick={() => setFormOpen(false)}
              className="h-8 rounded-lg px-3 text-sm text-muted-foreground hover:bg-secondary hover:text-foreground"
            >
              {t('cancel')}
            </button>
            <button
              type="submit"
              data-testid="add-rule"
              disabled={saving || blank || problem !== null}
              className="flex h-8 items-center gap-1.5 rounded-lg bg-primary px-3 text-sm font-medium text-primary-foreground hover:bg-primary/90 disabled:opacity-50"
            >
              {saving ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : <Plus className="h-4 w-4" aria-hidden />}
              {t(saving ? 'saving' : 'add_rule')}
            </button>
          </div>
        </form>
      )}

      <div className="flex shrink-0 flex-wrap items-center gap-2 px-4 py-2 text-xs text-muted-foreground" data-testid="rule-stats">
        <Filter className="h-3.5 w-3.5" aria-hidden />
        <span>
          {tk('all', '全部')} {grouping.format(rules.length)}
        </span>
        {customCount > 0 && (
          <>
            <span className="opacity-50">|</span>
            <span className="flex items-center gap-1">
              <span className="h-2 w-2 rounded-full bg-primary" />
              {t('rule_prepend')} {custom.prepend.length}
            </span>
            <span className="flex items-center gap-1">
              <span className="h-2 w-2 rounded-full bg-amber-500" />
              {t('rule_append')} {custom.append.length}
            </span>
          </>
        )}
        {custom.delete.length > 0 && (
          <>
            <span className="opacity-50">|</span>
            <span className="flex items-center gap-1 text-destructive">
              <span className="h-2 w-2 rounded-full bg-destructive" />
              {t('rule_blocked')} {custom.delete.length}
            </span>
          </>
        )}
        <span className="opacity-50">|</span>
        <span>{t('rule_subscription')} {grouping.format(rules.length)}</span>
        {anyCustom && (
          <>
            <span className="opacity-50">|</span>
            {confirmReset ? (
              <span className="flex items-center gap-1.5">
                {t('confirm_reset')}
                <button
                  type="button"
                  data-testid="confirm-reset"
                  disabled={saving}
                  onClick={() => {
                    setConfirmReset(false);
                    void reset();
                  }}
                  className="rounded px-1.5 py-0.5 font-medium text-destructive hover:bg-destructive/10 disabled:opacity-50"
                >
                  {t(saving ? 'resetting' : 'ok')}
                </button>
                <button type="button" onClick={() => setConfirmReset(false)} className="rounded px-1.5 py-0.5 hover:bg-secondary">
                  {t('cancel')}
                </button>
              </span>
            ) : (
              <Tooltip label={t('clear_custom_rules')} align="end">
                <button
                  type="button"
                  data-testid="reset-rules"
                  disabled={saving}
                  onClick={() => setConfirmReset(true)}
                  className="flex items-center gap-1 rounded px-1.5 py-0.5 hover:bg-secondary hover:text-foreground disabled:opacity-50"
                >
                  <RotateCcw className="h-3.5 w-3.5" aria-hidden />
                  {t('reset')}
                </button>
              </Tooltip>
            )}
          </>
        )}
      </div>

      <div className="min-h-0 flex-1 border-t border-border">{body}</div>
    </section>
  );
}

export default RulesPanel;
