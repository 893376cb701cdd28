// The QR code a payment is scanned from. The panel answers either an image address or the text
// to encode (typically a face-to-face payment link); both end up as a 192-pixel square on white.

import { QRCodeSVG } from 'qrcode.react';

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

/** Panels send the handling fee as a number or as a decimal text. */
export function handlingFee(method: { handling_fee_percent?: number | string | null }): number {
  const value = Number(method.handling_fee_percent ?? 0);
  return Number.isFinite(value) ? value : 0;
}
