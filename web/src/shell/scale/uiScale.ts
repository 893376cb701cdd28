// The zoom of the desktop window: the desktop layout is drawn for 1100 x 720 logical pixels and
// the whole window (page zoom and window size together) is scaled to fit the screen.

import type { WindowHandle } from '../ipc';

export const DESIGN_WIDTH = 1100;
export const DESIGN_HEIGHT = 720;
export const MIN_SCALE = 0.5;
export const MAX_SCALE = 1.25;
export const UI_SCALE_STORAGE_KEY = 'ui-scale-preference';

/** The fixed steps the desktop settings offer beside the automatic zoom. */
export const SCALE_STEPS: readonly number[] = [0.5, 0.65, 0.8, 0.9, 1, 1.1, 1.25];

export interface UiScalePreference {
  scale: number;
  isAuto?: boolean;
}

export interface LogicalSize {
  width: number;
  height: number;
}

export function clampScale(scale: number): number {
  return Math.min(MAX_SCALE, Math.max(MIN_SCALE, scale));
}

/** At most 60% of the screen in each direction, never above 1, never below 0.5. */
export function computeAutoScale(screen: LogicalSize): number {
  const ratio = Math.max(DESIGN_WIDTH / screen.width, DESIGN_HEIGHT / screen.height);
  const scale = ratio > 0.6 ? 0.6 / ratio : 1;
  return clampScale(scale);
}

/** The window's logical size at a zoom; halves round up. */
export function windowSizeFor(scale: number): LogicalSize {
  return { width: Math.round(DESIGN_WIDTH * scale), height: Math.round(DESIGN_HEIGHT * scale) };
}

/** Page zoom first, then the window size; any failure is ignored. */
export async function applyUiScale(win: WindowHandle, scale: number): Promise<void> {
  try {
    await win.setZoom(scale);
    const size = windowSizeFor(scale);
    await win.setLogicalSize(size.width, size.height);
  } catch {
    // no window behind the page, or the window refused: the zoom stays as it is
  }
}

/** The current screen in logical pixels, or null when there is no monitor to read. */
export async function logicalScreenSize(win: WindowHandle): Promise<LogicalSize | null> {
  const monitor = await win.currentMonitor();
  if (!monitor) return null;
  const factor = await win.scaleFactor();
  return { width: monitor.size.width / factor, height: monitor.size.height / factor };
}

/** The stored preference; text that cannot be read, or a record without a number, counts as none. */
export function readScalePreference(storage: Storage = window.localStorage): UiScalePreference | null {
  try {
    const text = storage.getItem(UI_SCALE_STORAGE_KEY);
    if (text === null) return null;
    const value: unknown = JSON.parse(text);
    if (value === null || typeof value !== 'object') return null;
    const { scale, isAuto } = value as { scale?: unknown; isAuto?: unknown };
    if (typeof scale !== 'number' || !Number.isFinite(scale)) return null;
    return { scale, isAuto: isAuto === true };
  } catch {
    return null;
  }
}

export function writeScalePreference(preference: Required<UiScalePreference>, storage: Storage = window.localStorage): void {
  try {
    storage.setItem(UI_SCALE_STORAGE_KEY, JSON.stringify({ scale: preference.scale, isAuto: preference.isAuto }));
  } catch {
    // storage refused: the zoom holds for this page only
  }
}
