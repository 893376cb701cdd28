import { act, renderHook, waitFor } from '@testing-library/react';
import { createElement, type ReactNode } from 'react';
import { beforeEach, describe, expect, it } from 'vitest';

import type { Monitor, WindowHandle } from '../ipc';
import { UiScaleProvider, useUiScale } from './UiScaleProvider';
import { AUTO_FLOOR, firstWindowSize, scaleForWindow } from './uiScale';

describe('the first window under the automatic zoom', () => {
  it.each([
    [3840, 2160, 1100, 720, 1],
    [1920, 1080, 1100, 720, 1],
    [1920, 1040, 1100, 720, 1],
    [1366, 768, 1056, 691, 691 / 720],
    [1366, 738, 1015, 664, 664 / 720],
    // A 37 px panel on a 1366x768 screen.
    [1366, 731, 1005, 658, 1005 / 1100],
    [1280, 720, 990, 648, 0.9],
    // Below the floor the window takes the work area and the layout reflows.
    [1024, 600, 935, 600, AUTO_FLOOR],
    [800, 480, 800, 480, AUTO_FLOOR],
  ])('a %ix%i work area opens a %ix%i window at zoom %f', (width, height, windowWidth, windowHeight, zoom) => {
    const size = firstWindowSize({ width, height });
    expect(size).toEqual({ width: windowWidth, height: windowHeight });
    expect(scaleForWindow(size)).toBeCloseTo(zoom, 10);
  });

  it.each([
    [1280, 720, 1],
    [1100, 720, 1],
    [990, 648, 0.9],
    [2560, 1440, 1.25],
    [1100, 500, AUTO_FLOOR],
    [700, 450, AUTO_FLOOR],
    [0, 0, AUTO_FLOOR],
    [Number.NaN, 600, AUTO_FLOOR],
  ])('a %ix%i window has the automatic zoom %f', (width, height, zoom) => {
    expect(scaleForWindow({ width, height })).toBeCloseTo(zoom, 10);
  });
});

/** A window whose monitor and size can change, recording what the zoom did to it. */
class FakeWindow implements WindowHandle {
  readonly label = 'main';
  monitor: Monitor | null;
  factor: number;
  inner: { width: number; height: number } = { width: 800, height: 600 };
  zooms: number[] = [];
  sizes: [number, number][] = [];
  private scaleListeners = new Set<() => void>();

  constructor(width: number, height: number, factor = 1) {
    this.factor = factor;
    this.monitor = this.monitorOf(width, height, factor);
  }

  private monitorOf(width: number, height: number, factor: number): Monitor {
    // A panel of 30 logical pixels takes the top of the screen.
    return {
      size: { width: width * factor, height: height * factor },
      workArea: { size: { width: width * factor, height: (height - 30) * factor } },
      scaleFactor: factor,
    };
  }

  close = async () => {};
  minimize = async () => {};
  currentMonitor = async () => this.monitor;
  scaleFactor = async () => this.factor;
  setLogicalSize = async (width: number, height: number) => {
    this.sizes.push([width, height]);
    this.inner = { width, height };
  };
  setZoom = async (scale: number) => {
    this.zooms.push(scale);
  };
  onScaleChanged = async (handler: () => void) => {
    this.scaleListeners.add(handler);
    return () => this.scaleListeners.delete(handler);
  };
  innerSize = async () => ({ width: this.inner.width * this.factor, height: this.inner.height * this.factor });
  isMaximized = async () => false;
  isResizable = async () => true;
  toggleMaximize = async () => {};

  /** The user resizes the window (logical pixels); the page hears of it. */
  resizeTo(width: number, height: number) {
    this.inner = { width, height };
    window.dispatchEvent(new Event('resize'));
  }

  /** Moves the window onto a screen of another scale factor and notifies. */
  moveTo(width: number, height: number, factor: number) {
    this.factor = factor;
    this.monitor = this.monitorOf(width, height, factor);
    for (const listener of this.scaleListeners) listener();
  }

  get listening() {
    return this.scaleListeners.size;
  }
}

function mount(win: WindowHandle) {
  const wrapper = ({ children }: { children: ReactNode }) => createElement(UiScaleProvider, { window: win, children });
  return renderHook(() => useUiScale(), { wrapper });
}

const stored = () => localStorage.getItem('ui-scale-preference');

beforeEach(() => localStorage.clear());

