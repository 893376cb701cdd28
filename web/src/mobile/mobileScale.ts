// Phones smaller than the 360 x 640 design size get the whole page scaled down, to at most 0.8,
// so nothing is cut off on a small screen.

import { useEffect, useState, type CSSProperties } from 'react';

export const DESIGN_WIDTH = 360;
export const DESIGN_HEIGHT = 640;
export const MIN_MOBILE_SCALE = 0.8;

/** The scale for a window, or null when either size is 0 (nothing to measure yet). */
export function mobileScale(width: number, height: number): number | null {
  if (width === 0 || height === 0) return null;
  const fit = Math.min(width / DESIGN_WIDTH, height / DESIGN_HEIGHT, 1);
  return Math.max(MIN_MOBILE_SCALE, Math.min(1, fit));
}

/** The content box at a scale: full size at 1, else enlarged by 1 / scale and shrunk back. */
export function scaledBoxStyle(scale: number): CSSProperties {
  if (scale >= 0.999) return { width: '100%', height: '100%' };
  return {
    width: `${100 / scale}%`,
    height: `${100 / scale}%`,
    transform: `scale(${scale})`,
    transformOrigin: 'top left',
  };
}

export function useMobileScale(): number {
  const [scale, setScale] = useState(1);
  useEffect(() => {
    const update = () => {
      const next = mobileScale(window.innerWidth, window.innerHeight);
      // Small changes are ignored, so a resize does not re-lay the page for nothing.
      if (next !== null) setScale((current) => (Math.abs(next - current) >= 0.01 ? next : current));
    };
    update();
    window.addEventListener('resize', update);
    window.addEventListener('orientationchange', update);
    return () => {
      window.removeEventListener('resize', update);
      window.removeEventListener('orientationchange', update);
    };
  }, []);
  return scale;
}
