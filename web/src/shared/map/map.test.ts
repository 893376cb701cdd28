import { act, cleanup, render, screen } from '@testing-library/react';
import { createElement } from 'react';
import { afterEach, describe, expect, it } from 'vitest';

import { FlagIcon } from '../FlagIcon';
import {
  ANCHORS,
  CONNECTED_ZOOM,
  DEFAULT_USER_POINT,
  anchorOf,
  clampZoom,
  destinationCode,
  isSmallMove,
  nearestLongitude,
  offeredCountries,
  userPoint,
  type MapView,
  type Point,
} from './anchors';
import { COVER_MARGIN, DESTINATION_REACH, mapProjection, viewClearOf, type Cover } from './clearView';

afterEach(cleanup);

describe('map inputs', () => {
  it('puts the user at the default point when the country is absent or unknown', () => {
    expect(userPoint(undefined)).toEqual(DEFAULT_USER_POINT);
    expect(userPoint('ZZ')).toEqual(DEFAULT_USER_POINT);
    expect(userPoint('jp')).toEqual([139.6917, 35.6895]);
  });

  it.each([
    [{ id: 'auto' }, 'jp', 'JP'],
    [{ id: 'us' }, 'jp', 'US'],
    [undefined, 'de', 'DE'],
    [{ id: 'AUTO' }, undefined, undefined],
    [null, null, undefined],
  ])('destination of %j with proxy country %j is %j', (location, proxy, expected) => {
    expect(destinationCode(location, proxy)).toBe(expected);
  });

  it('clamps the zoom to 2-10 and replaces a non-finite one', () => {
    expect([1, 2, 7, 10, 42, Number.NaN, Number.POSITIVE_INFINITY].map(clampZoom)).toEqual([2, 2, 7, 10, 10, 4, 4]);
  });

  it('offers the subscription’s countries, else the given ones, in upper case', () => {
    expect([...offeredCountries(['jp', 'US'], ['DE'])]).toEqual(['JP', 'US']);
    expect([...offeredCountries([], ['de'])]).toEqual(['DE']);
  });

  it('jumps for small moves and flies otherwise, measuring longitudes the short way round', () => {
    const from = { zoom: 4, centerX: 116.4, centerY: 39.9 };
    expect(isSmallMove(from, { zoom: 4.5, centerX: 116.9, centerY: 40.4 })).toBe(true);
    expect(isSmallMove(from, { zoom: 4.6, centerX: 116.4, centerY: 39.9 })).toBe(false);
    expect(isSmallMove(from, { zoom: 4, centerX: 117, centerY: 40.4 })).toBe(false);
    expect(isSmallMove({ zoom: 2, centerX: 179.8, centerY: 0 }, { zoom: 2, centerX: -179.7, centerY: 0.4 })).toBe(true);
    expect(isSmallMove({ zoom: 2, centerX: 199, centerY: 0 }, { zoom: 2, centerX: -161, centerY: 0 })).toBe(true);
  });

  it.each([
    [116.4, -77, 283],
    [-77, 116.4, -243.6],
    [0, 170, 170],
    [0, -170, -170],
    [350, 10, 370],
    [-170, 170, -190],
  ])('from %d the short way to %d is %d', (from, to, expected) => {
    expect(nearestLongitude(from, to)).toBeCloseTo(expected, 9);
  });

  it('holds the 23 anchors in drawing order', () => {
    expect(ANCHORS.map(([code]) => code).join(' ')).toBe('CN HK TW JP KR SG MY TH VN ID PH IN GB DE FR NL RU TR US CA BR AR AU');
  });
});

describe('FlagIcon', () => {
  it('asks for the round flag by its lower-case code', () => {
    render(createElement(FlagIcon, { code: 'US', size: 24 }));
    const image = screen.getByAltText('US') as HTMLImageElement;
    expect(image.getAttribute('src')).toBe('/flags/us.svg');
    expect(image.style.width).toBe('24px');
  });

  it.each([['OTHER'], [''], ['../../etc/passwd'], ['x.svg?']])('shows the globe without a request for %j', (code) => {
    const { container } = render(createElement(FlagIcon, { code }));
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('[data-flag="fallback"]')).not.toBeNull();
  });

  it('falls back to the globe when the image fails', () => {
    const { container } = render(createElement(FlagIcon, { code: 'zz' }));
    act(() => void container.querySelector('img')!.dispatchEvent(new Event('error')));
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('[data-flag="fallback"]')).not.toBeNull();
  });
});

