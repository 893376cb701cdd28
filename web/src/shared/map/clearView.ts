// Where the camera looks once connected: the user's "You" marker and the destination both on the
// map, and neither under what the layout lays over it (the desktop's server card, the compact
// frame's heading and cards). The view centred on the destination at the connected zoom comes
// first; when it leaves either marker off the map or under a cover, the map is moved the least
// distance that brings both out, and when no move at that zoom does, the same is tried zoomed
// out by half steps.
//
// The markers' pulse rings are kept whole on the map and clear of the covers too (a "You" 15 px
// from the map's top had half its ring cut off), wherever some view does that; where none does,
// the markers themselves are placed as above and their rings may be cut.
//
// Some covers are kept clear only when there is room: the compact frame's cards fill all but a
// thin band of a small window, and a marker hidden under an opaque card is better than none on
// the map, while the heading, text on the map itself, is never drawn over. When no zoom keeps
// both markers on the map (a map too small for the two countries), the widest view keeps at
// least the destination on it, both out from under the covers that are always kept clear.

import { geoMercator } from 'd3-geo';

import { clampZoom, type MapView, type Point } from './anchors';

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** A cover in the map's pixels; `ifRoom` ones are kept clear only when a view can keep them all clear. */
export interface Cover extends Rect {
  ifRoom?: boolean;
}

/** The "You" marker's reach around its point: its label above, its dot below and to the sides. */
export interface MarkerReach {
  above: number;
  below: number;
  halfWidth: number;
}

/** Room kept between a marker and a cover, and between a marker and the map's edge. */
export const COVER_MARGIN = 8;
/** The destination's disc with its ring, around its point. */
export const DESTINATION_REACH = 10;
const ZOOM_STEP = 0.5;
const MIN_ZOOM = clampZoom(0);
// A move found exactly at an edge could land a rounding error on the wrong side of it once the
// view is projected again: moves keep this far from every edge they meet.
const SLACK = 0.5;

/**
 * The projection the map draws with: it looks 5 degrees north of the view's centre. The globe is
 * turned to the centre's meridian, so the world wraps around it and no two countries lie more
 * than half the world apart across the map (Beijing and Washington across the Pacific: the
 * widest zoom shows both in a window 700 px wide, which it could not across Europe).
 */
export function mapProjection(view: MapView, width: number, height: number) {
  return geoMercator()
    .scale(100 * clampZoom(view.zoom))
    .rotate([-view.centerX, 0])
    .center([0, Math.min(view.centerY + 5, 85)])
    .translate([width / 2, height / 2]);
}

const overlaps = (a: Rect, b: Rect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const inside = (box: Rect, width: number, height: number) =>
  box.left >= COVER_MARGIN && box.top >= COVER_MARGIN && box.right <= width - COVER_MARGIN && box.bottom <= height - COVER_MARGIN;
const grow = (rect: Rect, by: number): Rect => ({ left: rect.left - by, top: rect.top - by, right: rect.right + by, bottom: rect.bottom + by });

interface Placed {
  you: Rect;
  destination: Rect;
}

/** The reach of both markers around their points. */
interface Reaches {
  you: MarkerReach;
  destination: number;
}

function place(view: MapView, user: Point, destination: Point, width: number, height: number, reach: Reaches): Placed | null {
  const projection = mapProjection(view, width, height);
  const u = projection(user as [number, number]);
  const d = projection(destination as [number, number]);
  if (!u || !d || ![...u, ...d].every(Number.isFinite)) return null;
  const you = reach.you;
  return {
    you: { left: u[0] - you.halfWidth, top: u[1] - you.above, right: u[0] + you.halfWidth, bottom: u[1] + you.below },
    destination: grow({ left: d[0], top: d[1], right: d[0], bottom: d[1] }, reach.destination),
  };
}

/** What a view must keep on the map (both markers, or the destination only), and the covers both stay clear of. */
interface Demand {
  bothInside: boolean;
  covers: readonly Rect[];
}

function meets(placed: Placed | null, demand: Demand, width: number, height: number): boolean {
  if (!placed) return false;
  const { you, destination } = placed;
  if (!inside(destination, width, height) || (demand.bothInside && !inside(you, width, height))) return false;
  return !demand.covers.some((cover) => overlaps(cover, you) || overlaps(cover, destination));
}

/**
 * The shortest move (in canvas pixels) of the map that puts the markers where `demand` wants
 * them, or null. Each box kept inside the map bounds the move to a range per axis; each cover
 * forbids an open range of moves per box. The nearest allowed move then has each coordinate at
 * zero or at one of those ranges' ends, so only those are tried.
 */
function shortestMove(placed: Placed, demand: Demand, width: number, height: number): { x: number; y: number } | null {
  const kept = demand.bothInside ? [placed.you, placed.destination] : [placed.destination];
  const edge = COVER_MARGIN + SLACK;
  const range = {
    left: Math.max(...kept.map((box) => -box.left)) + edge,
    right: Math.min(...kept.map((box) => width - box.right)) - edge,
    top: Math.max(...kept.map((box) => -box.top)) + edge,
    bottom: Math.min(...kept.map((box) => height - box.bottom)) - edge,
  };
  if (range.left > range.right || range.top > range.bottom) return null;
  const forbidden = demand.covers.flatMap((cover) =>
    [placed.you, placed.destination].map((box) => ({
      left: cover.left - box.right,
      right: cover.right - box.left,
      top: cover.top - box.bottom,
      bottom: cover.bottom - box.top,
    })),
  );
  const clampTo = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));
  const xs = [0, ...forbidden.flatMap((rect) => [rect.left - SLACK, rect.right + SLACK])].map((x) => clampTo(x, range.left, range.right));
  const ys = [0, ...forbidden.flatMap((rect) => [rect.top - SLACK, rect.bottom + SLACK])].map((y) => clampTo(y, range.top, range.bottom));
  let best: { x: number; y: number } | null = null;
  for (const x of xs) {
    for (const y of ys) {
      const free = !forbidden.some((rect) => x > rect.left && x < rect.right && y > rect.top && y < rect.bottom);
      if (free && (!best || x * x + y * y < best.x * best.x + best.y * best.y)) best = { x, y };
    }
  }
  return best;
}

