// A blurred round glow behind content. In the page it is drawn from a picture of the blur worked
// out once (glowPicture.ts); the element's own blur filter stands only where no script runs (the
// document's pre-rendered copy) and under reduced motion, where the style sheet drops the blur.

import { useLayoutEffect, useRef, useState, type CSSProperties } from 'react';

import { mergeClassNames } from '../format';
import { prefersReducedMotion } from '../motion';
import { drawGlowPicture, glowPicture, type GlowPicture } from './glowPicture';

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

// The theme colours the glow classes stand for (`.ambient-glow-primary`, `-accent`).
const COLOUR_PROPERTY = { primary: '--gradient-primary', accent: '--gradient-accent' } as const;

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
  const boxRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [picture, setPicture] = useState<GlowPicture | null>(null);

  // Drawn before the first paint, again when the box changes size or the theme its colour.
  useLayoutEffect(() => {
    const box = boxRef.current;
    const canvas = canvasRef.current;
    if (!box || !canvas || prefersReducedMotion()) return;
    let drawn = '';
    const draw = () => {
      const colour = customColor ?? getComputedStyle(document.documentElement).getPropertyValue(COLOUR_PROPERTY[color]).trim();
      const key = `${box.offsetWidth}x${box.offsetHeight} ${colour}`;
      if (key === drawn) return;
      const next = glowPicture(box.offsetWidth, box.offsetHeight, blur);
      if (!next || !colour || !drawGlowPicture(canvas, next, colour)) return;
      drawn = key;
      setPicture(next);
    };
    draw();
    const resizes = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(draw) : null;
    resizes?.observe(box);
    // A theme writes its colours on the document element.
    const themes = new MutationObserver(draw);
    themes.observe(document.documentElement, { attributes: true, attributeFilter: ['style'] });
    return () => {
      resizes?.disconnect();
      themes.disconnect();
    };
  }, [blur, color, customColor]);

  return (
    <div
      ref={boxRef}
      aria-hidden
      className={mergeClassNames(
        'ambient-glow pointer-events-none absolute rounded-full',
        !customColor && `ambient-glow-${color}`,
        animation === 'float' && 'ambient-glow-animated',
        animation === 'breathe' && 'ambient-glow-breathe',
      )}
      data-glow-picture={picture ? '' : undefined}
      style={{
        width: length,
        height: length,
        filter: picture ? 'none' : `blur(${blur}px)`,
        opacity,
        background: picture ? 'none' : customColor,
        ...glowPlacement(position, length, customX, customY),
      }}
    >
      <canvas
        ref={canvasRef}
        className="absolute"
        style={
          picture
            ? { left: -picture.margin, top: -picture.margin, width: picture.columns * picture.cell, height: picture.rows * picture.cell }
            : { display: 'none' }
        }
      />
    </div>
  );
}
