// The TV's server choice: the fastest server and one card per country, then a country's nodes.

import { ArrowLeft, Loader2, RefreshCw, Zap } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { useEffect, useRef, useState } from 'react';

import type { CountryEntry, NodeEntry } from '../shell/backend';
import { useLanguage } from '../shell/i18n/LanguageProvider';
import { useCountryName } from '../shared/useCountryName';
import { progressText, useDelayCache } from '../shared/connection/delayCache';
import type { ConnectionState } from '../shared/connection/useConnection';
import { FlagIcon } from '../shared/FlagIcon';
import { AUTO_LOCATION, mergeClassNames, visibleName, type LocationChoice } from '../shared/format';
import { useSubscription } from '../shared/SubscriptionProvider';
import { FocusableButton, FocusableNodeCard, useTVFocus } from './focus';
import { navigableElements } from './keyNavigation';

export interface TVCountriesScreenProps {
  onSelect: (location: LocationChoice, node?: NodeEntry) => void;
  activeLocation?: LocationChoice;
  connectionState: ConnectionState;
}

/** A delay as the badge shows it: nothing unknown, "timeout" for -1, else "{n}ms" in its colour. */
export function delayBadge(delay: number | null | undefined): { text: string; tone: 'good' | 'fair' | 'bad' } | null {
  if (delay === null || delay === undefined) return null;
  if (delay === -1) return { text: 'timeout', tone: 'bad' };
  return { text: `${delay}ms`, tone: delay > 500 ? 'bad' : delay > 200 ? 'fair' : 'good' };
}

const locationOf = (country: CountryEntry): LocationChoice => ({ id: country.code, country: country.name, flagCode: country.code });

