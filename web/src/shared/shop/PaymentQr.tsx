// The QR code a payment is scanned from. The panel answers either an image address or the text
// to encode (typically a face-to-face payment link); both end up as a 192-pixel square on white.

import { ExternalLink } from 'lucide-react';
import { QRCodeSVG } from 'qrcode.react';

import { command } from '../../shell/backend';

export function isImageAddress(data: string): boolean {
  return /^data:image\//i.test(data) || /^https?:\/\/[^?#]+\.(png|jpe?g|gif|svg|webp)([?#].*)?$/i.test(data);
}

export function PaymentQr({ data, alt }: { data: string; alt: string }) {
  return (
    <div className="rounded-xl bg-white p-3 shadow-sm" data-testid="payment-qr">
      {isImageAddress(data) ? (
        <img src={data} alt={alt} width={192} height={192} className="h-48 w-48" />
      ) : (
        <QRCodeSVG value={data} size={192} level="M" role="img" aria-label={alt} title={alt} bgColor="#ffffff" fgColor="#000000" />
      )}
    </div>
  );
}

const ignore = () => undefined;

/** A payment finished on the panel's page: opened again in the app's browser or in the system's. */
export function PaymentRedirect({ url }: { url: string }) {
  return (
    <section className="flex flex-col items-center gap-3 py-4 text-center">
      <ExternalLink className="h-10 w-10 text-primary" aria-hidden />
      <p className="text-sm">已打开支付页面，请在浏览器中完成支付</p>
      <button
        type="button"
        onClick={() => command('open_browser', { url }).then(ignore, ignore)}
        className="h-9 rounded-lg border border-input px-4 text-sm hover:bg-secondary"
      >
        重新打开支付页面
      </button>
      <button
        type="button"
        onClick={() => command('open_external_url', { url }).then(ignore, ignore)}
        className="text-xs text-primary underline-offset-2 hover:underline"
      >
        使用系统默认浏览器打开
      </button>
    </section>
  );
}

/** Panels send the handling fee as a number or as a decimal text. */
export function handlingFee(method: { handling_fee_percent?: number | string | null }): number {
  const value = Number(method.handling_fee_percent ?? 0);
  return Number.isFinite(value) ? value : 0;
}
