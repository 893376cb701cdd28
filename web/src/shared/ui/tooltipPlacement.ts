// Where a tooltip goes: never over the row its control belongs to (a node's row with its Connect
// button, a rule's row with its delete button), always inside the window. It goes above or below
// the row (the preferred side first), or beside the control; of these, the first that fits in
// the window and covers no control shown there wins (a list's header buttons have the protocol
// filter above them and the list below: the tooltip goes beside them, over their header's text),
// else the first side above or below that fits, else the first beside it. Only a window too small
// for all of these gets the tooltip clamped into it wherever it lands.

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export type TooltipAlign = 'center' | 'start' | 'end';
export type TooltipSide = 'below' | 'above' | 'right' | 'left';

/** Room between the row (or the control, beside it) and the tooltip. */
export const TOOLTIP_GAP = 6;
/** Room kept from the window's edges. */
export const WINDOW_MARGIN = 4;

export interface TooltipRequest {
  /** The control (or text) the tooltip speaks for. */
  anchor: Box;
  /** The row the control belongs to (the control itself when it has none). */
  row: Box;
  size: { width: number; height: number };
  window: { width: number; height: number };
  align: TooltipAlign;
  prefer: 'below' | 'above';
  /** Whether a tooltip at `box` would cover a control shown there. */
  coversControl?: (box: Box) => boolean;
}

export interface TooltipPlace {
  left: number;
  top: number;
  side: TooltipSide;
}

const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(value, Math.max(low, high)));
const meets = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

export function placeTooltip(request: TooltipRequest): TooltipPlace {
  const { anchor, row, size, window, align, prefer, coversControl } = request;
  const { width, height } = size;
  const lowest = window.height - WINDOW_MARGIN - height;
  const rightmost = window.width - WINDOW_MARGIN - width;
  const across =
    align === 'start' ? anchor.left : align === 'end' ? anchor.right - width : (anchor.left + anchor.right) / 2 - width / 2;
  const left = clamp(across, WINDOW_MARGIN, rightmost);
  const box = (place: TooltipPlace): Box => ({ left: place.left, top: place.top, right: place.left + width, bottom: place.top + height });
  const inWindow = (place: TooltipPlace) => {
    const b = box(place);
    return (
      b.left >= WINDOW_MARGIN - 0.5 &&
      b.top >= WINDOW_MARGIN - 0.5 &&
      b.right <= window.width - WINDOW_MARGIN + 0.5 &&
      b.bottom <= window.height - WINDOW_MARGIN + 0.5
    );
  };

  const below: TooltipPlace = { left, top: row.bottom + TOOLTIP_GAP, side: 'below' };
  const above: TooltipPlace = { left, top: row.top - TOOLTIP_GAP - height, side: 'above' };
  // Beside the control, level with it.
  const level = clamp((anchor.top + anchor.bottom) / 2 - height / 2, WINDOW_MARGIN, lowest);
  const right: TooltipPlace = { left: anchor.right + TOOLTIP_GAP, top: level, side: 'right' };
  const leftOf: TooltipPlace = { left: anchor.left - TOOLTIP_GAP - width, top: level, side: 'left' };
  const vertical = (prefer === 'below' ? [below, above] : [above, below]).filter((place) => inWindow(place) && !meets(box(place), row));
  const beside = [right, leftOf].filter((place) => inWindow(place) && !meets(box(place), anchor));
  const clear = [...vertical, ...beside].find((place) => !coversControl?.(box(place)));
  const chosen = clear ?? vertical[0] ?? beside[0];
  if (chosen) return chosen;

  // A window too small for all of that: the side with more room, kept inside the window.
  const side = window.height - row.bottom >= row.top ? 'below' : 'above';
  return { left, top: clamp(side === 'below' ? below.top : above.top, WINDOW_MARGIN, lowest), side };
}