/** The view that shows the map `move` pixels further right and down than `view` does. */
function moved(view: MapView, move: { x: number; y: number }, width: number, height: number): MapView | null {
  if (move.x === 0 && move.y === 0) return view;
  const centre = mapProjection(view, width, height).invert?.([width / 2 - move.x, height / 2 - move.y]);
  if (!centre || !Number.isFinite(centre[0]) || !Number.isFinite(centre[1])) return null;
  return { zoom: view.zoom, centerX: centre[0], centerY: centre[1] - 5 };
}

/**
 * The connected view for `target` (centred on the destination) in a map of `width` x `height`
 * pixels under `covers` (in the map's own pixels): `target` itself when it shows both markers
 * (with their pulse rings of radius `ring` where a view allows) clear of the covers, else the
 * nearest view that does (see the head of this file).
 */
export function viewClearOf(
  target: MapView,
  user: Point,
  destination: Point,
  size: { width: number; height: number },
  reach: MarkerReach,
  covers: readonly Cover[],
  ring = 0,
): MapView {
  const { width, height } = size;
  if (!(width > 0 && height > 0)) return target;
  const all = covers.map((cover) => grow(cover, COVER_MARGIN));
  const always = covers.filter((cover) => !cover.ifRoom).map((cover) => grow(cover, COVER_MARGIN));
  const attempt = (zoom: number, demand: Demand, reaches: Reaches): MapView | null => {
    const view = { ...target, zoom };
    const placed = place(view, user, destination, width, height, reaches);
    const move = placed && shortestMove(placed, demand, width, height);
    const found = move && moved(view, move, width, height);
    // Projected again, as the map will draw it (a view near a pole cannot look further north).
    return found && meets(place(found, user, destination, width, height, reaches), demand, width, height) ? found : null;
  };
  const demands = always.length < all.length ? [{ bothInside: true, covers: all }, { bothInside: true, covers: always }] : [{ bothInside: true, covers: all }];
  const markers: Reaches = { you: reach, destination: DESTINATION_REACH };
  const ringed: Reaches = {
    you: { above: Math.max(reach.above, ring), below: Math.max(reach.below, ring), halfWidth: Math.max(reach.halfWidth, ring) },
    destination: Math.max(DESTINATION_REACH, ring),
  };
  // The rings give way first: a ring is cut before a marker goes under a card kept clear if room.
  for (const demand of demands) {
    for (const reaches of ring > 0 ? [ringed, markers] : [markers]) {
      for (let zoom = clampZoom(target.zoom); zoom >= MIN_ZOOM; zoom -= ZOOM_STEP) {
        const view = attempt(zoom, demand, reaches);
        if (view) return view;
      }
    }
  }
  return attempt(MIN_ZOOM, { bothInside: false, covers: always }, markers) ?? target;
}
