// The latest delay test of every node, one cache for the whole page, valid for five minutes.

import { useSyncExternalStore } from 'react';

import { command, subscribe as onBackendEvent, type NodeEntry } from '../../shell/backend';
import { activeText, fillText } from '../../shell/i18n/translations';
import { parseAppError } from '../errors';

export const DELAY_CACHE_MS = 300_000;
export const DELAY_TEST_TIMEOUT_MS = 5000;

export interface DelayDisplay {
  text: string;
  color: string;
}

/** How far the running test has come, in nodes. */
export interface DelayProgress {
  done: number;
  total: number;
}

interface CacheState {
  delays: ReadonlyMap<string, number>;
  testedAt: number;
  testing: boolean;
  /** Why the last test could not run: a key of the text table; null after one that ran. */
  failure: string | null;
}

const idle: CacheState = { delays: new Map(), testedAt: 0, testing: false, failure: null };
let state: CacheState = idle;
/**
 * The running test's progress, as the back end reports it (null before its first report). Kept
 * apart from the results: a test of 20,000 nodes sends about a hundred reports, and each of them
 * would otherwise render every screen that shows delays (the node panel with its list) anew,
 * while only the line that says how far the test has come changes.
 */
let progress: DelayProgress | null = null;

/** The code of a test refused because no core runs: said as such, in the page's language. */
export const CORE_NOT_RUNNING = 'E1003';

/** The text table's key for a refused test. */
export function delayFailureKey(error: unknown): string {
  return parseAppError(error).code === CORE_NOT_RUNNING ? 'delay_core_not_running' : 'delay_test_failed';
}

/** "Testing 12 / 40" in the page's language; null when nothing is reported yet. */
export function progressText(progress: DelayProgress | null, text: (key: string) => string): string | null {
  if (!progress || progress.total <= 0) return null;
  return fillText(text('delay_test_progress'), { done: Math.min(progress.done, progress.total), total: progress.total });
}
let inFlight: Promise<void> | null = null;
const subscribers = new Set<() => void>();
const progressSubscribers = new Set<() => void>();

function publish(next: Partial<CacheState>): void {
  state = { ...state, ...next };
  for (const subscriber of [...subscribers]) subscriber();
}

function publishProgress(next: DelayProgress | null): void {
  if (next === progress) return;
  progress = next;
  for (const subscriber of [...progressSubscribers]) subscriber();
}

// Reports come in bursts (several in one task when the machine is busy); nothing can show more
// than one of them a frame, so the latest is shown at the next frame and the rest are dropped.
// A hidden page draws no frames and shows none, which is all it could do with them.
const nextFrame = (run: () => void): (() => void) => {
  if (typeof requestAnimationFrame === 'function') {
    const frame = requestAnimationFrame(run);
    return () => cancelAnimationFrame(frame);
  }
  const timer = setTimeout(run, 16);
  return () => clearTimeout(timer);
};

/**
 * Whether a recent test still holds, so an automatic one may be skipped. A test in which no node
 * answered stays on screen as failed but holds nothing: the core may simply not have been up yet
 * (on a slow machine the page's own start of it can outlast the back end's wait), and the test
 * when it comes up must run.
 */
export function isCacheValid(now = Date.now()): boolean {
  if (now - state.testedAt >= DELAY_CACHE_MS) return false;
  for (const delay of state.delays.values()) if (delay > 0) return true;
  return false;
}

/**
 * The cache after a test: each answered node takes what this test found (a time-out included),
 * and a node the answer leaves out keeps the one last measured. A test that raced a start or a
 * reload of the core is measured again by the back end once the core answers, so a test in which
 * every node failed is what the nodes did and shows as such.
 */
export function mergeResults(
  previous: ReadonlyMap<string, number>,
  results: readonly { name: string; delay: number }[],
): ReadonlyMap<string, number> {
  const delays = new Map(previous);
  for (const result of results) if (result.delay !== 0) delays.set(result.name, result.delay);
  return delays;
}

let testsBegun = 0;

/**
 * A name for one test of this page. The back end names the test in each of its progress reports,
 * and another window (or another page in the same browser) may be testing at the same moment:
 * the page follows only the reports of its own test.
 */
