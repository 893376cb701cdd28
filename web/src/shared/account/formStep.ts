// How consecutive form steps replace each other: only transform and opacity move, on the
// compositor.

import type { CSSProperties } from 'react';

export const FORM_STEP_TRANSITION = { duration: 0.3, ease: [0.16, 1, 0.3, 1] as [number, number, number, number] };

export const FORM_STEP_STYLE: CSSProperties = {
  willChange: 'transform, opacity',
  transform: 'translateZ(0)',
  backfaceVisibility: 'hidden',
};

export const FORM_STEP_MOTION = {
  initial: { opacity: 0, y: 12 },
  animate: { opacity: 1, y: 0 },
  exit: { opacity: 0, y: -12 },
  transition: FORM_STEP_TRANSITION,
};
