// The world map behind the connect screens: countries on a canvas in spherical Mercator, the
// user's dot, the offered countries' markers and, while connecting or connected, a dashed arc to
// the destination; the camera flies to the destination once the proxy address is known.

import { geoPath, type GeoPermissibleObjects } from 'd3-geo';
import { useCallback, useEffect, useMemo, useRef } from 'react';
import { feature } from 'topojson-client';
import type { GeometryCollection, Topology } from 'topojson-specification';

import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { useThemeContext } from '../../shell/theme/ThemeProvider';
import type { ConnectionState } from '../connection/useConnection';
import type { LocationChoice } from '../format';
import { useOptionalSubscription } from '../SubscriptionProvider';
import { isWindowVisible, useWindowVisibility } from '../useWindowVisibility';
import { mapProjection, viewClearOf } from './clearView';
import {
  ANCHORS,
  CONNECTED_ZOOM,
  DEFAULT_ZOOM,
  anchorOf,
  clampZoom,
  destinationCode,
  easeInOut,
  isSmallMove,
  nearestLongitude,
  offeredCountries,
  userPoint,
  type MapView,
  type Point,
} from './anchors';

export const MAP_DATA_URL = '/geo/countries-110m.json';
const FLIGHT_MS = 800;

export interface MapVisualizationProps {
  connectionState: ConnectionState;
  activeLocation?: LocationChoice | null;
  availableCountries?: string[];
  userCountryCode?: string | null;
  proxyIpObtained?: boolean;
  proxyCountryCode?: string | null;
}

type Shapes = GeoPermissibleObjects[];

async function loadShapes(): Promise<Shapes> {
  const response = await fetch(MAP_DATA_URL);
  if (!response.ok) throw new Error(`map data: HTTP ${response.status}`);
  const topology = (await response.json()) as Topology<{ countries: GeometryCollection }>;
  const collection = feature(topology, topology.objects.countries);
  return collection.features as Shapes;
}

function themeColor(name: string): string {
  const value = getComputedStyle(document.documentElement).getPropertyValue(`--${name}`).trim();
  return `hsl(${value})`;
}

