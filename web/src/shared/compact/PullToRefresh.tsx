// A scrolling container that refreshes when pulled down from its top: the indicator follows the
// finger at half its travel (capped at 1.5 thresholds), arms at the threshold and runs the
// refresh on release.

import { ArrowDown, Check, Loader2 } from 'lucide-react';
import { motion, useSpring } from 'motion/react';
import { useCallback, useEffect, useRef, useState, type ReactNode, type TouchEvent } from 'react';

import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { mergeClassNames } from '../format';

export type PullState = 'idle' | 'pulling' | 'ready' | 'refreshing' | 'success';

export const SUCCESS_SHOWN_MS = 500;

/** How far the indicator opens for a finger travel (downwards positive). */
export function pullDistance(travel: number, threshold: number): number {
  return Math.min(0.5 * Math.max(0, travel), 1.5 * threshold);
}

/** Opacity, scale and arrow turn of the indicator at a distance. */
export function indicatorLook(distance: number, threshold: number): { opacity: number; scale: number; rotate: number } {
  const reached = Math.min(1, Math.max(0, distance / threshold));
  const early = 0.3 * threshold;
  const opacity = distance <= 0 ? 0 : distance <= early ? (distance / early) * 0.5 : Math.min(1, 0.5 + ((distance - early) / (threshold - early)) * 0.5);
  return { opacity, scale: 0.5 + 0.5 * reached, rotate: 180 * reached };
}

// The text table keys of what the indicator says in each state.
const LINES: Record<PullState, string> = {
  idle: '',
  pulling: 'pull_to_refresh',
  ready: 'release_to_refresh',
  refreshing: 'refreshing',
  success: 'refresh_done',
};

export interface PullToRefreshProps {
  children: ReactNode;
  onRefresh: () => Promise<unknown>;
  threshold?: number;
  disabled?: boolean;
  className?: string;
  indicatorColor?: string;
}

export function PullToRefresh({
  children,
  onRefresh,
  threshold = 80,
  disabled = false,
  className,
  indicatorColor = 'hsl(var(--primary))',
}: PullToRefreshProps) {
  const { t } = useLanguage();
  const [state, setStateValue] = useState<PullState>('idle');
  const [distance, setDistance] = useState(0);
  const stateRef = useRef<PullState>('idle');
  const startY = useRef(0);
  const scrollTop = useRef(0);
  const alive = useRef(true);
  const successTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const height = useSpring(0, { stiffness: 400, damping: 40 });

  const setState = useCallback((next: PullState) => {
    stateRef.current = next;
    setStateValue(next);
  }, []);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      clearTimeout(successTimer.current);
    };
  }, []);

  const settle = useCallback(() => {
    setState('idle');
    setDistance(0);
    height.set(0);
  }, [height, setState]);

  const onTouchStart = (event: TouchEvent) => {
    if (disabled || stateRef.current === 'refreshing' || stateRef.current === 'success' || scrollTop.current > 0) return;
    startY.current = event.touches[0]?.clientY ?? 0;
    setState('pulling');
  };

  const onTouchMove = (event: TouchEvent) => {
    if (stateRef.current !== 'pulling' && stateRef.current !== 'ready') return;
    const travel = (event.touches[0]?.clientY ?? startY.current) - startY.current;
    if (travel < 0) return;
    const next = pullDistance(travel, threshold);
    setDistance(next);
    height.set(next);
    if (next >= threshold && stateRef.current === 'pulling') {
      setState('ready');
      navigator.vibrate?.(10);
    } else if (next < threshold && stateRef.current === 'ready') {
      setState('pulling');
    }
  };

  const onTouchEnd = async () => {
    if (stateRef.current !== 'ready') {
      if (stateRef.current === 'pulling') settle();
      return;
    }
    setState('refreshing');
    setDistance(threshold);
    height.set(0.6 * threshold);
    try {
      await onRefresh();
      if (!alive.current) return;
      setState('success');
      await new Promise<void>((resolve) => {
        successTimer.current = setTimeout(resolve, SUCCESS_SHOWN_MS);
      });
    } catch {
      // A failed refresh shows nothing more; the screen keeps what it had.
    }
    if (alive.current) settle();
  };

  const look = state === 'refreshing' || state === 'success' ? { opacity: 1, scale: 1, rotate: 180 } : indicatorLook(distance, threshold);

  return (
    <div
      data-testid="pull-to-refresh"
      data-state={state}
      className={mergeClassNames('relative h-full overflow-y-auto overscroll-contain', className)}
      onScroll={(event) => {
        scrollTop.current = event.currentTarget.scrollTop;
      }}
      onTouchStart={onTouchStart}
      onTouchMove={onTouchMove}
      onTouchEnd={() => void onTouchEnd()}
      onTouchCancel={() => void onTouchEnd()}
    >
      <motion.div data-testid="pull-indicator" style={{ height }} className="flex flex-col items-center justify-end overflow-hidden">
        <div
          className="flex flex-col items-center gap-1 pb-2"
          style={{ opacity: look.opacity, transform: `scale(${look.scale})` }}
        >
          <span
            className="flex h-8 w-8 items-center justify-center rounded-full border border-border bg-card shadow"
            style={{ color: state === 'success' ? 'rgb(34 197 94)' : indicatorColor }}
          >
            {state === 'refreshing' ? (
              <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
            ) : state === 'success' ? (
              <Check className="h-4 w-4" aria-hidden />
            ) : (
              <ArrowDown className="h-4 w-4" style={{ transform: `rotate(${look.rotate}deg)` }} aria-hidden />
            )}
          </span>
          {LINES[state] && <span className="text-xs text-muted-foreground">{t(LINES[state])}</span>}
        </div>
      </motion.div>
      {children}
    </div>
  );
}
