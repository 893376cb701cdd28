// The compact frame's nodes tab: search, the proxy-mode switch, the fastest choice and the
// countries with their nodes and delays. Pulling down downloads the subscription again.

import { ChevronDown, ChevronRight, Globe, Loader2, Route, Search, Sparkles, Unplug, Wifi, Zap, type LucideIcon } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';

import type { CountryEntry, NodeEntry, ProxyMode } from '../../shell/backend';
import { useKeyedText, useLanguage } from '../../shell/i18n/LanguageProvider';
import { useCountryName } from '../useCountryName';
import { delayColour, progressText, useDelayCache } from '../connection/delayCache';
import { RefreshFailureNotice } from '../RefreshFailureNotice';
import { useProxyMode } from '../connection/useProxyMode';
import { FlagIcon } from '../FlagIcon';
import { mergeClassNames, visibleName, type LocationChoice } from '../format';
import { useSubscription, type GroupedNodes } from '../SubscriptionProvider';
import { Input } from '../ui/Input';
import { PullToRefresh } from './PullToRefresh';

export const DELAY_TEST_DELAY_MS = 500;
export const FORCED_TEST_AFTER_REFRESH_MS = 1000;

/**
 * Countries whose name (the back end's or the one shown, `shownName`) or code contains the query,
 * or that have a node whose name does; in order.
 */
export function filterCountries(
  grouped: GroupedNodes | null | undefined,
  query: string,
  shownName: (country: CountryEntry) => string = (country) => country.name,
): CountryEntry[] {
  const countries = grouped?.countries ?? [];
  const wanted = query.trim().toLowerCase();
  if (!wanted) return [...countries];
  return countries.filter(
    (country) =>
      country.name.toLowerCase().includes(wanted) ||
      shownName(country).toLowerCase().includes(wanted) ||
      country.code.toLowerCase().includes(wanted) ||
      (grouped?.nodesByCountry[country.code] ?? []).some((node) => node.name.toLowerCase().includes(wanted)),
  );
}

// The short names of the three modes; their Chinese is 规则, 全局 and 直连.
const MODE_BUTTONS: readonly { value: ProxyMode; label: string; key: string; icon: LucideIcon }[] = [
  { value: 'rule', label: '规则', key: 'port_forwarding', icon: Route },
  { value: 'global', label: '全局', key: 'mode_global_short', icon: Globe },
  { value: 'direct', label: '直连', key: 'mode_direct_short', icon: Unplug },
];

const locationOf = (country: CountryEntry): LocationChoice => ({ id: country.code, country: country.name, flagCode: country.code });

export interface NodeListScreenProps {
  onConnect: (location: LocationChoice, node?: NodeEntry) => void;
  onFastest: () => void;
}

