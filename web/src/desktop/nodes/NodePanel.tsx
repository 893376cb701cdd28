// The left column of the desktop main page: search, the countries and advanced tabs, the
// protocol filter, the shop banner, and the countries with their nodes and delays. A click on
// a country opens it; a double click connects to its best node.

import { ArrowRight, ChevronRight, Globe, Loader2, RefreshCw, Search, Server, SlidersHorizontal, Zap } from 'lucide-react';
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ComponentType, type ReactNode } from 'react';

import type { NodeEntry } from '../../shell/backend';
import { APP_ICON, BrandingConfig } from '../../shell/branding';
import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { useCountryName } from '../../shared/useCountryName';
import { progressText, useDelayProgress, useDelayResults } from '../../shared/connection/delayCache';
import { FlagIcon } from '../../shared/FlagIcon';
import { mergeClassNames, visibleName, type LocationChoice } from '../../shared/format';
import { FitText } from '../../shared/ui/FitText';
import { Tooltip, TooltipText } from '../../shared/ui/Tooltip';
import { RefreshFailureNotice } from '../../shared/RefreshFailureNotice';
import { useSubscription } from '../../shared/SubscriptionProvider';
import { useCoreStarts } from '../useCoreStarts';
import { AdvancedTab } from './AdvancedTab';
import { CountryList, countryListRows, type CountryListRow } from './CountryList';
import { countryDelayColor, filterCountries, type ListedCountry } from './filterNodes';
import { nodePanelShortcut, panelTakesKeys } from './shortcuts';

export interface NodePanelProps {
  onConnect: (location?: LocationChoice, node?: NodeEntry) => void;
  onViewChange: (panel: string) => void;
}

type Tab = 'countries' | 'advanced';

const AUTO_TEST_DELAY_MS = 500;
const TEST_AFTER_REFRESH_MS = 1000;

const locationOf = (listed: ListedCountry): LocationChoice => ({
  id: listed.country.code,
  country: listed.country.name,
  flagCode: listed.country.code,
});

function TabButton({ active, icon: Icon, label, hint, onClick, testId }: {
  active: boolean;
  icon: ComponentType<{ className?: string }>;
  label: string;
  hint: string;
  onClick: () => void;
  testId: string;
}) {
  return (
    <button
      type="button"
      role="tab"
      aria-selected={active}
      data-testid={testId}
      onClick={onClick}
      className={mergeClassNames(
        'relative flex w-full items-center gap-2 rounded-lg px-3 py-2 text-left text-sm text-muted-foreground transition-colors hover:bg-secondary hover:text-foreground',
        active && 'bg-secondary/70 text-foreground',
      )}
    >
      {active && <span className="absolute top-1.5 bottom-1.5 left-0 w-[3px] rounded-full bg-primary" aria-hidden />}
      <Icon className="h-4 w-4 shrink-0" />
      <span className="min-w-0 flex-1 break-words">{label}</span>
      <span className="shrink-0 text-xs text-muted-foreground/70">{hint}</span>
    </button>
  );
}

interface CountryRowProps {
  listed: ListedCountry;
  open: boolean;
  bestDelay: number | null;
  onToggle: (code: string) => void;
  onConnectCountry: (listed: ListedCountry) => void;
}

// A country's name wraps between its words; one word that is longer than what the delay and the
// count leave ("Великобритания" beside a slow line's "1200ms") makes the name's type a little
// smaller rather than break inside. Only such names are measured.
const LONG_WORD = /\p{L}{10,}/u;
// 14 px down to 12 px: still 10 px and more at the automatic zoom's floor.
const NAME_MIN_SCALE = 0.85;

function CountryName({ name }: { name: string }) {
  if (!LONG_WORD.test(name)) return <span className="min-w-0 flex-1">{name}</span>;
  return (
    <FitText className="block min-w-0 flex-1" minScale={NAME_MIN_SCALE}>
      {name}
    </FitText>
  );
}

// The room of the longest delay a test gives (its timeout is 5000 ms), held whether or not one
// is known: a delay arriving beside a name then leaves the name its width, so the name cannot
// wrap onto another line and make the row taller under the pointer, moving every row below it.
const WIDEST_DELAY = '0000ms';