describe('UiScaleProvider', () => {
  it('opens a 1366x768 screen at a readable 0.92 without storing anything', async () => {
    const win = new FakeWindow(1366, 768, 1.5);
    const { result } = mount(win);
    await waitFor(() => expect(win.sizes).toEqual([[1015, 664]]));
    expect(win.zooms.at(-1)).toBeCloseTo(664 / 720, 10);
    expect(result.current.scale).toBeCloseTo(664 / 720, 10);
    expect(result.current.isAuto).toBe(true);
    expect(stored()).toBeNull();
  });

  it('follows the window as the user resizes it, down to the floor, without resizing it itself', async () => {
    const win = new FakeWindow(1920, 1080);
    const { result } = mount(win);
    await waitFor(() => expect(win.sizes).toEqual([[1100, 720]]));
    await waitFor(() => expect(win.listening).toBe(1));

    act(() => win.resizeTo(1280, 720));
    await waitFor(() => expect(result.current.scale).toBeCloseTo(1, 10));
    act(() => win.resizeTo(1650, 1080));
    await waitFor(() => expect(result.current.scale).toBe(1.25));
    act(() => win.resizeTo(990, 648));
    await waitFor(() => expect(result.current.scale).toBeCloseTo(0.9, 10));
    act(() => win.resizeTo(640, 400));
    await waitFor(() => expect(result.current.scale).toBe(AUTO_FLOOR));
    expect(win.zooms.at(-1)).toBe(AUTO_FLOOR);
    // The page never set the window's size after the first.
    expect(win.sizes).toEqual([[1100, 720]]);
  });

  it('keeps a stored fixed zoom whatever the screen and whatever the window does', async () => {
    localStorage.setItem('ui-scale-preference', JSON.stringify({ scale: 0.8, isAuto: false }));
    const win = new FakeWindow(3840, 2160);
    const { result } = mount(win);
    await waitFor(() => expect(win.sizes).toEqual([[880, 576]]));
    expect(result.current.scale).toBe(0.8);
    expect(result.current.isAuto).toBe(false);
    const zooms = win.zooms.length;
    act(() => win.resizeTo(1300, 900));
    await new Promise((resolve) => requestAnimationFrame(resolve));
    expect(win.zooms).toHaveLength(zooms);
  });

  it('never follows the window while a stored fixed zoom is being put on it', async () => {
    localStorage.setItem('ui-scale-preference', JSON.stringify({ scale: 0.9, isAuto: false }));
    const win = new FakeWindow(1920, 1080);
    // The window reports a resize before the mount has read the monitor.
    let releaseMonitor!: () => void;
    const monitor = win.monitor;
    win.currentMonitor = () => new Promise((resolve) => (releaseMonitor = () => resolve(monitor)));
    const { result } = mount(win);
    act(() => win.resizeTo(1300, 900));
    await new Promise((resolve) => requestAnimationFrame(resolve));
    expect(win.zooms).toEqual([]);
    releaseMonitor();
    await waitFor(() => expect(win.sizes).toEqual([[990, 648]]));
    expect(win.zooms).toEqual([0.9]);
    expect(result.current.isAuto).toBe(false);
  });

  it('treats a preference without isAuto as fixed and unreadable text as none', async () => {
    localStorage.setItem('ui-scale-preference', JSON.stringify({ scale: 1.1 }));
    const fixed = new FakeWindow(1920, 1080);
    mount(fixed);
    await waitFor(() => expect(fixed.sizes).toEqual([[1210, 792]]));

    localStorage.setItem('ui-scale-preference', '{not json');
    const auto = new FakeWindow(1280, 720);
    mount(auto);
    await waitFor(() => expect(auto.sizes).toEqual([[949, 621]]));
  });

  it('leaves the zoom alone when there is no monitor', async () => {
    const win = new FakeWindow(1920, 1080);
    win.monitor = null;
    const { result } = mount(win);
    await waitFor(() => expect(win.listening).toBe(1));
    expect(win.zooms).toEqual([]);
    expect(result.current.scale).toBe(1);
    expect(result.current.isAuto).toBe(true);
  });

  it('clamps and stores a fixed zoom', async () => {
    const win = new FakeWindow(1920, 1080);
    const { result } = mount(win);
    await waitFor(() => expect(win.sizes).toHaveLength(1));
    act(() => result.current.setScale(2));
    await waitFor(() => expect(win.sizes.at(-1)).toEqual([1375, 900]));
    expect(win.zooms.at(-1)).toBe(1.25);
    expect(JSON.parse(stored()!)).toEqual({ scale: 1.25, isAuto: false });
    expect(result.current.isAuto).toBe(false);
  });

  it('follows a move to another scale factor while automatic, and stops after resetScale', async () => {
    const win = new FakeWindow(1920, 1080);
    const { result } = mount(win);
    await waitFor(() => expect(win.listening).toBe(1));
    await waitFor(() => expect(win.sizes).toHaveLength(1));

    // Onto a smaller display of twice the scale factor, whose desktop shrank the window: only
    // the display's report says so, no resize event.
    act(() => {
      win.inner = { width: 990, height: 648 };
      win.moveTo(1280, 720, 2);
    });
    await waitFor(() => expect(result.current.scale).toBeCloseTo(0.9, 10));

    act(() => result.current.resetScale());
    await waitFor(() => expect(win.listening).toBe(0));
    expect(win.sizes.at(-1)).toEqual([1100, 720]);
    expect(JSON.parse(stored()!)).toEqual({ scale: 1, isAuto: false });

    // Nobody listens any more: a move or a resize changes nothing.
    const zooms = win.zooms.length;
    act(() => win.moveTo(1024, 600, 1));
    act(() => win.resizeTo(500, 400));
    await new Promise((resolve) => requestAnimationFrame(resolve));
    expect(win.zooms).toHaveLength(zooms);
    expect(result.current.scale).toBe(1);
  });

  it('returns to the automatic zoom, fits the window to the work area and stores it', async () => {
    localStorage.setItem('ui-scale-preference', JSON.stringify({ scale: 1.25, isAuto: false }));
    const win = new FakeWindow(1440, 900);
    const { result } = mount(win);
    await waitFor(() => expect(win.sizes).toEqual([[1375, 900]]));
    act(() => result.current.setAutoScale());
    // 90 % of the 1440x870 work area: 1296x783 holds the design at 100 %.
    await waitFor(() => expect(win.sizes.at(-1)).toEqual([1100, 720]));
    const preference = JSON.parse(stored()!);
    expect(preference.isAuto).toBe(true);
    expect(preference.scale).toBeCloseTo(1, 10);
    await waitFor(() => expect(win.listening).toBe(1));
  });

  it('ignores failures of the window calls', async () => {
    const win = new FakeWindow(1920, 1080);
    win.setZoom = async () => {
      throw new Error('no web view');
    };
    const { result } = mount(win);
    await waitFor(() => expect(result.current.scale).toBeCloseTo(1, 10));
    expect(win.sizes).toEqual([]);
  });
});
