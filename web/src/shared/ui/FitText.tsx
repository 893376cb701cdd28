// A short label in a box of fixed width (a rail button, a mode button): words wrap between each
// other but never inside one, and a word longer than the box makes the label's type smaller
// (down to `minScale`) instead of breaking as "Connecti/on" or running past the box. How wide a
// word is depends on the font and the window's zoom, so it is measured, not guessed.

import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';

const STEP = 0.05;

export function FitText({ children, className, minScale = 0.7 }: { children: ReactNode; className?: string; minScale?: number }) {
  const ref = useRef<HTMLSpanElement>(null);
  const [scale, setScale] = useState(1);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const measure = () => {
      let next = 1;
      element.style.fontSize = '';
      while (next > minScale && element.scrollWidth > element.clientWidth + 0.5) {
        next = Math.max(minScale, next - STEP);
        element.style.fontSize = `${next}em`;
      }
      setScale(next);
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    // The box's width decides; the label's own height changes with its type and is not watched.
    const box = element.parentElement;
    if (!box) return;
    const observer = new ResizeObserver(measure);
    observer.observe(box);
    return () => observer.disconnect();
  }, [children, minScale]);
  return (
    <span ref={ref} data-fit-scale={scale} className={className} style={{ fontSize: scale === 1 ? undefined : `${scale}em`, overflowWrap: 'normal', wordBreak: 'normal' }}>
      {children}
    </span>
  );
}