function DelaySlot({ children }: { children: ReactNode }) {
  return (
    <span className="grid justify-items-end" data-testid="delay-slot">
      <span className="invisible col-start-1 row-start-1" aria-hidden>
        {WIDEST_DELAY}
      </span>
      <span className="col-start-1 row-start-1">{children}</span>
    </span>
  );
}

const CountryRow = memo(function CountryRow({ listed, open, bestDelay, onToggle, onConnectCountry }: CountryRowProps) {
  const countryName = useCountryName();
  return (
    <button
      type="button"
      data-testid="country-row"
      data-code={listed.country.code}
      aria-expanded={open}
      onClick={() => onToggle(listed.country.code)}
      onDoubleClick={() => listed.nodes.length > 0 && onConnectCountry(listed)}
      className="flex w-full items-center gap-2 rounded-lg px-2 py-2 text-left text-sm hover:bg-secondary"
    >
      <FlagIcon code={listed.country.code} size={20} />
      <CountryName name={countryName(listed.country.code, listed.country.name)} />
      <span className="flex shrink-0 items-center gap-1.5 text-xs tabular-nums">
        <DelaySlot>
          {bestDelay !== null && (
            <span data-testid="country-delay" className={countryDelayColor(bestDelay)}>
              {bestDelay}ms
            </span>
          )}
        </DelaySlot>
        <span className="text-muted-foreground">{listed.nodes.length}</span>
      </span>
      <ChevronRight className={mergeClassNames('h-4 w-4 shrink-0 text-muted-foreground transition-transform', open && 'rotate-90')} aria-hidden />
    </button>
  );
});

// Memoised with the delay passed in as text, so a scroll or another row's delay leaves the
// rows already drawn as they are.
const NodeRow = memo(function NodeRow({ listed, node, delayText, delayColor, connectLabel, onConnectNode }: {
  listed: ListedCountry;
  node: NodeEntry;
  delayText: string | null;
  delayColor: string;
  connectLabel: string;
  onConnectNode: (listed: ListedCountry, node: NodeEntry) => void;
}) {
  const connect = () => onConnectNode(listed, node);
  return (
    <div
      data-testid="node-row"
      data-name={node.name}
      // Its tooltip (the whole name) goes above or below the row, never over its Connect button.
      data-tooltip-row
      onDoubleClick={connect}
      className="group flex items-center gap-2 rounded-lg py-1.5 pr-1.5 pl-3 hover:bg-secondary/60"
    >
      <Server className="h-3.5 w-3.5 shrink-0 text-muted-foreground" aria-hidden />
      <div className="min-w-0 flex-1">
        {/* The whole name, wrapped: nodes of one country often differ only at its end. */}
        <TooltipText as="div" label={visibleName(node.name) ?? ''} className="text-xs [overflow-wrap:anywhere]" data-node-name>
          {visibleName(node.name)}
        </TooltipText>
        <div className="flex gap-2 text-xs text-muted-foreground">
          <span>{(node.protocol ?? '').toUpperCase()}</span>
          {delayText !== null && <span className={delayColor}>{delayText}</span>}
        </div>
      </div>
      <button
        type="button"
        onClick={(event) => {
          event.stopPropagation();
          connect();
        }}
        className="shrink-0 rounded-md bg-primary px-2 py-0.5 text-xs text-primary-foreground opacity-0 transition-opacity group-hover:opacity-100 focus-visible:opacity-100"
      >
        {connectLabel}
      </button>
    </div>
  );
});

// How far a running test has come: the one part of the panel each progress report changes, so
// the reports render this line and nothing else.
function DelayProgressLine() {
  const { t } = useLanguage();
  const text = progressText(useDelayProgress(), t);
  if (!text) return null;
  return (
    <p role="status" data-testid="delay-progress" className="text-muted-foreground tabular-nums">
      {text}
    </p>
  );
}

