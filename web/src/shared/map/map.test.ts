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
  offeredCountries,
  userPoint,
  type MapView,
  type Point,
} from './anchors';
import { COVER_MARGIN, mapProjection, viewClearOf } from './clearView';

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

  it('jumps for small moves and flies otherwise', () => {
    const from = { zoom: 4, centerX: 116.4, centerY: 39.9 };
    expect(isSmallMove(from, { zoom: 4.5, centerX: 116.9, centerY: 40.4 })).toBe(true);
    expect(isSmallMove(from, { zoom: 4.6, centerX: 116.4, centerY: 39.9 })).toBe(false);
    expect(isSmallMove(from, { zoom: 4, centerX: 117, centerY: 40.4 })).toBe(false);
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

describe('the connected view under a cover', () => {
  // A map of the desktop's default window with its server card over the top middle.
  const size = { width: 716, height: 600 };
  const card = { left: 120, top: 32, right: 598, bottom: 190 };
  const reach = { above: 26, below: 8, halfWidth: 16 };
  const boxes = (view: MapView, user: Point, destination: Point) => {
    const projection = mapProjection(view, size.width, size.height);
    const [ux, uy] = projection(user as [number, number])!;
    const [dx, dy] = projection(destination as [number, number])!;
    return {
      you: { left: ux - reach.halfWidth, top: uy - reach.above, right: ux + reach.halfWidth, bottom: uy + reach.below },
      destination: { x: dx, y: dy },
    };
  };
  const clearOfCard = (box: { left: number; top: number; right: number; bottom: number }) =>
    box.right <= card.left - COVER_MARGIN || box.left >= card.right + COVER_MARGIN || box.bottom <= card.top - COVER_MARGIN || box.top >= card.bottom + COVER_MARGIN;

  it.each([
    ['Hong Kong', 'HK'],
    ['Taiwan', 'TW'],
    ['South Korea', 'KR'],
  ])('from Beijing to %s the marker and the destination end up clear of the card, in the map', (_name, code) => {
    const beijing = anchorOf('CN')!;
    const destination = anchorOf(code)!;
    const target = { zoom: CONNECTED_ZOOM, centerX: destination[0], centerY: destination[1] };
    const view = viewClearOf(target, beijing, destination, size, reach, [card]);
    const placed = boxes(view, beijing, destination);
    expect(clearOfCard(placed.you)).toBe(true);
    expect(placed.destination.x).toBeGreaterThan(0);
    expect(placed.destination.x).toBeLessThan(size.width);
    expect(placed.destination.y).toBeGreaterThan(card.bottom);
    expect(placed.destination.y).toBeLessThan(size.height);
  });

  it('the view centred on the destination stays when nothing is covered', () => {
    const tokyo = anchorOf('JP')!;
    const target = { zoom: CONNECTED_ZOOM, centerX: tokyo[0], centerY: tokyo[1] };
    // Washington lies far off the map at this zoom; Hong Kong's marker would sit under the card.
    expect(viewClearOf(target, anchorOf('US')!, tokyo, size, reach, [card])).toEqual(target);
    expect(viewClearOf(target, anchorOf('CN')!, tokyo, size, reach, [])).toEqual(target);
    const hk = anchorOf('HK')!;
    const atHk = { zoom: CONNECTED_ZOOM, centerX: hk[0], centerY: hk[1] };
    expect(viewClearOf(atHk, anchorOf('CN')!, hk, size, reach, [card])).not.toEqual(atHk);
  });
});
