// The zoom of the desktop window: the desktop layout is drawn for 1100 x 720 logical pixels.
// A fixed zoom scales the whole window (page zoom and window size together). The automatic one
// opens the window at a size the work area allows with readable text and then follows the
// window's size as the user changes it, down to a floor below which the zoom stays and the
// layout reflows into the smaller page instead.

import type { WindowHandle } from '../ipc';

export const DESIGN_WIDTH = 1100;
export const DESIGN_HEIGHT = 720;
export const MIN_SCALE = 0.5;
export const MAX_SCALE = 1.25;
export const UI_SCALE_STORAGE_KEY = 'ui-scale-preference';
/** The automatic zoom's floor: the smallest text of the layout (the rail's 12 px labels) stays at 10 px or more. */
export const AUTO_FLOOR = 0.85;
/** The share of the work area the first window may take in each direction. */
export const FIRST_WINDOW_SHARE = 0.9;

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

/** The automatic zoom for a window of this logical size: the design fills it, within [AUTO_FLOOR, MAX_SCALE]. */
export function scaleForWindow(size: LogicalSize): number {
  const fit = Math.min(size.width / DESIGN_WIDTH, size.height / DESIGN_HEIGHT);
  if (!Number.isFinite(fit) || fit <= 0) return AUTO_FLOOR;
  return Math.min(MAX_SCALE, Math.max(AUTO_FLOOR, fit));
}

/**
 * The first window's logical size under the automatic zoom: the design at 100 % when 90 % of the
 * work area holds it, else shrunk to that share, never below the floor's size, and never beyond
 * the work area itself (there the layout reflows).
 */
export function firstWindowSize(workArea: LogicalSize): LogicalSize {
  const fit = Math.min(1, (FIRST_WINDOW_SHARE * workArea.width) / DESIGN_WIDTH, (FIRST_WINDOW_SHARE * workArea.height) / DESIGN_HEIGHT);
  const size = windowSizeFor(Math.max(AUTO_FLOOR, fit));
  return { width: Math.min(size.width, Math.floor(workArea.width)), height: Math.min(size.height, Math.floor(workArea.height)) };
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

/** The current monitor's work area (else its whole size) in logical pixels, or null when there is no monitor to read. */
export async function logicalWorkArea(win: WindowHandle): Promise<LogicalSize | null> {
  const monitor = await win.currentMonitor();
  if (!monitor) return null;
  const factor = await win.scaleFactor();
  const area = monitor.workArea?.size ?? monitor.size;
  return { width: area.width / factor, height: area.height / factor };
}

/** The window's inner size in logical pixels. */
export async function logicalWindowSize(win: WindowHandle): Promise<LogicalSize> {
  const [size, factor] = await Promise.all([win.innerSize(), win.scaleFactor()]);
  return { width: size.width / factor, height: size.height / factor };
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
