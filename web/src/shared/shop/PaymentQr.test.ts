import { cleanup, render, screen } from '@testing-library/react';
import { createElement } from 'react';
import { afterEach, describe, expect, it } from 'vitest';

import { PaymentAddressFallback, QR_CAPACITY_BYTES, fitsInQr } from './PaymentQr';

afterEach(cleanup);

describe('payment address fallback', () => {
  it.each([
    ['a script address', 'javascript:alert(document.cookie)'],
    ['markup in the address', 'http://127.0.0.1:9/pay/"><img src=x onerror=alert(1)>'],
    ['an address that looks like an image', 'https://pay.example.test/qr.png'],
  ])('shows %s as text and encodes it, never as a link or an image', (_name, url) => {
    const { container } = render(createElement(PaymentAddressFallback, { url }));
    expect(screen.getByTestId('payment-address').textContent).toBe(url);
    expect(container.querySelector('a, img, iframe')).toBeNull();
    expect(screen.getByTestId('payment-qr').querySelector('svg')).toBeTruthy();
  });

  it('an address too long for any QR code still shows to copy', () => {
    const url = `http://127.0.0.1:9/pay?x=${'a'.repeat(QR_CAPACITY_BYTES)}`;
    expect(fitsInQr(url)).toBe(false);
    render(createElement(PaymentAddressFallback, { url }));
    expect(screen.queryByTestId('payment-qr')).toBeNull();
    expect(screen.getByTestId('payment-address').textContent).toBe(url);
    expect(screen.getByTestId('copy-payment-address')).toBeTruthy();
  });

  it('counts bytes, not characters, against the capacity', () => {
    expect(fitsInQr('a'.repeat(QR_CAPACITY_BYTES))).toBe(true);
    // Each of these characters takes three bytes in UTF-8.
    expect(fitsInQr('支'.repeat(Math.floor(QR_CAPACITY_BYTES / 3) + 1))).toBe(false);
  });

  it('a long address below the capacity still renders a code', () => {
    const url = `http://127.0.0.1:9/pay?x=${'b'.repeat(2600)}`;
    render(createElement(PaymentAddressFallback, { url }));
    expect(screen.getByTestId('payment-qr').querySelector('svg')).toBeTruthy();
  });
});