describe('the connected view', () => {
  // Maps as the layouts give them (measured in the pages): the desktop frame as it first opens, at
  // 1015 x 664 and maximised on a 1366 x 768 screen, each with the server card over its top
  // middle; the compact frame at 700 x 500, whose cards leave a band of 40 px between them, and
  // as it first opens (500 x 800), each with its heading's two lines over the top; the TV's whole
  // screen, which nothing covers.
  type Frame = { size: { width: number; height: number }; covers: Cover[] };
  const card = (width: number) => ({ left: (width - 480) / 2, top: 32, right: (width + 480) / 2, bottom: 190 });
  const FIRST: Frame = { size: { width: 716, height: 600 }, covers: [card(716)] };
  const MEDIUM: Frame = { size: { width: 631, height: 544 }, covers: [card(631)] };
  const MAXIMISED: Frame = { size: { width: 982, height: 648 }, covers: [card(982)] };
  const compact = (width: number, height: number, connectTop: number): Frame => ({
    size: { width, height },
    covers: [
      { left: width / 2 - 92, top: 32, right: width / 2 + 92, bottom: 64 },
      { left: width / 2 - 107, top: 68, right: width / 2 + 107, bottom: 88 },
      { left: 16, top: 108, right: width - 16, bottom: 263, ifRoom: true },
      { left: 16, top: connectTop, right: width - 16, bottom: connectTop + 170, ifRoom: true },
    ],
  });
  const COMPACT_SMALL = compact(700, 435, 303);
  const COMPACT = compact(500, 735, 549);
  const TV: Frame = { size: { width: 1920, height: 1080 }, covers: [] };
  // A map narrower than Beijing to Washington at the widest zoom.
  const NARROW: Frame = { size: { width: 500, height: 600 }, covers: [] };
  const reach = { above: 26, below: 8, halfWidth: 16 };

  const boxes = (frame: Frame, view: MapView, user: Point, destination: Point) => {
    const projection = mapProjection(view, frame.size.width, frame.size.height);
    const [ux, uy] = projection(user as [number, number])!;
    const [dx, dy] = projection(destination as [number, number])!;
    return [
      { left: ux - reach.halfWidth, top: uy - reach.above, right: ux + reach.halfWidth, bottom: uy + reach.below },
      { left: dx - DESTINATION_REACH, top: dy - DESTINATION_REACH, right: dx + DESTINATION_REACH, bottom: dy + DESTINATION_REACH },
    ];
  };
  type Box = ReturnType<typeof boxes>[number];
  // On the map, as far from its edges as from a cover.
  const onMap = (frame: Frame, box: Box) =>
    box.left >= COVER_MARGIN && box.top >= COVER_MARGIN && box.right <= frame.size.width - COVER_MARGIN && box.bottom <= frame.size.height - COVER_MARGIN;
  const clearOf = (covers: readonly Cover[], box: Box) =>
    covers.every(
      (cover) => box.right <= cover.left - COVER_MARGIN || box.left >= cover.right + COVER_MARGIN || box.bottom <= cover.top - COVER_MARGIN || box.top >= cover.bottom + COVER_MARGIN,
    );
  const centredOn = (code: string) => {
    const point = anchorOf(code)!;
    return { zoom: CONNECTED_ZOOM, centerX: point[0], centerY: point[1] };
  };
  const FRAMES = { FIRST, MEDIUM, MAXIMISED, COMPACT_SMALL, COMPACT, TV } as const;

  it.each([
    // The view centred on the destination, when it shows both clear of the covers.
    ['FIRST', 'CN', 'JP', 'centred'],
    ['TV', 'CN', 'HK', 'centred'],
    ['TV', 'CN', 'KR', 'centred'],
    ['COMPACT', 'CN', 'TH', 'centred'],
    // Beijing under the card: moved at the connected zoom.
    ['FIRST', 'CN', 'HK', 'moved'],
    ['FIRST', 'CN', 'TW', 'moved'],
    ['MAXIMISED', 'CN', 'HK', 'moved'],
    // Beijing far above the destination or under the compact heading: beside the heading, the
    // destination in the band between the cards.
    ['MAXIMISED', 'CN', 'SG', 'moved'],
    ['COMPACT', 'CN', 'HK', 'moved'],
    ['COMPACT', 'CN', 'PH', 'moved'],
    ['COMPACT_SMALL', 'CN', 'TW', 'moved'],
    // Beijing above the map or off its side: zoomed out until both fit.
    ['MAXIMISED', 'CN', 'US', 'zoomed out'],
    ['MEDIUM', 'CN', 'SG', 'zoomed out'],
    ['MEDIUM', 'CN', 'GB', 'zoomed out'],
    ['MEDIUM', 'CN', 'US', 'zoomed out'],
    ['COMPACT_SMALL', 'CN', 'HK', 'zoomed out'],
    ['COMPACT_SMALL', 'CN', 'TH', 'zoomed out'],
    ['COMPACT_SMALL', 'CN', 'US', 'zoomed out'],
    ['TV', 'CN', 'US', 'zoomed out'],
    ['TV', 'AU', 'GB', 'zoomed out'],
    // Sydney and Beijing fit neither beside the heading nor in the band between the small compact
    // frame's cards: both on the map and clear of the heading, a card over the destination.
    ['COMPACT_SMALL', 'CN', 'AU', 'under a card'],
  ] as const)('%s map, the user in %s, the destination %s: both on the map and clear of the covers (%s)', (name, from, to, how) => {
    const frame = FRAMES[name];
    const user = anchorOf(from)!;
    const destination = anchorOf(to)!;
    const target = centredOn(to);
    const view = viewClearOf(target, user, destination, frame.size, reach, frame.covers);
    const placed = boxes(frame, view, user, destination);
    const always = frame.covers.filter((cover) => !cover.ifRoom);
    expect(placed.map((box) => onMap(frame, box))).toEqual([true, true]);
    expect(placed.map((box) => clearOf(always, box))).toEqual([true, true]);
    expect(placed.map((box) => clearOf(frame.covers, box))).toEqual(how === 'under a card' ? expect.arrayContaining([false]) : [true, true]);
    if (how === 'centred') expect(view).toEqual(target);
    if (how === 'moved') {
      expect(view.zoom).toBe(CONNECTED_ZOOM);
      expect(view).not.toEqual(target);
    }
    if (how === 'zoomed out') expect(view.zoom).toBeLessThan(CONNECTED_ZOOM);
  });

  it('moves the least: the marker comes out just under the card, and a view placed again from its own result stays', () => {
    const user = anchorOf('CN')!;
    const hk = anchorOf('HK')!;
    const view = viewClearOf(centredOn('HK'), user, hk, FIRST.size, reach, FIRST.covers);
    const [you] = boxes(FIRST, view, user, hk);
    expect(you.top).toBeGreaterThanOrEqual(FIRST.covers[0].bottom + COVER_MARGIN);
    expect(you.top).toBeLessThan(FIRST.covers[0].bottom + COVER_MARGIN + 2);
    expect(viewClearOf(view, user, hk, FIRST.size, reach, FIRST.covers)).toEqual(view);
  });

  it('keeps at least the destination on the map, at the widest zoom, when the map cannot hold both', () => {
    const user = anchorOf('CN')!;
    const washington = anchorOf('US')!;
    const view = viewClearOf(centredOn('US'), user, washington, NARROW.size, reach, NARROW.covers);
    expect(view.zoom).toBe(clampZoom(0));
    expect(boxes(NARROW, view, user, washington).map((box) => onMap(NARROW, box))).toEqual([false, true]);
  });

  // The pulse rings (radius 60) around both points, where a view keeps them whole: the medium and
  // maximised desktop maps connected to Singapore from Beijing (a "You" 15 px from the top had
  // half its ring cut), and every frame where the rings fit. Where they do not, the markers are
  // placed as without rings.
  const RING = 60;
  const rings = (frame: Frame, view: MapView, user: Point, destination: Point) => {
    const projection = mapProjection(view, frame.size.width, frame.size.height);
    return [user, destination].map((point) => {
      const [x, y] = projection(point as [number, number])!;
      return { left: x - RING, top: y - RING, right: x + RING, bottom: y + RING };
    });
  };
  it.each([
    ['MEDIUM', 'CN', 'SG'],
    ['MAXIMISED', 'CN', 'SG'],
    ['MAXIMISED', 'CN', 'HK'],
    ['FIRST', 'CN', 'JP'],
    ['TV', 'CN', 'US'],
  ] as const)('%s map, the user in %s, the destination %s: both pulse rings whole on the map and clear of the card', (name, from, to) => {
    const frame = FRAMES[name];
    const [user, destination] = [anchorOf(from)!, anchorOf(to)!];
    const view = viewClearOf(centredOn(to), user, destination, frame.size, reach, frame.covers, RING);
    for (const box of [...rings(frame, view, user, destination), ...boxes(frame, view, user, destination)]) {
      expect(onMap(frame, box)).toBe(true);
      expect(clearOf(frame.covers, box)).toBe(true);
    }
  });

  it('places the markers as without rings where no view keeps the rings whole', () => {
    // Narrower than a ring; the markers fit.
    const thin: Frame = { size: { width: 110, height: 500 }, covers: [] };
    const [user, destination] = [anchorOf('CN')!, anchorOf('HK')!];
    const ringless = viewClearOf(centredOn('HK'), user, destination, thin.size, reach, thin.covers);
    expect(boxes(thin, ringless, user, destination).map((box) => onMap(thin, box))).toEqual([true, true]);
    expect(viewClearOf(centredOn('HK'), user, destination, thin.size, reach, thin.covers, RING)).toEqual(ringless);
  });

  it('keeps the view centred on the destination for a map not laid out yet, and under a cover that leaves no room', () => {
    const target = centredOn('HK');
    const [user, hk] = [anchorOf('CN')!, anchorOf('HK')!];
    expect(viewClearOf(target, user, hk, { width: 0, height: 0 }, reach, [])).toEqual(target);
    expect(viewClearOf(target, user, hk, FIRST.size, reach, [{ left: -10, top: -10, right: 800, bottom: 700 }])).toEqual(target);
  });
});
