// The live traffic graph of the status bar: the core's whole traffic or only what leaves
// through a proxy, 120 samples, fed by `traffic-update` while connected and visible.

import { ArrowDown, ArrowUp } from 'lucide-react';
import { lazy, memo, Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

import { command, subscribe } from '../shell/backend';
import { useKeyedText, useLanguage } from '../shell/i18n/LanguageProvider';
import { isWindowVisible } from '../shared/useWindowVisibility';
import {
  INITIAL_PEAK,
  axisTop,
  nextPeak,
  proxySpeeds,
  pushSample,
  zeroSamples,
  type Counters,
  type Speeds,
  type TrafficSample,
} from './trafficSamples';
import { Tooltip } from '../shared/ui/Tooltip';

const TrafficChart = lazy(() => import('./TrafficChart'));

export type TrafficMode = 'all' | 'proxy';

const ZERO: Speeds = { upload: 0, download: 0 };

export const TrafficStats = memo(function TrafficStats({
  mode,
  speeds,
  onToggle,
}: {
  mode: TrafficMode;
  speeds: Speeds;
  onToggle: () => void;
}) {
  const tk = useKeyedText();
  const { t } = useLanguage();
  return (
    <div className="flex min-w-0 flex-wrap items-center justify-between gap-x-2 gap-y-0.5 text-xs">
      <div className="flex min-w-0 items-center gap-1.5">
        <span className="min-w-0 leading-tight font-medium break-words">{tk('realtime_speed', '实时流量')}</span>
        <Tooltip label={t(mode === 'all' ? 'traffic_mode_to_proxy' : 'traffic_mode_to_all')} align="start">
          <button
            type="button"
            data-testid="traffic-mode"
            className={`shrink-0 rounded px-1.5 py-0.5 text-xs whitespace-nowrap ${mode === 'all' ? 'bg-secondary text-muted-foreground' : 'bg-primary/15 text-primary'}`}
            onClick={onToggle}
          >
            {mode === 'all' ? tk('all', '全部') : t('traffic_mode_proxy')}
          </button>
        </Tooltip>
      </div>
      <div className="flex shrink-0 items-center gap-2 whitespace-nowrap tabular-nums">
        <span className="flex items-center gap-1" data-testid="download-speed">
          <ArrowDown className="h-3 w-3 text-accent" aria-hidden />
          {Math.round(speeds.download)} KB/s
        </span>
        <span className="flex items-center gap-1" data-testid="upload-speed">
          <ArrowUp className="h-3 w-3 text-primary" aria-hidden />
          {Math.round(speeds.upload)} KB/s
        </span>
      </div>
    </div>
  );
});

// `tick` is the status bar's clock: the figures that came in since its last tick are shown with
// the next one, in the same frame as the clock, so the bar draws once a second, not twice.
export function TrafficGraph({ isConnected, tick }: { isConnected: boolean; tick: number }) {
  const [samples, setSamples] = useState<TrafficSample[]>(zeroSamples);
  const [speeds, setSpeeds] = useState<Speeds>(ZERO);
  const [mode, setMode] = useState<TrafficMode>('all');
  const [peak, setPeak] = useState(INITIAL_PEAK);
  const modeRef = useRef(mode);
  modeRef.current = mode;
  const lastAll = useRef<Speeds>(ZERO);
  const lastProxy = useRef<Speeds>(ZERO);
  const counters = useRef<Counters>(new Map());
  const shown = useRef(true);
  const pending = useRef<Speeds[]>([]);

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
      command('stop_traffic_events').catch(() => undefined);
    };
  }, []);

  useEffect(() => {
    if (!isConnected) {
      setSamples(zeroSamples());
      setSpeeds(ZERO);
      setPeak(INITIAL_PEAK);
      lastAll.current = ZERO;
      lastProxy.current = ZERO;
      counters.current = new Map();
      pending.current = [];
      return;
    }
    let active = true;
    command('start_traffic_events').catch(() => undefined);
    const unlisten = subscribe('traffic-update', async (event) => {
      if (!shown.current || !isWindowVisible()) return;
      const all = { upload: event.payload.upload_speed / 1024, download: event.payload.download_speed / 1024 };
      lastAll.current = all;
      let chosen = all;
      if (modeRef.current === 'proxy') {
        try {
          const snapshot = await command('get_connections');
          const result = proxySpeeds(snapshot?.connections ?? [], counters.current);
          counters.current = result.counters;
          lastProxy.current = result.speeds;
        } catch {
          // the last proxy-only speeds stand
        }
        if (!active || !shown.current) return;
        chosen = lastProxy.current;
      }
      pending.current.push(chosen);
    });
    return () => {
      active = false;
      unlisten();
      command('stop_traffic_events').catch(() => undefined);
    };
  }, [isConnected]);

  // Before the frame is drawn: the clock's change and these figures go out in one frame.
  useLayoutEffect(() => {
    const taken = pending.current;
    if (taken.length === 0) return;
    pending.current = [];
    const time = Date.now();
    setSpeeds(taken[taken.length - 1]);
    setSamples((list) => taken.reduce((held, speeds) => pushSample(held, { time, upload: speeds.upload, download: speeds.download }), list));
    setPeak((value) => taken.reduce(nextPeak, value));
  }, [tick]);

  const toggle = useCallback(() => {
    const next: TrafficMode = modeRef.current === 'all' ? 'proxy' : 'all';
    modeRef.current = next;
    setMode(next);
    pending.current = [];
    setSamples(zeroSamples());
    setPeak(INITIAL_PEAK);
    setSpeeds(next === 'all' ? lastAll.current : lastProxy.current);
  }, []);

  return (
    <div data-testid="traffic-graph" data-peak={peak} className="flex min-w-0 flex-1 flex-col gap-1 self-stretch overflow-hidden py-3">
      <TrafficStats mode={mode} speeds={speeds} onToggle={toggle} />
      <div className="relative flex-1">
        <div className="pointer-events-none absolute inset-0 flex flex-col justify-evenly">
          <div className="h-px bg-border/40" />
          <div className="h-px bg-border/40" />
          <div className="h-px bg-border/40" />
        </div>
        <Suspense fallback={null}>
          <TrafficChart samples={samples} top={axisTop(peak)} />
        </Suspense>
      </div>
    </div>
  );
}
