import { act, renderHook, waitFor } from '@testing-library/react';
import { createElement, type ReactNode } from 'react';
import { beforeEach, describe, expect, it } from 'vitest';

import type { Monitor, WindowHandle } from '../ipc';
import { UiScaleProvider, useUiScale } from './UiScaleProvider';
import { computeAutoScale, windowSizeFor } from './uiScale';

describe('computeAutoScale', () => {
  it.each([
    [3840, 2160, 1, 1100, 720],
    [2560, 1440, 1, 1100, 720],
    [1920, 1080, 0.9, 990, 648],
    [1536, 864, 0.72, 792, 518],
    [1440, 900, 0.75, 825, 540],
    [1366, 768, 0.64, 704, 461],
    [1280, 720, 0.6, 660, 432],
    [1024, 600, 0.5, 550, 360],
    [800, 480, 0.5, 550, 360],
  ])('a %ix%i screen gives zoom %f and a %ix%i window', (width, height, zoom, windowWidth, windowHeight) => {
    const scale = computeAutoScale({ width, height });
    expect(scale).toBeCloseTo(zoom, 10);
    expect(windowSizeFor(scale)).toEqual({ width: windowWidth, height: windowHeight });
  });
});

/** A window whose monitor can be swapped, recording what the zoom did to it. */
class FakeWindow implements WindowHandle {
  readonly label = 'main';
  monitor: Monitor | null;
  factor: number;
  zooms: number[] = [];
  sizes: [number, number][] = [];
  private scaleListeners = new Set<() => void>();

  constructor(width: number, height: number, factor = 1) {
    this.factor = factor;
    this.monitor = { size: { width: width * factor, height: height * factor }, scaleFactor: factor };
  }

  close = async () => {};
  minimize = async () => {};
  currentMonitor = async () => this.monitor;
  scaleFactor = async () => this.factor;
  setLogicalSize = async (width: number, height: number) => {
    this.sizes.push([width, height]);
  };
  setZoom = async (scale: number) => {
    this.zooms.push(scale);
  };
  onScaleChanged = async (handler: () => void) => {
    this.scaleListeners.add(handler);
    return () => this.scaleListeners.delete(handler);
  };

  /** Moves the window onto a screen of another logical size and notifies. */
  moveTo(width: number, height: number, factor: number) {
    this.factor = factor;
    this.monitor = { size: { width: width * factor, height: height * factor }, scaleFactor: factor };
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
  it('fits a 1920x1080 screen at 0.9 without storing anything', async () => {
    const win = new FakeWindow(1920, 1080, 1.5);
    const { result } = mount(win);
    await waitFor(() => expect(win.sizes).toEqual([[990, 648]]));
    expect(win.zooms[0]).toBeCloseTo(0.9, 10);
    expect(result.current.scale).toBeCloseTo(0.9, 10);
    expect(result.current.isAuto).toBe(true);
    expect(stored()).toBeNull();
  });

  it('keeps a stored fixed zoom whatever the screen', async () => {
    localStorage.setItem('ui-scale-preference', JSON.stringify({ scale: 0.8, isAuto: false }));
    const win = new FakeWindow(3840, 2160);
    const { result } = mount(win);
    await waitFor(() => expect(win.sizes).toEqual([[880, 576]]));
    expect(result.current.scale).toBe(0.8);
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
    await waitFor(() => expect(auto.sizes).toEqual([[660, 432]]));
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

  it('follows scale changes while automatic, and stops after resetScale', async () => {
    const win = new FakeWindow(1920, 1080);
    const { result } = mount(win);
    await waitFor(() => expect(win.listening).toBe(1));
    await waitFor(() => expect(win.sizes).toHaveLength(1));

    act(() => win.moveTo(1280, 720, 2));
    await waitFor(() => expect(win.sizes.at(-1)).toEqual([660, 432]));

    act(() => result.current.resetScale());
    await waitFor(() => expect(win.listening).toBe(0));
    expect(win.sizes.at(-1)).toEqual([1100, 720]);
    expect(JSON.parse(stored()!)).toEqual({ scale: 1, isAuto: false });

    // Nobody listens any more: a move to another display changes nothing.
    const applied = win.sizes.length;
    act(() => win.moveTo(1024, 600, 1));
    expect(win.sizes).toHaveLength(applied);
    expect(result.current.scale).toBe(1);
  });

  it('returns to the automatic zoom and stores it', async () => {
    localStorage.setItem('ui-scale-preference', JSON.stringify({ scale: 1.25, isAuto: false }));
    const win = new FakeWindow(1440, 900);
    const { result } = mount(win);
    await waitFor(() => expect(win.sizes).toEqual([[1375, 900]]));
    act(() => result.current.setAutoScale());
    await waitFor(() => expect(win.sizes.at(-1)).toEqual([825, 540]));
    const preference = JSON.parse(stored()!);
    expect(preference.isAuto).toBe(true);
    expect(preference.scale).toBeCloseTo(0.75, 10);
    await waitFor(() => expect(win.listening).toBe(1));
  });

  it('ignores failures of the window calls', async () => {
    const win = new FakeWindow(1920, 1080);
    win.setZoom = async () => {
      throw new Error('no web view');
    };
    const { result } = mount(win);
    await waitFor(() => expect(result.current.scale).toBeCloseTo(0.9, 10));
    expect(win.sizes).toEqual([]);
  });
});
