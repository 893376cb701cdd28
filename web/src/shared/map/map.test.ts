import { act, cleanup, render, screen } from '@testing-library/react';
import { createElement } from 'react';
import { afterEach, describe, expect, it } from 'vitest';

import { FlagIcon } from '../FlagIcon';
import { ANCHORS, DEFAULT_USER_POINT, clampZoom, destinationCode, isSmallMove, offeredCountries, userPoint } from './anchors';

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
