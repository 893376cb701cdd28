// Where the camera looks once connected, so that what the layout lays over the map (the desktop's
// server card over its top) covers neither the user's "You" marker nor the destination. The view
// centred on the destination comes first; when a cover hides either, the view moves the map
// down just far enough to bring the marker out under the cover, and failing that it zooms out
// step by step. A view that nothing helps is kept as it was.

import { geoMercator } from 'd3-geo';

import { clampZoom, type MapView, type Point } from './anchors';

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** The "You" marker's reach around its point: its label above, its dot below and to the sides. */
export interface MarkerReach {
  above: number;
  below: number;
  halfWidth: number;
}

/** Room kept between a marker and a cover, and around the destination's disc and ring. */
export const COVER_MARGIN = 8;
const DESTINATION_REACH = 12;
const ZOOM_STEP = 0.5;
const MIN_ZOOM = clampZoom(0);

/** The projection the map draws with: it looks 5 degrees north of the view's centre. */
export function mapProjection(view: MapView, width: number, height: number) {
  return geoMercator()
    .scale(100 * clampZoom(view.zoom))
    .center([view.centerX, Math.min(view.centerY + 5, 85)])
    .translate([width / 2, height / 2]);
}

const overlaps = (a: Rect, b: Rect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

interface Placed {
  you: Rect;
  destination: Rect;
}

function place(view: MapView, user: Point, destination: Point, width: number, height: number, reach: MarkerReach): Placed | null {
  const projection = mapProjection(view, width, height);
  const u = projection(user as [number, number]);
  const d = projection(destination as [number, number]);
  if (!u || !d) return null;
  return {
    you: { left: u[0] - reach.halfWidth, top: u[1] - reach.above, right: u[0] + reach.halfWidth, bottom: u[1] + reach.below },
    destination: { left: d[0] - DESTINATION_REACH, top: d[1] - DESTINATION_REACH, right: d[0] + DESTINATION_REACH, bottom: d[1] + DESTINATION_REACH },
  };
}

function isClear(placed: Placed | null, covers: readonly Rect[], width: number, height: number): boolean {
  if (!placed) return false;
  const { you, destination } = placed;
  const inside = destination.left >= 0 && destination.top >= 0 && destination.right <= width && destination.bottom <= height;
  const grown = covers.map((cover) => ({
    left: cover.left - COVER_MARGIN,
    top: cover.top - COVER_MARGIN,
    right: cover.right + COVER_MARGIN,
    bottom: cover.bottom + COVER_MARGIN,
  }));
  return inside && !grown.some((cover) => overlaps(cover, you) || overlaps(cover, destination));
}

/** The view moved so the map lies `down` pixels lower on the canvas. */
function movedDown(view: MapView, down: number, width: number, height: number): MapView | null {
  const centre = mapProjection(view, width, height).invert?.([width / 2, height / 2 - down]);
  if (!centre || !Number.isFinite(centre[0]) || !Number.isFinite(centre[1])) return null;
  return { zoom: view.zoom, centerX: centre[0], centerY: centre[1] - 5 };
}

/**
 * The connected view for `target` (centred on the destination) in a map of `width` x `height`
 * pixels under `covers` (in the map's own pixels): `target` itself when nothing covers the
 * markers, else the nearest view that leaves them clear.
 */
export function viewClearOf(
  target: MapView,
  user: Point,
  destination: Point,
  size: { width: number; height: number },
  reach: MarkerReach,
  covers: readonly Rect[],
): MapView {
  const { width, height } = size;
  if (width <= 0 || height <= 0 || covers.length === 0) return target;
  const clear = (view: MapView | null) => view !== null && isClear(place(view, user, destination, width, height, reach), covers, width, height);
  if (clear(target)) return target;

  // Down below the lowest cover the marker is under.
  const placed = place(target, user, destination, width, height, reach);
  if (placed) {
    const hit = covers.filter((cover) => overlaps({ ...cover, bottom: cover.bottom + COVER_MARGIN }, placed.you));
    if (hit.length > 0) {
      const down = Math.max(...hit.map((cover) => cover.bottom)) + COVER_MARGIN - placed.you.top + 1;
      const moved = movedDown(target, down, width, height);
      if (clear(moved)) return moved!;
    }
  }

  for (let zoom = clampZoom(target.zoom) - ZOOM_STEP; zoom >= MIN_ZOOM; zoom -= ZOOM_STEP) {
    const view = { ...target, zoom };
    if (clear(view)) return view;
  }
  return target;
}
