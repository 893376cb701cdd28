// The decorative right half beside the account forms: a quiet static panel, or round flags
// that fall and pile up.

import { motion } from 'motion/react';
import { useEffect, useRef } from 'react';

import { APP_ICON } from '../../shell/branding';
import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { flagUrl } from '../FlagIcon';
import { prefersReducedMotion } from '../motion';
import { isWindowVisible } from '../useWindowVisibility';
import { AmbientGlow } from './AmbientGlow';
import {
  FALLING_FLAG_CODES,
  INITIAL_BODIES,
  RELEASE_MS,
  SETTLE_MS,
  atRest,
  createBodies,
  releaseBatch,
  settledPile,
  stepBodies,
  type Body,
} from './fallingFlags';

function Glows() {
  return (
    <>
      <AmbientGlow color="primary" position="top-left" animation="float" size="80%" blur={120} opacity={0.4} />
      <AmbientGlow color="accent" position="bottom-right" animation="breathe" size="80%" blur={120} opacity={0.35} />
    </>
  );
}

export function StaticSidePanel() {
  const { t } = useLanguage();
  return (
    <div data-side-panel="static" className="relative flex h-full w-full items-center justify-center overflow-hidden">
      <Glows />
      <div className="relative flex h-full max-h-[500px] w-full max-w-[500px] items-center justify-center">
        {/* The rings turn and swell once as the screen opens, then rest: endless motion here
            kept a core busy drawing a screen nobody was looking at. */}
        <motion.div
          className="absolute h-[400px] w-[400px] rounded-full border border-white/10"
          animate={{ rotate: [0, 90], scale: [1, 1.1, 1] }}
          transition={{ duration: 6, ease: 'easeInOut' }}
        />
        <motion.div
          className="absolute h-[300px] w-[300px] rounded-full border border-dashed border-white/15"
          animate={{ rotate: [90, 0], scale: [1, 1.2, 1] }}
          transition={{ duration: 6, ease: 'easeInOut' }}
        />
        <motion.div
          className="relative flex flex-col items-center gap-4 px-8 text-center"
          initial={{ opacity: 0, y: 20 }}
          animate={{ opacity: 1, y: 0 }}
          transition={{ delay: 0.5, duration: 0.8 }}
        >
          <div className="flex h-20 w-20 items-center justify-center rounded-2xl border border-primary/40 bg-white/5 shadow-[0_0_30px_rgba(139,92,246,0.35)]">
            <img src={APP_ICON} alt="" className="h-12 w-12" />
          </div>
          <h2 className="text-2xl font-semibold text-white">{t('secure_access')}</h2>
          <p className="max-w-xs text-sm text-white/60">
            {t('secure_access_desc')}
          </p>
        </motion.div>
      </div>
    </div>
  );
}

function loadImage(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error(src));
    image.src = src;
  });
}

function sprite(image: HTMLImageElement, r: number): HTMLCanvasElement {
  const side = 2 * (r + 2);
  const canvas = document.createElement('canvas');
  canvas.width = side;
  canvas.height = side;
  const context = canvas.getContext('2d');
  if (context) {
    context.save();
    context.beginPath();
    context.arc(side / 2, side / 2, r, 0, Math.PI * 2);
    context.clip();
    context.drawImage(image, side / 2 - r, side / 2 - r, 2 * r, 2 * r);
    context.restore();
    context.beginPath();
    context.arc(side / 2, side / 2, r, 0, Math.PI * 2);
    context.lineWidth = 1.5;
    context.strokeStyle = 'rgba(255,255,255,0.35)';
    context.stroke();
  }
  return canvas;
}

export function FallingFlagsPanel() {
  const boxRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    const box = boxRef.current;
    const canvas = canvasRef.current;
    if (!box || !canvas) return;
    let alive = true;
    let frame = 0;
    let timer = 0;
    let width = 0;
    let height = 0;
    let ratio = 1;
    let bodies: Body[] = [];
    let sprites: HTMLCanvasElement[] = [];
    const measure = () => {
      ratio = window.devicePixelRatio || 1;
      width = box.clientWidth;
      height = box.clientHeight;
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
      canvas.style.width = `${width}px`;
      canvas.style.height = `${height}px`;
    };
    measure();
    const observer = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(measure) : null;
    observer?.observe(box);

    void Promise.all(FALLING_FLAG_CODES.map((code) => loadImage(flagUrl(code)))).then(
      (images) => {
        if (!alive) return;
        sprites = images.map((image, index) => sprite(image, 18 + (index % 5) * 3));
        bodies = createBodies(images.length, width);
        const draw = () => {
          const context = canvas.getContext('2d');
          if (!context) return;
          context.setTransform(ratio, 0, 0, ratio, 0, 0);
          context.clearRect(0, 0, width, height);
          for (const body of bodies) {
            if (!body.active) continue;
            const image = sprites[body.index];
            context.drawImage(image, body.x - image.width / 2, body.y - image.height / 2);
          }
        };
        // Reduced motion: the flags lie where they would have come to rest, drawn once.
        if (prefersReducedMotion()) {
          settledPile(bodies, width, height);
          draw();
          return;
        }
        let next = INITIAL_BODIES;
        let lastRelease = -1;
        let last = -1;
        const tick = (now: number) => {
          if (!alive) return;
          // A hidden window draws nothing; the fall goes on where it was once it shows again.
          if (!isWindowVisible()) {
            if (lastRelease >= 0 && last >= 0) lastRelease += now - last;
            last = now;
            timer = window.setTimeout(() => {
              if (alive) frame = requestAnimationFrame(tick);
            }, 500);
            return;
          }
          last = now;
          if (lastRelease < 0) lastRelease = now;
          if (now - lastRelease > RELEASE_MS && next < bodies.length) {
            next = releaseBatch(bodies, next, width);
            lastRelease = now;
          }
          stepBodies(bodies, width, height);
          draw();
          // Once every flag is down and the pile lies still (or has had its time), the panel
          // rests: a still screen costs no drawing.
          if (next >= bodies.length && (atRest(bodies) || now - lastRelease > SETTLE_MS)) return;
          frame = requestAnimationFrame(tick);
        };
        frame = requestAnimationFrame(tick);
      },
      () => undefined, // a flag that never loads: only the glows show
    );

    return () => {
      alive = false;
      cancelAnimationFrame(frame);
      window.clearTimeout(timer);
      observer?.disconnect();
      for (const image of sprites) {
        image.width = 0;
        image.height = 0;
      }
      canvas.width = 0;
      canvas.height = 0;
      bodies = [];
    };
  }, []);

  return (
    <div ref={boxRef} data-side-panel="falling-flags" className="relative h-full w-full overflow-hidden">
      <Glows />
      <canvas ref={canvasRef} className="absolute inset-0" />
    </div>
  );
}

export function AccountSidePanel({ variant }: { variant: number }) {
  return variant === 2 ? <FallingFlagsPanel /> : <StaticSidePanel />;
}
