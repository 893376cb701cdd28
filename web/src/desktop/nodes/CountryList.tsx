// The node panel's countries and the open country's nodes as one windowed list: a provider's
// subscription can put thousands of nodes in one country, so only the rows in view and a few on
// either side exist in the page, each placed at its offset inside a box as tall as all rows.
// Every row has a fixed height (a node row is taller than a country row, and the country's last
// node keeps a gap below it), so nothing is measured while scrolling.

import { observeElementRect, useVirtualizer, type Range, type Virtualizer } from '@tanstack/react-virtual';
import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from 'react';

import type { NodeEntry } from '../../shell/backend';
import { mergeClassNames } from '../../shared/format';
import type { ListedCountry } from './filterNodes';

export const COUNTRY_ROW_HEIGHT = 36;
export const NODE_ROW_HEIGHT = 42;
export const LAST_NODE_GAP = 4;
export const COUNTRY_LIST_OVERSCAN = 10;
/** The fewest rows drawn beyond the view on either side before the drawn rows move. */
export const COUNTRY_LIST_MIN_OVERSCAN = 2;

export type CountryListRow =
  | { kind: 'country'; key: string; listed: ListedCountry; open: boolean; position: number; count: number }
  | { kind: 'node'; key: string; listed: ListedCountry; node: NodeEntry; position: number; count: number };

// The countries in order, the open one followed by its nodes.
export function countryListRows(listed: readonly ListedCountry[], openCountry: string | null): CountryListRow[] {
  const rows: CountryListRow[] = [];
  listed.forEach((entry, index) => {
    const open = entry.country.code === openCountry;
    rows.push({ kind: 'country', key: entry.country.code, listed: entry, open, position: index + 1, count: listed.length });
    if (!open) return;
    entry.nodes.forEach((node, at) => {
      rows.push({ kind: 'node', key: `${entry.country.code}\u0000${node.name}`, listed: entry, node, position: at + 1, count: entry.nodes.length });
    });
  });
  return rows;
}

function rowHeight(row: CountryListRow | undefined): number {
  if (row?.kind !== 'node') return COUNTRY_ROW_HEIGHT;
  return NODE_ROW_HEIGHT + (row.position === row.count ? LAST_NODE_GAP : 0);
}

// A scroller that is not laid out (a hidden panel, a document without layout) reports no size:
// the list keeps the size it had, or a screenful, instead of drawing nothing.
const observeLaidOutRect = (instance: Virtualizer<HTMLDivElement, Element>, cb: (rect: { width: number; height: number }) => void) =>
  observeElementRect(instance, (rect) => {
    if (rect.height > 0) cb(rect);
  });

// The rows to draw: those in view and the overscan on either side, held while they still cover
// the view with a few rows to spare. A scroll then changes the page once every several rows,
// dropping the rows behind and adding those ahead in one go, instead of adding and removing a
// row in every frame: each change costs the browser a style, layout and paint pass over the list
// and React the render of the rows coming in, however few they are.
function useHeldRange(): (range: Range) => number[] {
  const held = useRef<{ first: number; last: number; count: number } | null>(null);
  return useCallback((range: Range) => {
    const last = range.count - 1;
    let drawn = held.current;
    const covers =
      drawn !== null &&
      drawn.count === range.count &&
      drawn.first <= Math.max(0, range.startIndex - COUNTRY_LIST_MIN_OVERSCAN) &&
      drawn.last >= Math.min(last, range.endIndex + COUNTRY_LIST_MIN_OVERSCAN);
    if (!covers || drawn === null) {
      drawn = { first: Math.max(0, range.startIndex - range.overscan), last: Math.min(last, range.endIndex + range.overscan), count: range.count };
      held.current = drawn;
    }
    const indexes: number[] = [];
    for (let index = drawn.first; index <= drawn.last; index++) indexes.push(index);
    return indexes;
  }, []);
}

