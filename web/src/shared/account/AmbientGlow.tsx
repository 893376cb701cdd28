// A blurred round glow behind content.

import type { CSSProperties } from 'react';

import { mergeClassNames } from '../format';

export type GlowPosition = 'top-left' | 'top-right' | 'bottom-left' | 'bottom-right' | 'center' | 'custom';

export interface AmbientGlowProps {
  color?: 'primary' | 'accent';
  customColor?: string;
  animation?: 'float' | 'breathe' | 'none';
  size?: number | string;
  blur?: number;
  opacity?: number;
  position?: GlowPosition;
  customX?: number;
  customY?: number;
}

export function glowPlacement(position: GlowPosition, size: string, customX = 0, customY = 0): CSSProperties {
  switch (position) {
    case 'top-right':
      return { top: '-10%', right: '-10%' };
    case 'bottom-left':
      return { bottom: '-10%', left: '-10%' };
    case 'bottom-right':
      return { bottom: '-10%', right: '-10%' };
    case 'center':
      return { top: '50%', left: '50%', marginTop: `calc(${size} / -2)`, marginLeft: `calc(${size} / -2)` };
    case 'custom':
      return { top: `${customY}%`, left: `${customX}%` };
    default:
      return { top: '-10%', left: '-10%' };
  }
}

export function AmbientGlow({
  color = 'primary',
  customColor,
  animation = 'float',
  size = 300,
  blur = 80,
  opacity = 0.4,
  position = 'top-left',
  customX,
  customY,
}: AmbientGlowProps) {
  const length = typeof size === 'number' ? `${size}px` : size;
  return (
    <div
      aria-hidden
      className={mergeClassNames(
        'ambient-glow pointer-events-none absolute rounded-full',
        !customColor && `ambient-glow-${color}`,
        animation === 'float' && 'ambient-glow-animated',
        animation === 'breathe' && 'ambient-glow-breathe',
      )}
      style={{
        width: length,
        height: length,
        filter: `blur(${blur}px)`,
        opacity,
        background: customColor,
        ...glowPlacement(position, length, customX, customY),
      }}
    />
  );
}