export function TVCountriesScreen({ onSelect, activeLocation, connectionState }: TVCountriesScreenProps) {
  const { t, tc } = useLanguage();
  const countryName = useCountryName();
  const { groupedNodes, loading, fetchSubscription } = useSubscription();
  const delays = useDelayCache();
  const { activeRegion } = useTVFocus();
  const [open, setOpen] = useState<CountryEntry | null>(null);
  const firstCard = useRef<HTMLButtonElement>(null);

  const countries = groupedNodes?.countries ?? [];
  const hasNodes = (groupedNodes?.totalCount ?? 0) > 0;

  // The delay test follows the nodes, a moment after they arrive.
  useEffect(() => {
    if (!hasNodes) return;
    const timer = setTimeout(() => void delays.testAllDelays(false), 500);
    return () => clearTimeout(timer);
  }, [hasNodes, groupedNodes, delays.testAllDelays]);

  // The first card takes the focus whenever the grid or a country's node list is shown while the
  // content has the focus. A list that only grew or shrank (a refresh, nodes arriving late) leaves
  // the user on the card they moved to.
  const screen = useRef<HTMLDivElement>(null);
  const focusedFor = useRef<{ open: CountryEntry | null } | null>(null);
  useEffect(() => {
    if (activeRegion !== 'content') {
      focusedFor.current = null;
      return;
    }
    const frame = requestAnimationFrame(() => {
      const sameList = focusedFor.current !== null && focusedFor.current.open === open;
      focusedFor.current = { open };
      const active = document.activeElement;
      if (sameList && active instanceof HTMLElement && screen.current?.contains(active) && navigableElements().includes(active)) return;
      firstCard.current?.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [activeRegion, open, countries.length]);

  const refresh = async () => {
    await fetchSubscription();
    setTimeout(() => void delays.testAllDelays(true), 1000);
  };

  const connectedTo = (code: string) => connectionState === 'connected' && activeLocation?.id === code;

  const choose = (country: CountryEntry) => {
    const nodes = groupedNodes?.nodesByCountry[country.code] ?? [];
    if (nodes.length === 1) onSelect(locationOf(country), nodes[0]);
    else setOpen(country);
  };

  return (
    <div ref={screen} className="tv-screen" data-testid="tv-countries">
      <header className="tv-screen-header">
        {open ? (
          <FocusableButton variant="plain" focusKey="countries-back" onClick={() => setOpen(null)}>
            <ArrowLeft size={24} aria-hidden /> {t('back')}
          </FocusableButton>
        ) : null}
        <h2>{t('select_server')}</h2>
        {delays.testing && (
          <span className="tv-muted tv-small">
            <Loader2 className="tv-spin" size={18} aria-hidden /> {progressText(delays.progress, t) ?? t('testing')}
          </span>
        )}
        {!delays.testing && delays.failure && <span className="tv-muted tv-small">{t(delays.failure)}</span>}
        <FocusableButton
          variant="plain"
          focusKey="countries-refresh"
          className="tv-push-right"
          disabled={loading}
          onClick={() => void refresh()}
          aria-label={t('refresh_subscription')}
        >
          <RefreshCw size={24} className={loading ? 'tv-spin' : undefined} aria-hidden />
        </FocusableButton>
      </header>

      {loading && countries.length === 0 ? (
        <div className="tv-pairing-status">
          <Loader2 className="tv-spin" size={56} aria-hidden />
          <p>{t('loading')}</p>
        </div>
      ) : (
        <AnimatePresence mode="wait">
          {open === null ? (
            <motion.div key="grid" className="tv-grid tv-grid-4" data-testid="tv-country-grid">
              <FocusableNodeCard ref={firstCard} focusKey="auto-connect" onClick={() => onSelect({ ...AUTO_LOCATION })}>
                <Zap size={44} className="tv-accent-text" aria-hidden />
                <span className="tv-node-title">{t('fastest_server')}</span>
                <span className="tv-muted tv-small">{t('auto_select_best')}</span>
              </FocusableNodeCard>
              {countries.map((country, index) => {
                const nodes = groupedNodes?.nodesByCountry[country.code] ?? [];
                const badge = delayBadge(delays.getCountryBestDelay(nodes));
                return (
                  <FocusableNodeCard
                    key={country.code}
                    focusKey={`country-${country.code}`}
                    data-grid-index={index + 1}
                    className={activeLocation?.id === country.code ? 'tv-node-card--active' : undefined}
                    onClick={() => choose(country)}
                  >
                    <FlagIcon code={country.code} size={48} />
                    <span className="tv-node-title">{countryName(country.code, country.name)}</span>
                    <span className="tv-muted tv-small">
                      {tc('node_count', nodes.length)}
                    </span>
                    {/* The badge's line is held before the delay is known: a card that grew
                        when it came would move the cards below it under the remote's focus. */}
                    {badge ? (
                      <span className={`tv-delay tv-delay--${badge.tone}`}>{badge.text}</span>
                    ) : (
                      <span className="tv-delay" style={{ visibility: 'hidden' }} aria-hidden data-testid="delay-placeholder">
                        0ms
                      </span>
                    )}
                    {connectedTo(country.code) && <span className="tv-status-dot tv-status-dot--on tv-corner-dot" />}
                  </FocusableNodeCard>
                );
              })}
            </motion.div>
          ) : (
            <motion.div key={open.code} initial={{ opacity: 0, x: 50 }} animate={{ opacity: 1, x: 0 }} transition={{ duration: 0.25 }}>
              <h3 className="tv-country-title">
                <FlagIcon code={open.code} size={32} /> {countryName(open.code, open.name)}
              </h3>
              <div className="tv-grid tv-grid-3" data-testid="tv-node-grid">
                {(groupedNodes?.nodesByCountry[open.code] ?? []).map((node, index) => (
                  <FocusableNodeCard
                    key={node.name}
                    ref={index === 0 ? firstCard : undefined}
                    focusKey={`node-${node.name}`}
                    className={mergeClassNames(connectedTo(open.code) && 'tv-node-card--active')}
                    onClick={() => onSelect(locationOf(open), node)}
                  >
                    <span className="tv-node-title">{visibleName(node.name)}</span>
                    <span className="tv-muted tv-small">{node.protocol.toUpperCase()}</span>
                  </FocusableNodeCard>
                ))}
              </div>
            </motion.div>
          )}
        </AnimatePresence>
      )}
      <p className="tv-hint-line">
        <kbd>◀▶▲▼</kbd> {t('navigate')} <kbd>OK</kbd> {t('select')} <kbd>BACK</kbd> {t('go_back')}
      </p>
    </div>
  );
}
