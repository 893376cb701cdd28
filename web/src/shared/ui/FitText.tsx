// A short label in a box of fixed width (a rail button, a mode button): words wrap between each
// other but never inside one, and a word longer than the box makes the label's type smaller
// (down to `minScale`) instead of breaking as "Connecti/on" or running past the box. How wide a
// word is depends on the font and the window's zoom, so it is measured, not guessed. Labels inside
// one `FitGroup` share the smallest size any of them needs, so a column of them stays even.

import { createContext, useCallback, useContext, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';

const STEP = 0.05;

interface Group {
  scale: number;
  report: (id: object, scale: number) => void;
  leave: (id: object) => void;
}

const FitGroupContext = createContext<Group | null>(null);

export function FitGroup({ children }: { children: ReactNode }) {
  const needs = useRef(new Map<object, number>());
  const [scale, setScale] = useState(1);
  const update = useCallback(() => setScale(Math.min(1, ...needs.current.values())), []);
  const report = useCallback((id: object, need: number) => {
    needs.current.set(id, need);
    update();
  }, [update]);
  const leave = useCallback((id: object) => {
    needs.current.delete(id);
    update();
  }, [update]);
  const group = useMemo(() => ({ scale, report, leave }), [scale, report, leave]);
  return <FitGroupContext.Provider value={group}>{children}</FitGroupContext.Provider>;
}

export function FitText({ children, className, minScale = 0.7 }: { children: ReactNode; className?: string; minScale?: number }) {
  const ref = useRef<HTMLSpanElement>(null);
  const group = useContext(FitGroupContext);
  const [own, setOwn] = useState(1);
  const id = useRef({}).current;
  const report = group?.report;
  const leave = group?.leave;
  const groupScale = useRef(1);
  groupScale.current = group?.scale ?? 1;
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const measure = () => {
      // Measured at full size; what is shown comes back from the state right after.
      let next = 1;
      element.style.fontSize = '';
      while (next > minScale && element.scrollWidth > element.clientWidth + 0.5) {
        next = Math.max(minScale, next - STEP);
        element.style.fontSize = `${next}em`;
      }
      // Back to what React last rendered: it writes the size only when it changes.
      const shown = Math.min(next, groupScale.current);
      element.style.fontSize = shown === 1 ? '' : `${shown}em`;
      setOwn(next);
      report?.(id, next);
    };
    measure();
    // The box's width decides; the label's own height changes with its type and is not watched.
    const box = element.parentElement;
    const observer = typeof ResizeObserver === 'undefined' || !box ? null : new ResizeObserver(measure);
    if (box) observer?.observe(box);
    return () => {
      observer?.disconnect();
      leave?.(id);
    };
  }, [children, minScale, report, leave, id]);
  const scale = Math.min(own, group?.scale ?? 1);
  return (
    <span
      ref={ref}
      data-fit-scale={scale}
      className={className}
      style={{ fontSize: scale === 1 ? undefined : `${scale}em`, overflowWrap: 'normal', wordBreak: 'normal' }}
    >
      {children}
    </span>
  );
}