// One row in its place. Memoised on what places it, so a scroll that only moves the window
// renders the rows coming into it and none of those already drawn.
const PlacedRow = memo(function PlacedRow({ row, index, top, measure, renderRow }: {
  row: CountryListRow;
  index: number;
  top: number;
  measure: (element: HTMLElement | null) => void;
  renderRow: (row: CountryListRow) => ReactNode;
}) {
  const last = row.kind === 'node' && row.position === row.count;
  return (
    <div
      data-index={index}
      // Measured as drawn: a country or node name that wraps makes its row taller.
      ref={measure}
      role="listitem"
      aria-level={row.kind === 'node' ? 2 : 1}
      aria-posinset={row.position}
      aria-setsize={row.count}
      className={mergeClassNames('absolute top-0 left-0 w-full', row.kind === 'node' && 'pl-4', last && 'pb-1')}
      style={{ transform: `translateY(${top}px)` }}
    >
      {row.kind === 'node' ? <div className="border-l border-border/60 pl-1">{renderRow(row)}</div> : renderRow(row)}
    </div>
  );
});

// The box's offset in the layout, which scrolling does not move: from the scroller itself when
// it is the box's offset parent, else from the ancestor both are placed in.
function layoutOffset(element: HTMLElement, parent: HTMLElement): number {
  return element.offsetParent === parent ? element.offsetTop : element.offsetTop - parent.offsetTop;
}

// Memoised: the panel renders anew for what leaves the rows, their renderer and the scroller as
// they were (a search being typed elsewhere in it, a delay test starting).
export const CountryList = memo(function CountryList({ rows, scroller, renderRow }: {
  rows: readonly CountryListRow[];
  scroller: RefObject<HTMLDivElement | null>;
  renderRow: (row: CountryListRow) => ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  // The list starts below what the scroller shows above it (the fastest-country row). Measured
  // when the rows change and whenever something above the box changes size, never per scroll:
  // reading an offset while rendering a scroll would force a layout in every frame.
  const [offset, setOffset] = useState(0);
  useLayoutEffect(() => {
    const element = box.current;
    const parent = scroller.current;
    if (!element || !parent) return;
    const measure = () => {
      const top = layoutOffset(element, parent);
      setOffset((current) => (Math.abs(current - top) < 0.5 ? current : top));
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    // The elements above the box in the scroller (it is their sum that places it); a resize
    // callback runs once the layout is done, so its read forces nothing.
    const observer = new ResizeObserver(measure);
    for (let above = element.previousElementSibling; above; above = above.previousElementSibling) observer.observe(above);
    observer.observe(parent);
    return () => observer.disconnect();
  }, [scroller, rows]);
  // Stable while the rows are: the virtualizer lays the rows out anew whenever these change.
  const estimateSize = useCallback((index: number) => rowHeight(rows[index]), [rows]);
  const getItemKey = useCallback((index: number) => rows[index].key, [rows]);
  const heldRange = useHeldRange();
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize,
    getItemKey,
    overscan: COUNTRY_LIST_OVERSCAN,
    rangeExtractor: heldRange,
    scrollMargin: offset,
    initialRect: { width: 280, height: 720 },
    observeElementRect: observeLaidOutRect,
    // A row not laid out (a document without layout) keeps its estimate rather than counting as empty.
    measureElement: (element) => {
      const size = element.getBoundingClientRect().height;
      return size > 0 ? size : estimateSize(Number(element.getAttribute('data-index')));
    },
  });
  const scrollMargin = virtualizer.options.scrollMargin;
  const items = virtualizer.getVirtualItems();
  const first = items[0]?.index ?? -1;
  const last = items.at(-1)?.index ?? -1;
  // The virtualizer renders the list at every step of a scroll that moves the rows in view; while
  // the drawn rows are held the same they are the very same elements, which React passes by
  // without comparing a row. They change with the drawn range, the rows' places (a row measured
  // taller than estimated moves those below it), the rows themselves and their renderer.
  // A new array whenever a row's measured size moves any row's place.
  const measurements = virtualizer.measurementsCache;
  const placed = useMemo(
    () =>
      items.map((item) => (
        <PlacedRow
          key={item.key}
          row={rows[item.index]}
          index={item.index}
          top={item.start - scrollMargin}
          measure={virtualizer.measureElement}
          renderRow={renderRow}
        />
      )),
    // `items` is read for the range these name; a new array for the same range draws the same.
    [first, last, measurements, scrollMargin, rows, renderRow, virtualizer],
  );
  return (
    <div ref={box} role="list" className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
      {placed}
    </div>
  );
});
