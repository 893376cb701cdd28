import { describe, expect, it } from 'vitest';

import { placeTooltip, TOOLTIP_GAP, WINDOW_MARGIN, type Box, type TooltipRequest } from './tooltipPlacement';

const box = (left: number, top: number, width: number, height: number): Box => ({ left, top, right: left + width, bottom: top + height });
const meets = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// A row 40 px high, 600 px wide, a name in its middle the anchor; a tooltip 180 x 24.
const ROW = box(10, 300, 600, 40);
const NAME = box(300, 304, 200, 32);
const WINDOW = { width: 1015, height: 664 };
const base: TooltipRequest = { anchor: NAME, row: ROW, size: { width: 180, height: 24 }, window: WINDOW, align: 'start', prefer: 'below' };

describe('tooltip placement', () => {
  it.each<[string, Partial<TooltipRequest>, string]>([
    ['below the row where it fits', {}, 'below'],
    ['above it when the row is at the window bottom', { row: box(10, 620, 600, 40), anchor: box(300, 624, 200, 32) }, 'above'],
    ['on the side asked for first', { prefer: 'above' }, 'above'],
    ['above when below covers a control', { coversControl: (b) => b.top > ROW.bottom }, 'above'],
    ['beside when above and below cover controls', { coversControl: (b) => b.top > ROW.bottom || b.bottom < ROW.top }, 'right'],
    ['left of it when the right is covered too', { coversControl: (b) => b.top > ROW.bottom || b.bottom < ROW.top || b.left > NAME.right }, 'left'],
    ['below when everything covers a control', { coversControl: () => true }, 'below'],
    ['beside when the row leaves no room above or below', { row: box(10, 10, 600, 640), anchor: box(300, 300, 200, 32) }, 'right'],
  ])('%s', (_, change, side) => {
    const request = { ...base, ...change };
    const place = placeTooltip(request);
    expect(place.side).toBe(side);
    const tip = box(place.left, place.top, request.size.width, request.size.height);
    // Inside the window, and never over the row (over the control itself when beside it).
    expect(tip.left).toBeGreaterThanOrEqual(WINDOW_MARGIN);
    expect(tip.top).toBeGreaterThanOrEqual(WINDOW_MARGIN);
    expect(tip.right).toBeLessThanOrEqual(WINDOW.width - WINDOW_MARGIN);
    expect(tip.bottom).toBeLessThanOrEqual(WINDOW.height - WINDOW_MARGIN);
    expect(meets(tip, side === 'right' || side === 'left' ? request.anchor : request.row)).toBe(false);
  });

  it.each<[TooltipRequest['align'], number]>([
    ['start', NAME.left],
    ['end', NAME.right - 180],
    ['center', (NAME.left + NAME.right) / 2 - 90],
  ])('lines up with the %s of its control', (align, left) => {
    expect(placeTooltip({ ...base, align })).toEqual({ side: 'below', left, top: ROW.bottom + TOOLTIP_GAP });
  });

  it('stays inside the window across: a control at its right edge, one wider than the window', () => {
    const atEdge = placeTooltip({ ...base, anchor: box(990, 304, 20, 20), row: box(990, 304, 20, 20), align: 'start' });
    expect(atEdge.left).toBe(WINDOW.width - WINDOW_MARGIN - 180);
    const narrow = placeTooltip({ ...base, window: { width: 150, height: 664 } });
    expect(narrow.left).toBe(WINDOW_MARGIN);
  });

  it('clamps into a window too small for any side', () => {
    const place = placeTooltip({ ...base, window: { width: 200, height: 30 }, row: box(0, 0, 200, 30), anchor: box(0, 0, 200, 30) });
    expect(place.top).toBe(WINDOW_MARGIN);
  });
});