export function NodeListScreen({ onConnect, onFastest }: NodeListScreenProps) {
  const { t, tc } = useLanguage();
  const countryName = useCountryName();
  const tk = useKeyedText();
  const { groupedNodes, loading, fetchSubscription } = useSubscription();
  const delays = useDelayCache();
  const proxy = useProxyMode();
  const [query, setQuery] = useState('');
  const [expanded, setExpanded] = useState<string | null>(null);
  const forcedTest = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const totalCount = groupedNodes?.totalCount ?? 0;
  const cacheValid = delays.isCacheValid;
  const { testAllDelays } = delays;
  useEffect(() => {
    if (totalCount === 0 || cacheValid) return;
    const timer = setTimeout(() => void testAllDelays().catch(() => undefined), DELAY_TEST_DELAY_MS);
    return () => clearTimeout(timer);
  }, [totalCount, cacheValid, testAllDelays]);
  useEffect(() => () => clearTimeout(forcedTest.current), []);

  const countries = useMemo(
    () => filterCountries(groupedNodes, query, (country) => countryName(country.code, country.name)),
    [groupedNodes, query, countryName],
  );

  const refresh = async () => {
    try {
      await fetchSubscription();
    } finally {
      clearTimeout(forcedTest.current);
      forcedTest.current = setTimeout(() => void testAllDelays(true).catch(() => undefined), FORCED_TEST_AFTER_REFRESH_MS);
    }
  };

  return (
    <div data-testid="node-list" className="flex h-full flex-col">
      <div className="flex shrink-0 flex-col gap-3 px-4 pt-4 pb-2">
        <div className="flex items-center justify-between">
          <h1 className="text-xl font-bold">{t('nodes_title')}</h1>
          {delays.testing && (
            <span data-testid="delay-testing" className="flex items-center gap-1 text-xs text-muted-foreground">
              <Loader2 className="h-3.5 w-3.5 animate-spin" aria-hidden />
              {progressText(delays.progress, t) ?? t('testing')}
            </span>
          )}
          {!delays.testing && delays.failure && (
            <span data-testid="delay-failure" role="alert" className="text-xs text-destructive">
              {t(delays.failure)}
            </span>
          )}
        </div>
        <Input
          data-testid="node-search"
          type="search"
          value={query}
          onChange={(event) => setQuery(event.target.value)}
          placeholder={t('search_nodes')}
          leadingIcon={<Search className="h-4 w-4" aria-hidden />}
        />
        <div data-testid="mode-switch" className="grid grid-cols-3 gap-2">
          {MODE_BUTTONS.map(({ value, label, key, icon: Icon }) => {
            const current = proxy.mode === value;
            return (
              <button
                key={value}
                type="button"
                data-mode={value}
                aria-pressed={current}
                disabled={proxy.switching}
                onClick={() => void proxy.setMode(value).catch(() => undefined)}
                className={mergeClassNames(
                  'flex h-9 items-center justify-center gap-1.5 rounded-lg border text-xs font-medium transition-colors disabled:opacity-50',
                  current ? 'border-primary bg-primary/15 text-primary' : 'border-border bg-card text-muted-foreground hover:bg-secondary',
                )}
              >
                <Icon className="h-3.5 w-3.5" aria-hidden />
                {tk(key, label)}
              </button>
            );
          })}
        </div>
        <RefreshFailureNotice />
      </div>
      <PullToRefresh onRefresh={refresh} disabled={loading} className="min-h-0 flex-1 px-4">
        {countries.length === 0 ? (
          loading ? (
            <div className="flex justify-center py-12">
              <Loader2 className="h-6 w-6 animate-spin text-muted-foreground" aria-hidden />
            </div>
          ) : (
            <div className="flex flex-col items-center gap-2 py-12 text-muted-foreground">
              <Wifi className="h-8 w-8" aria-hidden />
              <span className="text-sm">{t('no_servers_found')}</span>
            </div>
          )
        ) : (
          <div className="flex flex-col gap-2 pb-4">
            {query.trim() === '' && totalCount > 0 && (
              <button
                type="button"
                data-testid="fastest-choice"
                onClick={onFastest}
                className="flex items-center gap-3 rounded-2xl border border-primary/40 bg-primary/10 p-3 text-left"
              >
                <span className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-primary text-primary-foreground">
                  <Zap className="h-5 w-5" aria-hidden />
                </span>
                <span className="min-w-0 flex-1">
                  <span className="flex items-center gap-1 text-sm font-semibold">
                    {t('fastest_server')}
                    <Sparkles className="h-3.5 w-3.5 text-primary" aria-hidden />
                  </span>
                  <span className="block truncate text-xs text-muted-foreground">{t('auto_select_best')}</span>
                </span>
                <span className="shrink-0 text-xs text-muted-foreground">
                  {tc('node_count', totalCount)}
                </span>
              </button>
            )}
            {countries.map((country) => {
              const nodes = groupedNodes?.nodesByCountry[country.code] ?? [];
              const best = delays.getCountryBestDelay(nodes);
              const open = expanded === country.code;
              return (
                <div key={country.code} data-country={country.code} className="overflow-hidden rounded-2xl border border-border bg-card">
                  <div
                    role="button"
                    tabIndex={0}
                    aria-expanded={open}
                    onClick={() => setExpanded(open ? null : country.code)}
                    onKeyDown={(event) => {
                      if (event.key === 'Enter' || event.key === ' ') setExpanded(open ? null : country.code);
                    }}
                    className="flex cursor-pointer items-center gap-3 p-3"
                  >
                    <FlagIcon code={country.code} size={32} />
                    <span className="min-w-0 flex-1">
                      <span className="block truncate text-sm font-semibold">{countryName(country.code, country.name)}</span>
                      <span className="block text-xs text-muted-foreground">
                        {tc('server_count', nodes.length)}
                      </span>
                    </span>
                    {best !== null && <span className={mergeClassNames('shrink-0 text-xs font-medium', delayColour(best))}>{best}ms</span>}
                    <button
                      type="button"
                      data-testid="country-connect"
                      onClick={(event) => {
                        event.stopPropagation();
                        onConnect(locationOf(country), nodes[0]);
                      }}
                      className="shrink-0 rounded-lg bg-primary px-3 py-1.5 text-xs font-medium text-primary-foreground hover:bg-primary/90"
                    >
                      {t('connect')}
                    </button>
                    <ChevronDown
                      className={mergeClassNames('h-4 w-4 shrink-0 text-muted-foreground transition-transform', open && 'rotate-180')}
                      aria-hidden
                    />
                  </div>
                  {open && (
                    <ul className="border-t border-border">
                      {nodes.map((node) => {
                        const display = delays.getDelayDisplay(node.name);
                        return (
                          <li key={node.name}>
                            <button
                              type="button"
                              data-node={node.name}
                              onClick={() => onConnect(locationOf(country), node)}
                              className="flex w-full items-center gap-3 px-4 py-2.5 text-left hover:bg-secondary"
                            >
                              <span className="min-w-0 flex-1">
                                <span className="block truncate text-sm">{visibleName(node.name)}</span>
                                <span className="block text-[10px] tracking-wide text-muted-foreground uppercase">{node.protocol}</span>
                              </span>
                              {display && <span className={mergeClassNames('shrink-0 text-xs', display.color)}>{display.text}</span>}
                              <ChevronRight className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden />
                            </button>
                          </li>
                        );
                      })}
                    </ul>
                  )}
                </div>
              );
            })}
          </div>
        )}
      </PullToRefresh>
    </div>
  );
}