export default function MapVisualization({
  connectionState,
  activeLocation,
  availableCountries = [],
  userCountryCode,
  proxyIpObtained = false,
  proxyCountryCode,
}: MapVisualizationProps) {
  const { isDark, theme } = useThemeContext();
  const { t } = useLanguage();
  const subscription = useOptionalSubscription();
  const { isVisible } = useWindowVisibility();
  const containerRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const redRingRef = useRef<HTMLDivElement>(null);
  const youRef = useRef<HTMLDivElement>(null);
  const greenRingRef = useRef<HTMLDivElement>(null);
  const shapes = useRef<Shapes | null>(null);
  const view = useRef<MapView>({ zoom: DEFAULT_ZOOM, centerX: 116.4, centerY: 39.9 });
  const flight = useRef(0);
  const backing = useRef({ width: 0, height: 0, ratio: 0 });
  // The countries as last drawn, for the draws that change only what lies on them (the markers,
  // the arc, the connection state): projecting the world again took 30-60 ms of script on each,
  // inside the frame after a connect or disconnect click.
  const countries = useRef<{ view: string; canvas: HTMLCanvasElement } | null>(null);

  const subscriptionCodes = useMemo(
    () => (subscription?.groupedNodes?.countries ?? []).map((country) => country.code),
    [subscription?.groupedNodes],
  );
  const offered = useMemo(() => offeredCountries(subscriptionCodes, availableCountries), [subscriptionCodes, availableCountries]);
  const user = useMemo(() => userPoint(userCountryCode), [userCountryCode]);
  const destination = destinationCode(activeLocation, proxyCountryCode);
  const markers = useMemo(() => ANCHORS.filter(([code]) => offered.has(code)), [offered]);

  const inputs = useRef({ connectionState, destination, markers, user, isDark, obtained: proxyIpObtained });
  inputs.current = { connectionState, destination, markers, user, isDark, obtained: proxyIpObtained };
  // Where the latest flight goes, and what it is bound to ("user" or the destination's code).
  const aimed = useRef<{ bound: string; view: MapView } | null>(null);
  // Watches the map, the marker's label and the covers for a change of size (see placeCamera).
  const resizes = useRef<ResizeObserver | null>(null);
  const watchedCovers = useRef(new Set<Element>());
  const placeAgain = useRef<() => void>(() => undefined);
  const appearedConnected = useRef(connectionState === 'connected' && proxyIpObtained);

  const draw = useCallback(() => {
    const canvas = canvasRef.current;
    const container = containerRef.current;
    if (!canvas || !container || !isWindowVisible() || !shapes.current) return;
    const width = container.clientWidth;
    const height = container.clientHeight;
    if (width === 0 || height === 0) return;
    const ratio = window.devicePixelRatio || 1;
    const size = backing.current;
    if (size.width !== width || size.height !== height || size.ratio !== ratio) {
      canvas.width = Math.max(1, Math.round(width * ratio));
      canvas.height = Math.max(1, Math.round(height * ratio));
      canvas.style.width = `${width}px`;
      canvas.style.height = `${height}px`;
      backing.current = { width, height, ratio };
    }
    const context = canvas.getContext('2d');
    if (!context) return;
    const { connectionState: state, destination: dest, markers: marks, user: userAt, isDark: dark } = inputs.current;
    const { zoom, centerX, centerY } = view.current;
    const projection = mapProjection(view.current, width, height);
    const drawn = `${canvas.width}x${canvas.height} ${ratio} ${zoom} ${centerX} ${centerY} ${dark}`;
    if (countries.current?.view !== drawn) {
      const layer = countries.current?.canvas ?? document.createElement('canvas');
      layer.width = canvas.width;
      layer.height = canvas.height;
      const layerContext = layer.getContext('2d');
      if (!layerContext) return;
      const path = geoPath(projection, layerContext).digits(3);
      layerContext.setTransform(ratio, 0, 0, ratio, 0, 0);
      layerContext.fillStyle = dark ? 'rgba(255, 255, 255, 0.03)' : 'rgba(0, 0, 0, 0.03)';
      layerContext.strokeStyle = dark ? 'rgba(255, 255, 255, 0.25)' : 'rgba(0, 0, 0, 0.15)';
      layerContext.lineWidth = 0.8;
      for (const shape of shapes.current) {
        layerContext.beginPath();
        path(shape);
        layerContext.fill();
        layerContext.stroke();
      }
      countries.current = { view: drawn, canvas: layer };
    }

    // The countries pixel for pixel, then what lies on them.
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.clearRect(0, 0, canvas.width, canvas.height);
    context.drawImage(countries.current.canvas, 0, 0);
    context.setTransform(ratio, 0, 0, ratio, 0, 0);

    const accent = themeColor('accent');
    const destructive = themeColor('destructive');
    const muted = themeColor('muted');
    const background = themeColor('background');
    const active = state !== 'disconnected';
    const destPoint = dest ? anchorOf(dest) : undefined;
    const project = (point: Point) => projection(point as [number, number]) ?? [0, 0];
    const [ux, uy] = project(userAt);

    if (active && destPoint) {
      const [dx, dy] = project(destPoint);
      const distance = Math.hypot(dx - ux, dy - uy);
      const lift = Math.min(0.3 * distance, 80);
      context.beginPath();
      context.setLineDash([6, 4]);
      context.strokeStyle = dark ? 'rgba(16, 185, 129, 0.6)' : 'rgba(16, 185, 129, 0.8)';
      context.lineWidth = 3;
      context.moveTo(ux, uy);
      context.quadraticCurveTo((ux + dx) / 2, (uy + dy) / 2 - lift, dx, dy);
      context.stroke();
      context.setLineDash([]);
    }

    const disc = (x: number, y: number, radius: number, color: string, ring: boolean) => {
      context.beginPath();
      context.arc(x, y, radius, 0, Math.PI * 2);
      context.fillStyle = color;
      context.fill();
      if (ring) {
        context.lineWidth = 2;
        context.strokeStyle = background;
        context.stroke();
      }
    };


    let destinationDrawn = false;
    let destinationAt: [number, number] | null = null;
    for (const [code, point] of marks) {
      const [x, y] = project(point);
      const isDestination = code === dest;
      if (isDestination) {
        destinationDrawn = true;
        destinationAt = [x, y];
      }
      const color = isDestination ? (state === 'connecting' ? muted : state === 'connected' ? accent : destructive) : destructive;
      disc(x, y, isDestination && active ? 8 : 5, color, isDestination);
    }
    if (!destinationDrawn && destPoint && active) {
      destinationAt = project(destPoint);
      disc(destinationAt[0], destinationAt[1], 8, accent, true);
    }

    const place = (ring: HTMLDivElement | null, at: [number, number] | null, shown: boolean) => {
      if (!ring) return;
      // Hidden from view too: the pulse animates the opacity for its first runs, over the 0 set here.
      ring.style.opacity = shown && at ? '' : '0';
      ring.style.visibility = shown && at ? '' : 'hidden';
      if (at) ring.style.transform = `translate(${at[0] - 60}px, ${at[1] - 60}px)`;
    };
    place(redRingRef.current, [ux, uy], true);
    // The user's dot and label are an element over the canvas, moved like the rings: the
    // layout's covers are avoided by its box (see clearView.ts), and it is measured as drawn.
    if (youRef.current) youRef.current.style.transform = `translate(${ux}px, ${uy}px)`;
    place(greenRingRef.current, destinationAt, state === 'connected');
    container.dataset.destination = active && dest ? dest : '';
  }, []);

  // The container says where the camera is bound ("data-camera": the country it flies to or
  // looks at once connected, "user" otherwise) and whether it is still moving.
  const flyTo = useCallback(
    (target: MapView, bound: string, jump = false) => {
      const id = ++flight.current;
      const from = { ...view.current };
      // The short way round: the map wraps, and a flight from Beijing to Washington crosses the Pacific.
      const to = { ...target, zoom: clampZoom(target.zoom), centerX: nearestLongitude(view.current.centerX, target.centerX) };
      aimed.current = { bound, view: to };
      const container = containerRef.current;
      if (container) {
        container.dataset.camera = bound;
        container.dataset.flying = 'true';
      }
      const landed = () => {
        if (container && id === flight.current) container.dataset.flying = 'false';
      };
      if (jump || isSmallMove(from, to)) {
        view.current = to;
        draw();
        landed();
        return;
      }
      const start = performance.now();
      const frame = (now: number) => {
        if (id !== flight.current) return;
        const t = Math.min(1, (now - start) / FLIGHT_MS);
        const k = easeInOut(t);
        if (isWindowVisible()) {
          view.current = {
            zoom: clampZoom(from.zoom + (to.zoom - from.zoom) * k),
            centerX: from.centerX + (to.centerX - from.centerX) * k,
            centerY: from.centerY + (to.centerY - from.centerY) * k,
          };
          draw();
        }
        if (t < 1) requestAnimationFrame(frame);
        else {
          view.current = to;
          landed();
        }
      };
      requestAnimationFrame(frame);
    },
    [draw],
  );

  // Data once per appearance; drawing hooks for resize, pixel ratio and the first layout.
  useEffect(() => {
    let alive = true;
    loadShapes().then(
      (loaded) => {
        if (!alive) return;
        shapes.current = loaded;
        draw();
      },
      (error) => console.error('world map data failed to load', String(error)),
    );
    const container = containerRef.current;
    const observer =
      typeof ResizeObserver !== 'undefined'
        ? new ResizeObserver(() => {
            draw();
            placeAgain.current();
          })
        : null;
    resizes.current = observer;
    if (container) observer?.observe(container);
    for (const part of youRef.current?.children ?? []) observer?.observe(part);
    window.addEventListener('resize', draw);
    const first = setTimeout(draw, 100);
    let query: MediaQueryList | null = null;
    const watchRatio = () => {
      query?.removeEventListener('change', onRatio);
      query = window.matchMedia?.(`(resolution: ${window.devicePixelRatio || 1}dppx)`) ?? null;
      query?.addEventListener('change', onRatio);
    };
    const onRatio = () => {
      draw();
      watchRatio();
    };
    watchRatio();
    return () => {
      alive = false;
      flight.current += 1;
      observer?.disconnect();
      resizes.current = null;
      watchedCovers.current.clear();
      window.removeEventListener('resize', draw);
      clearTimeout(first);
      query?.removeEventListener('change', onRatio);
    };
  }, [draw]);

  useEffect(() => {
    if (isVisible) requestAnimationFrame(() => draw());
  }, [isVisible, draw]);

  useEffect(() => draw(), [draw, connectionState, destination, markers, user, isDark, theme, t]);

  const watchCovers = useCallback((covers: readonly Element[]) => {
    const observer = resizes.current;
    if (!observer) return;
    const watched = watchedCovers.current;
    for (const cover of watched) {
      if (covers.includes(cover)) continue;
      observer.unobserve(cover);
      watched.delete(cover);
    }
    for (const cover of covers) {
      if (watched.has(cover)) continue;
      observer.observe(cover);
      watched.add(cover);
    }
  }, []);

  // The view over the destination once connected, clear of what the layout lays over the map
  // (the elements marked "data-covers-map": the desktop's server card, the compact frame's heading
  // and, marked "if-room", its cards), measured as they stand now.
  const connectedView = useCallback((destPoint: Point): MapView => {
    const target = { zoom: CONNECTED_ZOOM, centerX: destPoint[0], centerY: destPoint[1] };
    const container = containerRef.current;
    const you = youRef.current;
    if (!container || !you) return target;
    const frame = container.getBoundingClientRect();
    const found = Array.from(container.ownerDocument.querySelectorAll<HTMLElement>('[data-covers-map]'));
    const covers = found
      .map((cover) => {
        const box = cover.getBoundingClientRect();
        const ifRoom = cover.dataset.coversMap === 'if-room';
        return { left: box.left - frame.left, top: box.top - frame.top, right: box.right - frame.left, bottom: box.bottom - frame.top, ifRoom };
      })
      // Shown, and over the map.
      .filter((c) => c.right > c.left && c.bottom > c.top && c.right > 0 && c.bottom > 0 && c.left < frame.width && c.top < frame.height);
    watchCovers(found);
    // The marker's element spans its label above the point and its dot around it.
    const box = you.getBoundingClientRect();
    const point = { x: box.left + you.offsetWidth / 2, y: box.top };
    const parts = Array.from(you.children, (child) => child.getBoundingClientRect());
    const reach = parts.reduce(
      (sum, part) => ({
        above: Math.max(sum.above, point.y - part.top),
        below: Math.max(sum.below, part.bottom - point.y),
        halfWidth: Math.max(sum.halfWidth, Math.abs(part.left - box.left), Math.abs(part.right - box.left)),
      }),
      { above: 0, below: 0, halfWidth: 0 },
    );
    // The pulse rings (both of one size) around the markers' points.
    const ring = (redRingRef.current?.offsetWidth ?? 0) / 2;
    return viewClearOf(target, inputs.current.user, destPoint, { width: container.clientWidth, height: container.clientHeight }, reach, covers, ring);
  }, [watchCovers]);

  // Camera. Once connected with the proxy address known the camera is bound to the destination:
  // it is placed again whenever what the view depends on changes (the destination, the user's
  // country, the map's size, a cover's size, the marker's label), not only on the flight after
  // Connect; a placement already flown to, or under way, is not flown again.
  const placeCamera = useCallback(() => {
    const { connectionState: state, destination: dest, obtained } = inputs.current;
    const destPoint = anchorOf(dest);
    if (state !== 'connected' || !obtained || !dest || !destPoint) return;
    const target = connectedView(destPoint);
    const aim = aimed.current;
    if (aim && aim.bound === dest && isSmallMove(aim.view, target)) return;
    // A map that appears while connected (the compact home tab, a window resized across the
    // compact frame's width) starts where it belongs; the flight was seen before it.
    flyTo(target, dest, aim === null && appearedConnected.current);
  }, [connectedView, flyTo]);
  placeAgain.current = placeCamera;

  useEffect(() => {
    if (connectionState === 'connected' && proxyIpObtained) placeCamera();
  }, [connectionState, proxyIpObtained, destination, user, placeCamera]);

  const previousState = useRef(connectionState);
  useEffect(() => {
    const was = previousState.current;
    previousState.current = connectionState;
    if (connectionState === 'disconnected' && was !== 'disconnected') {
      flyTo({ zoom: DEFAULT_ZOOM, centerX: user[0], centerY: user[1] }, 'user');
    } else if (connectionState === 'disconnected') {
      view.current = { ...view.current, centerX: user[0], centerY: user[1] };
      draw();
    }
  }, [connectionState, user, flyTo, draw]);

  const background = isDark
    ? 'radial-gradient(ellipse at 10% 5%, rgba(30, 40, 60, 0.5) 0%, transparent 60%), radial-gradient(ellipse at 90% 90%, rgba(13, 148, 136, 0.12) 0%, transparent 50%)'
    : 'radial-gradient(ellipse at 10% 5%, rgba(148, 163, 184, 0.15) 0%, transparent 60%), radial-gradient(ellipse at 90% 90%, rgba(16, 185, 129, 0.06) 0%, transparent 50%)';

  return (
    <div
      ref={containerRef}
      data-testid="world-map"
      className="map-container pointer-events-none absolute inset-0 overflow-hidden"
      style={{ background }}
    >
      <canvas ref={canvasRef} className="absolute inset-0" />
      <div
        ref={redRingRef}
        className="animate-pulse-ring pulse-red absolute top-0 left-0 h-[120px] w-[120px] rounded-full"
        style={{ opacity: 0, visibility: 'hidden' }}
      />
      <div ref={youRef} data-testid="map-you" className="absolute top-0 left-0 h-0 w-0">
        <span
          data-testid="map-you-label"
          className="absolute bottom-[10px] left-0 -translate-x-1/2 font-[system-ui] text-[16px] leading-none font-bold whitespace-nowrap"
          style={{ color: isDark ? '#fff' : '#1f2937' }}
        >
          {t('map_you')}
        </span>
        <span
          data-testid="map-you-dot"
          className="absolute top-0 left-0 h-4 w-4 -translate-x-1/2 -translate-y-1/2 rounded-full border-2 border-background bg-destructive"
        />
      </div>
      <div
        ref={greenRingRef}
        className="animate-pulse-ring pulse-green absolute top-0 left-0 h-[120px] w-[120px] rounded-full"
        style={{ opacity: 0, visibility: 'hidden' }}
      />
      <div
        className="absolute inset-0"
        style={{
          background:
            'linear-gradient(to bottom, hsl(var(--background) / 0.2), transparent 30%, transparent 70%, hsl(var(--background) / 0.2))',
        }}
      />
    </div>
  );
}