export function NodePanel({ onConnect, onViewChange }: NodePanelProps) {
  const { t } = useLanguage();
  const { groupedNodes, loading, fetchSubscription, refreshError } = useSubscription();
  const delays = useDelayResults();
  const { testAllDelays, testing, isCacheValid, getCountryBestDelay, getCountryBestNode, failure } = delays;
  const [tab, setTab] = useState<Tab>('countries');
  const [search, setSearch] = useState('');
  const [protocol, setProtocol] = useState<string | null>(null);
  const [openCountry, setOpenCountry] = useState<string | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const searchField = useRef<HTMLInputElement>(null);
  const panel = useRef<HTMLElement>(null);

  // The shortcuts the search field and the tabs are labelled with, wherever the focus is on the
  // main page, but not under a dialog nor in another place's field (see panelTakesKeys).
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.defaultPrevented) return;
      const shortcut = nodePanelShortcut(event);
      if (!shortcut || !panelTakesKeys(panel.current, event.target)) return;
      event.preventDefault();
      if (shortcut === 'search') {
        searchField.current?.focus();
        searchField.current?.select();
      } else {
        setTab(shortcut);
      }
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, []);

  const countryName = useCountryName();
  const listed = useMemo(
    () => filterCountries(groupedNodes, search, protocol, (country) => countryName(country.code, country.name)),
    [groupedNodes, search, protocol, countryName],
  );
  const totalCount = groupedNodes?.totalCount ?? 0;
  const hasNodes = totalCount > 0;

  // The first automatic test can come before the core answers and fail: tried again when it is up.
  const coreStarts = useCoreStarts();

  // A first look at the list measures the nodes, unless a recent test still holds.
  useEffect(() => {
    if (!hasNodes || isCacheValid) return;
    const timer = setTimeout(() => void testAllDelays(false), AUTO_TEST_DELAY_MS);
    return () => clearTimeout(timer);
  }, [hasNodes, isCacheValid, testAllDelays, coreStarts]);

  const refresh = async () => {
    await fetchSubscription();
    setTimeout(() => void testAllDelays(true), TEST_AFTER_REFRESH_MS);
  };

  const toggleCountry = useCallback((code: string) => setOpenCountry((open) => (open === code ? null : code)), []);
  const connectCountry = useCallback(
    (country: ListedCountry) => onConnect(locationOf(country), getCountryBestNode(country.nodes)),
    [onConnect, getCountryBestNode],
  );
  // Each grouped country's best delay, worked out once per test result rather than in every
  // render of its row (an open country's row would walk its thousands of nodes at each scroll
  // step), in one walk of all nodes that also gives the fastest of them.
  const groupBests = useMemo(() => {
    const best = new Map<string, number | null>();
    for (const [code, nodes] of Object.entries(groupedNodes?.nodesByCountry ?? {})) best.set(code, getCountryBestDelay(nodes));
    return best;
    // The delays are what the best delays are read from (the getter itself never changes).
  }, [groupedNodes, delays.delays, getCountryBestDelay]);
  // The fastest of the subscription's own nodes: the core also measures its built-in DIRECT,
  // whose few milliseconds say nothing about any server.
  const fastest = useMemo(() => {
    let best: number | null = null;
    for (const delay of groupBests.values()) if (delay !== null && (best === null || delay < best)) best = delay;
    return best;
  }, [groupBests]);
  const protocols = (groupedNodes?.protocolStats ?? []).slice(0, 4);
  const rows = useMemo(() => countryListRows(listed, openCountry), [listed, openCountry]);
  const connectLabel = t('connect');
  const connectNode = useCallback((country: ListedCountry, node: NodeEntry) => onConnect(locationOf(country), node), [onConnect]);
  // A listed country holds all its nodes unless a search or a protocol narrows them: then its
  // best is that of the nodes listed.
  const bestDelays = useMemo(() => {
    const best = new Map<string, number | null>();
    for (const entry of listed) {
      const all = groupedNodes?.nodesByCountry[entry.country.code];
      best.set(entry.country.code, entry.nodes === all ? (groupBests.get(entry.country.code) ?? null) : getCountryBestDelay(entry.nodes));
    }
    return best;
  }, [listed, groupedNodes, groupBests, getCountryBestDelay]);
  const { getDelayDisplay } = delays;
  const renderRow = useCallback(
    (row: CountryListRow) => {
      if (row.kind === 'country') {
        return (
          <CountryRow
            listed={row.listed}
            open={row.open}
            bestDelay={bestDelays.get(row.listed.country.code) ?? null}
            onToggle={toggleCountry}
            onConnectCountry={connectCountry}
          />
        );
      }
      const delay = getDelayDisplay(row.node.name);
      return (
        <NodeRow
          listed={row.listed}
          node={row.node}
          delayText={delay?.text ?? null}
          delayColor={delay?.color ?? ''}
          connectLabel={connectLabel}
          onConnectNode={connectNode}
        />
      );
    },
    // The delays and the language change what getDelayDisplay answers (the getter never changes).
    [bestDelays, toggleCountry, connectCountry, connectLabel, connectNode, getDelayDisplay, delays.delays, t],
  );

  return (
    <nav ref={panel} aria-label="Main navigation" data-testid="node-panel" className="flex h-full w-[280px] shrink-0 flex-col border-r border-border bg-card/40 pt-8">
      <div className="drag-region flex items-center gap-2 px-4 pb-3">
        <img src={APP_ICON} alt="" width={24} height={24} className="h-6 w-6 rounded-md" />
        <span className="truncate text-sm font-semibold">{BrandingConfig.displayName}</span>
      </div>

      <div className="relative mx-3 mb-2">
        <Search className="pointer-events-none absolute top-1/2 left-2.5 h-3.5 w-3.5 -translate-y-1/2 text-muted-foreground" aria-hidden />
        <input
          ref={searchField}
          type="search"
          value={search}
          onChange={(event) => setSearch(event.target.value)}
          placeholder={t('search_placeholder')}
          data-testid="node-search"
          className="h-8 w-full rounded-lg border border-input bg-background/60 pr-14 pl-8 text-xs text-foreground placeholder:text-muted-foreground focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none"
        />
        <span className="pointer-events-none absolute top-1/2 right-2 -translate-y-1/2 text-xs text-muted-foreground/70">ctrl + F</span>
      </div>

      <div role="tablist" className="mx-3 flex flex-col gap-0.5">
        <TabButton testId="tab-countries" active={tab === 'countries'} icon={Globe} label={t('countries')} hint="ctrl + 2" onClick={() => setTab('countries')} />
        <TabButton testId="tab-advanced" active={tab === 'advanced'} icon={SlidersHorizontal} label={t('advanced_settings')} hint="ctrl + 3" onClick={() => setTab('advanced')} />
      </div>

      <div className="mx-3 mt-2 flex flex-wrap gap-x-2.5 gap-y-1 text-xs" data-testid="protocol-filter">
        <button
          type="button"
          onClick={() => setProtocol(null)}
          className={mergeClassNames('text-muted-foreground hover:text-foreground', protocol === null && 'text-foreground underline underline-offset-4')}
        >
          {t('all')} ({totalCount})
        </button>
        {protocols.map((entry) => (
          <button
            key={entry.protocol}
            type="button"
            onClick={() => setProtocol(entry.protocol)}
            className={mergeClassNames(
              'text-muted-foreground hover:text-foreground',
              protocol === entry.protocol && 'text-foreground underline underline-offset-4',
            )}
          >
            {entry.protocol.toUpperCase()} ({entry.count})
          </button>
        ))}
      </div>

      <button
        type="button"
        data-testid="shop-banner"
        onClick={() => onViewChange('shop')}
        className="glow-border glow-border-gradient glow-border-rotate mx-3 mt-3 flex items-center gap-2.5 rounded-xl bg-background/60 px-3 py-2 text-left"
      >
        <Globe className="h-5 w-5 shrink-0 text-primary" aria-hidden />
        <span className="min-w-0 flex-1">
          <span className="block text-xs font-semibold break-words">{t('get_worldwide')}</span>
          <span className="block text-xs break-words text-muted-foreground">{t('coverage_vpn_plus')}</span>
        </span>
        <ArrowRight className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />
      </button>

      {tab === 'advanced' ? (
        <div className="mt-3 min-h-0 flex-1 overflow-y-auto">
          <AdvancedTab />
        </div>
      ) : (
        <>
          <div className="mx-3 mt-3 flex items-center gap-1 px-1 text-xs font-semibold text-muted-foreground">
            <span className="flex-1" data-testid="countries-header">
              {t('countries')} ({listed.length})
            </span>
            <Tooltip label={t('update_nodes')}>
              <button
                type="button"
                aria-label={t('update_nodes')}
                disabled={loading}
                onClick={() => void refresh()}
                className="rounded-md p-1 hover:bg-secondary hover:text-foreground disabled:opacity-50"
              >
                <RefreshCw className={mergeClassNames('h-3.5 w-3.5', loading && 'animate-spin')} aria-hidden />
              </button>
            </Tooltip>
            <Tooltip label={t('test_delays')} align="end">
              <button
                type="button"
                aria-label={t('test_delays')}
                disabled={testing}
                onClick={() => void testAllDelays(true)}
                className="rounded-md p-1 hover:bg-secondary hover:text-foreground disabled:opacity-50"
              >
                {testing ? <Loader2 className="h-3.5 w-3.5 animate-spin" aria-hidden /> : <Zap className="h-3.5 w-3.5" aria-hidden />}
              </button>
            </Tooltip>
          </div>
          {/* One line held for the test's progress and its failure, shown or not: the list
              below it stays where it is when a test starts, reports and ends. */}
          <div className="mx-3 mt-1 min-h-4 px-1 text-xs" data-testid="delay-status">
            {testing && <DelayProgressLine />}
            {!testing && failure && (
              <p role="alert" data-testid="delay-failure" className="text-destructive">
                {t(failure)}
              </p>
            )}
          </div>
          <RefreshFailureNotice className="mx-3 mt-1" />
          {/* Its size is the column's to give (contain: strict): a country opening or closing
              then lays out and draws this list alone, where WebKit without compositing laid out
              the page again and drew the whole window, the connection card's blurs included. */}
          <div ref={scroller} className="mt-1 min-h-0 flex-1 overflow-y-auto px-3 pb-3 [contain:strict]" data-testid="country-list">
            {hasNodes && (
              <button
                type="button"
                data-testid="fastest-row"
                onClick={() => onConnect()}
                className="flex w-full items-center gap-2.5 rounded-lg px-2 py-2 text-left text-sm hover:bg-secondary"
              >
                <span className="flex h-5 w-5 items-center justify-center" aria-hidden>
                  ⚡
                </span>
                <span className="min-w-0 flex-1 break-words">{t('fastest_country')}</span>
                <span className="text-xs text-accent tabular-nums">
                  <DelaySlot>
                    <span data-testid="fastest-delay">{fastest !== null ? `${fastest}ms` : testing ? '...' : ''}</span>
                  </DelaySlot>
                </span>
              </button>
            )}
            {!hasNodes && loading && (
              <div className="flex flex-col items-center gap-2 py-10 text-xs text-muted-foreground">
                <Loader2 className="h-5 w-5 animate-spin" aria-hidden />
                {t('loading_nodes')}
              </div>
            )}
            {!hasNodes && !loading && (
              <div className="flex flex-col items-center gap-2 py-10 text-center text-xs text-muted-foreground" data-testid="no-nodes">
                <Server className="h-8 w-8 opacity-50" aria-hidden />
                <span className="text-sm text-foreground">{t('no_nodes_available')}</span>
                {/* A download that failed says why above; the plan is not what is missing then. */}
                {refreshError === null && (
                  <>
                    <span>{t('buy_plan_for_nodes')}</span>
                    <button
                      type="button"
                      onClick={() => onViewChange('shop')}
                      className="mt-1 rounded-lg bg-primary px-3 py-1.5 text-xs font-medium text-primary-foreground hover:bg-primary/90"
                    >
                      {t('go_to_shop')}
                    </button>
                  </>
                )}
              </div>
            )}
            <CountryList rows={rows} scroller={scroller} renderRow={renderRow} />
          </div>
        </>
      )}
    </nav>
  );
}
