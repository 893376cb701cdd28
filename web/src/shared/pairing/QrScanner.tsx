// The phone's camera, read frame by frame for the TV's QR image. The QR reader (jsQR) is loaded
// only when the camera opens, so it costs the first screen nothing.

import { useEffect, useRef, useState } from 'react';

import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { parsePairingLink, type PairingTarget } from './pairing';

const LOOK_EVERY_MS = 150;
// Frames are read at most this wide: a QR image filling part of the view still has modules of
// several pixels, and a smaller frame is read many times faster.
const FRAME_SIDE = 640;

export interface QrScannerProps {
  /** A pairing link was read; the camera is already off. */
  onLink: (target: PairingTarget) => void;
  /** No camera, or its use was refused. */
  onFailure: () => void;
}

export function QrScanner({ onLink, onFailure }: QrScannerProps) {
  const { t } = useLanguage();
  const video = useRef<HTMLVideoElement>(null);
  const [foreign, setForeign] = useState(false);
  const callbacks = useRef({ onLink, onFailure });
  callbacks.current = { onLink, onFailure };

  useEffect(() => {
    let stopped = false;
    let stream: MediaStream | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const stop = () => {
      stopped = true;
      clearTimeout(timer);
      for (const track of stream?.getTracks() ?? []) track.stop();
    };
    void (async () => {
      try {
        const [{ default: jsQR }, media] = await Promise.all([
          import('jsqr'),
          navigator.mediaDevices.getUserMedia({ video: { facingMode: 'environment' }, audio: false }),
        ]);
        stream = media;
        if (stopped) {
          stop();
          return;
        }
        const element = video.current;
        if (!element) throw new Error('no video element');
        element.srcObject = media;
        await element.play();
        const canvas = document.createElement('canvas');
        const context = canvas.getContext('2d', { willReadFrequently: true });
        if (!context) throw new Error('no canvas');
        const look = () => {
          if (stopped) return;
          const width = element.videoWidth;
          const height = element.videoHeight;
          if (width > 0 && height > 0) {
            const scale = Math.min(1, FRAME_SIDE / Math.max(width, height));
            canvas.width = Math.round(width * scale);
            canvas.height = Math.round(height * scale);
            context.drawImage(element, 0, 0, canvas.width, canvas.height);
            const frame = context.getImageData(0, 0, canvas.width, canvas.height);
            const read = jsQR(frame.data, frame.width, frame.height, { inversionAttempts: 'dontInvert' });
            if (read) {
              const target = parsePairingLink(read.data);
              if (target) {
                stop();
                callbacks.current.onLink(target);
                return;
              }
              setForeign(true);
            }
          }
          timer = setTimeout(look, LOOK_EVERY_MS);
        };
        look();
      } catch {
        if (stopped) return;
        stop();
        callbacks.current.onFailure();
      }
    })();
    return stop;
  }, []);

  return (
    <>
      <video ref={video} muted playsInline className="h-56 w-56 rounded-xl bg-black object-cover" data-testid="qr-camera" />
      <p className="text-sm">{t('scan_tv_qr_hint')}</p>
      {foreign && (
        <p className="text-sm text-destructive" data-testid="qr-not-pairing">
          {t('qr_not_pairing')}
        </p>
      )}
    </>
  );
}
