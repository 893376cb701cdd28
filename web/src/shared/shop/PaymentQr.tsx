// The QR code a payment is scanned from. The panel answers either an image address or the text
// to encode (typically a face-to-face payment link); both end up as a 192-pixel square on white.
// Where no window can show a payment page, its address is shown to copy or to scan instead.

import { Check, Copy, ExternalLink, Smartphone } from 'lucide-react';
import { QRCodeSVG } from 'qrcode.react';
import { useEffect, useRef, useState } from 'react';

import { COPIED_MARK_MS, writeClipboard } from '../clipboard';
import { command } from '../../shell/backend';
import { useLanguage } from '../../shell/i18n/LanguageProvider';

export function isImageAddress(data: string): boolean {
  return /^data:image\//i.test(data) || /^https?:\/\/[^?#]+\.(png|jpe?g|gif|svg|webp)([?#].*)?$/i.test(data);
}

/** The most bytes a QR code holds (version 40) with low and with medium error correction. */
export const QR_CAPACITY_BYTES = 2953;
const QR_MEDIUM_CAPACITY_BYTES = 2331;

const byteLength = (text: string) => new TextEncoder().encode(text).length;

/** Whether the text can be encoded at all; a longer one gets no code. */
export function fitsInQr(text: string): boolean {
  return byteLength(text) <= QR_CAPACITY_BYTES;
}

/** `encodeText`: always encode the text, even when it looks like an image address. */
export function PaymentQr({ data, alt, encodeText = false }: { data: string; alt: string; encodeText?: boolean }) {
  // Long payment links only fit with less error correction.
  const level = byteLength(data) > QR_MEDIUM_CAPACITY_BYTES ? 'L' : 'M';
  return (
    <div className="rounded-xl bg-white p-3 shadow-sm" data-testid="payment-qr">
      {!encodeText && isImageAddress(data) ? (
        <img src={data} alt={alt} width={192} height={192} className="h-48 w-48" />
      ) : (
        <QRCodeSVG value={data} size={192} level={level} role="img" aria-label={alt} bgColor="#ffffff" fgColor="#000000" />
      )}
    </div>
  );
}

const ignore = () => undefined;

/**
 * The payment page's address where nothing could open it: to scan with a phone or copy into a
 * browser. It is shown as text only, never as a link: the panel chose it.
 */
export function PaymentAddressFallback({ url }: { url: string }) {
  const { t } = useLanguage();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = async () => {
    await writeClipboard(url);
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MARK_MS);
  };
  return (
    <section className="flex w-full flex-col items-center gap-3 py-2 text-center" data-testid="payment-address-fallback">
      <p className="flex items-center gap-2 text-sm">
        <Smartphone className="h-5 w-5 shrink-0 text-primary" aria-hidden />
        {t('payment_page_not_opened')}
      </p>
      {fitsInQr(url) && <PaymentQr data={url} alt={t('payment_qrcode')} encodeText />}
      <div className="flex w-full max-w-md items-stretch gap-2">
        <code
          data-testid="payment-address"
          className="max-h-24 min-w-0 flex-1 select-all overflow-y-auto break-all rounded-lg border border-border bg-secondary/40 px-3 py-2 text-left text-xs"
        >
          {url}
        </code>
        <button
          type="button"
          data-testid="copy-payment-address"
          onClick={() => void copy()}
          className="inline-flex shrink-0 items-center gap-1.5 rounded-lg border border-input px-3 text-sm hover:bg-secondary"
        >
          {copied ? <Check className="h-4 w-4 text-green-500" aria-hidden /> : <Copy className="h-4 w-4" aria-hidden />}
          {copied ? t('copied') : t('copy_link')}
        </button>
      </div>
      <p className="text-xs text-muted-foreground">{t('payment_watching')}</p>
    </section>
  );
}

/** A payment finished on the panel's page: opened again in the app's browser or in the system's. */
export function PaymentRedirect({ url, opened = true }: { url: string; opened?: boolean }) {
  const { t } = useLanguage();
  if (!opened) return <PaymentAddressFallback url={url} />;
  return (
    <section className="flex flex-col items-center gap-3 py-4 text-center">
      <ExternalLink className="h-10 w-10 text-primary" aria-hidden />
      <p className="text-sm">{t('payment_page_opened')}</p>
      <button
        type="button"
        onClick={() => command('open_browser', { url }).then(ignore, ignore)}
        className="h-9 rounded-lg border border-input px-4 text-sm hover:bg-secondary"
      >
        {t('reopen_payment')}
      </button>
      <button
        type="button"
        onClick={() => command('open_external_url', { url }).then(ignore, ignore)}
        className="text-xs text-primary underline-offset-2 hover:underline"
      >
        {t('open_with_default_browser')}
      </button>
    </section>
  );
}

/** Panels send the handling fee as a number or as a decimal text. */
export function handlingFee(method: { handling_fee_percent?: number | string | null }): number {
  const value = Number(method.handling_fee_percent ?? 0);
  return Number.isFinite(value) ? value : 0;
}