export function newDelayTestId(): string {
  testsBegun += 1;
  const unique = globalThis.crypto?.randomUUID?.() ?? `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  return `${unique}-${testsBegun}`;
}

export function testAllDelays(force = false): Promise<void> {
  if (inFlight) return inFlight;
  if (!force && isCacheValid()) return Promise.resolve();
  publishProgress(null);
  publish({ testing: true, failure: null });
  const testId = newDelayTestId();
  let latest: DelayProgress | null = null;
  let cancelFrame: (() => void) | null = null;
  const stopReports = onBackendEvent('delay-test-progress', (event) => {
    const { testId: reported, done, total } = event.payload ?? {};
    if (reported !== testId) return;
    if (typeof done !== 'number' || typeof total !== 'number') return;
    latest = { done, total };
    cancelFrame ??= nextFrame(() => {
      cancelFrame = null;
      publishProgress(latest);
    });
  });
  const stopProgress = () => {
    stopReports();
    cancelFrame?.();
    cancelFrame = null;
  };
  const run = (async () => {
    try {
      const answer = await command('test_all_delay', { timeout: DELAY_TEST_TIMEOUT_MS, testId });
      if (answer && Array.isArray(answer.results)) {
        state = { ...state, delays: mergeResults(state.delays, answer.results), testedAt: Date.now() };
      }
    } catch (error) {
      // the previous results stay; the reason is said
      state = { ...state, failure: delayFailureKey(error) };
    } finally {
      stopProgress();
      inFlight = null;
      publishProgress(null);
      publish({ testing: false });
    }
  })();
  inFlight = run;
  return run;
}

export function getDelay(name: string): number | undefined {
  return state.delays.get(name);
}

export function getDelayDisplay(name: string): DelayDisplay | null {
  const delay = state.delays.get(name);
  if (delay === undefined) return null;
  if (delay === -1) return { text: activeText('delay_timeout'), color: 'text-destructive' };
  return { text: `${delay}ms`, color: delayColour(delay) };
}

/** The colour class of a measured delay: accent below 100 ms, primary below 300, yellow below 500. */
export function delayColour(delay: number): string {
  if (delay < 100) return 'text-accent';
  if (delay < 300) return 'text-primary';
  if (delay < 500) return 'text-yellow-500';
  return 'text-destructive';
}

const measured = (name: string): number | undefined => {
  const delay = state.delays.get(name);
  return delay !== undefined && delay > 0 ? delay : undefined;
};

export function getCountryBestDelay(nodes: readonly NodeEntry[]): number | null {
  let best: number | null = null;
  for (const node of nodes) {
    const delay = measured(node.name);
    if (delay !== undefined && (best === null || delay < best)) best = delay;
  }
  return best;
}

export function getCountryBestNode(nodes: readonly NodeEntry[]): NodeEntry | undefined {
  let best: NodeEntry | undefined;
  let bestDelay = Infinity;
  for (const node of nodes) {
    const delay = measured(node.name);
    if (delay !== undefined && delay < bestDelay) {
      best = node;
      bestDelay = delay;
    }
  }
  return best ?? nodes[0];
}

export function getFastestDelay(): number | null {
  let best: number | null = null;
  for (const delay of state.delays.values()) if (delay > 0 && (best === null || delay < best)) best = delay;
  return best;
}

export function getTopNLowestLatency(nodes: readonly NodeEntry[], n: number): NodeEntry[] {
  return nodes
    .map((node, index) => ({ node, index, delay: measured(node.name) }))
    .filter((entry): entry is { node: NodeEntry; index: number; delay: number } => entry.delay !== undefined)
    .sort((a, b) => a.delay - b.delay || a.index - b.index)
    .slice(0, n)
    .map((entry) => entry.node);
}

export function clearCache(): void {
  publish({ delays: new Map(), testedAt: 0 });
}

function subscribe(callback: () => void): () => void {
  subscribers.add(callback);
  return () => subscribers.delete(callback);
}

const snapshot = () => state;

function subscribeProgress(callback: () => void): () => void {
  progressSubscribers.add(callback);
  return () => progressSubscribers.delete(callback);
}

const progressSnapshot = () => progress;

/** How far the running test has come (null while none runs or before its first report). */
export function useDelayProgress(): DelayProgress | null {
  return useSyncExternalStore(subscribeProgress, progressSnapshot, progressSnapshot);
}

/**
 * The delays and the state of the test, without its progress: a screen that shows the progress
 * in a component of its own renders only that at each report.
 */
export function useDelayResults() {
  const current = useSyncExternalStore(subscribe, snapshot, snapshot);
  return {
    delays: current.delays,
    testing: current.testing,
    failure: current.failure,
    isCacheValid: isCacheValid(),
    testAllDelays,
    getDelay,
    getDelayDisplay,
    getCountryBestDelay,
    getCountryBestNode,
    getFastestDelay,
    getTopNLowestLatency,
    clearCache,
  };
}

/** The delays, the state of the test and its progress: renders at every shown progress report. */
export function useDelayCache() {
  return { ...useDelayResults(), progress: useDelayProgress() };
}

/** A fresh page for each test case. */
export function resetDelayCacheForTests(): void {
  state = idle;
  progress = null;
  inFlight = null;
}
