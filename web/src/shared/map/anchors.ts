// Where each country sits on the map, and what the map derives from its inputs.

export type Point = readonly [longitude: number, latitude: number];

/** In drawing order of the markers. */
export const ANCHORS: ReadonlyArray<readonly [code: string, point: Point]> = [
  ['CN', [116.4074, 39.9042]],
  ['HK', [114.1694, 22.3193]],
  ['TW', [121.5654, 25.033]],
  ['JP', [139.6917, 35.6895]],
  ['KR', [126.978, 37.5665]],
  ['SG', [103.8198, 1.3521]],
  ['MY', [101.6869, 3.139]],
  ['TH', [100.5018, 13.7563]],
  ['VN', [105.8342, 21.0278]],
  ['ID', [106.8456, -6.2088]],
  ['PH', [120.9842, 14.5995]],
  ['IN', [77.1025, 28.7041]],
  ['GB', [-0.1276, 51.5074]],
  ['DE', [13.405, 52.52]],
  ['FR', [2.3522, 48.8566]],
  ['NL', [4.9041, 52.3676]],
  ['RU', [37.6173, 55.7558]],
  ['TR', [28.9784, 41.0082]],
  ['US', [-77.0369, 38.9072]],
  ['CA', [-75.6972, 45.4215]],
  ['BR', [-43.1729, -22.9068]],
  ['AR', [-58.3816, -34.6037]],
  ['AU', [151.2093, -33.8688]],
];

const ANCHOR_MAP = new Map<string, Point>(ANCHORS);

export const DEFAULT_USER_POINT: Point = [116.4, 39.9];
export const DEFAULT_ZOOM = 4;
export const CONNECTED_ZOOM = 7;

export interface MapView {
  zoom: number;
  centerX: number;
  centerY: number;
}

export function anchorOf(code: string | null | undefined): Point | undefined {
  return code ? ANCHOR_MAP.get(code.toUpperCase()) : undefined;
}

export function clampZoom(zoom: number): number {
  if (!Number.isFinite(zoom)) return DEFAULT_ZOOM;
  return Math.min(10, Math.max(2, zoom));
}

export function userPoint(userCountryCode: string | null | undefined): Point {
  return anchorOf(userCountryCode) ?? DEFAULT_USER_POINT;
}

/** The chosen country, else (automatic) the country the proxy address is in. */
export function destinationCode(
  activeLocation: { id: string } | null | undefined,
  proxyCountryCode: string | null | undefined,
): string | undefined {
  const id = activeLocation?.id?.toUpperCase();
  if (id && id !== 'AUTO') return id;
  return proxyCountryCode ? proxyCountryCode.toUpperCase() : undefined;
}

export function offeredCountries(subscriptionCodes: readonly string[], available: readonly string[]): Set<string> {
  const list = subscriptionCodes.length > 0 ? subscriptionCodes : available;
  return new Set(list.map((code) => code.toUpperCase()));
}

/** `longitude` moved by whole turns to lie within half a turn of `from`: the short way there. */
export function nearestLongitude(from: number, longitude: number): number {
  return from + ((((longitude - from) % 360) + 540) % 360) - 180;
}

/** A jump for small moves, a flight otherwise; longitudes are compared the short way round. */
export function isSmallMove(from: MapView, to: MapView): boolean {
  const across = Math.abs(nearestLongitude(from.centerX, to.centerX) - from.centerX);
  return Math.abs(from.zoom - to.zoom) <= 0.5 && across + Math.abs(from.centerY - to.centerY) <= 1;
}

export function easeInOut(t: number): number {
  return t < 0.5 ? 2 * t * t : 1 - (-2 * t + 2) ** 2 / 2;
}
