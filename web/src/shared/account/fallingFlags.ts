// The physics of the falling flags: Verlet bodies under gravity that collide, bounce and pile
// up at the bottom of the panel.

export const FALLING_FLAG_CODES = [
  'us', 'gb', 'de', 'fr', 'jp', 'kr', 'cn', 'sg', 'au', 'br', 'ca', 'nl', 'it', 'es', 'se', 'in', 'ru', 'mx', 'ch', 'pl',
  'tr', 'ar', 'za', 'th', 'nz', 'be', 'at', 'no', 'dk', 'fi', 'ie', 'pt', 'gr', 'cz', 'hu', 'ro', 'ua', 'my', 'ph', 'vn',
];

export const INITIAL_BODIES = 8;
export const BATCH = 4;
export const RELEASE_MS = 800;
/** After the last batch the pile gets this long to come to rest; then the drawing stops. */
export const SETTLE_MS = 6000;
const GRAVITY = 0.12;
const DAMPING = 0.998;
const RESTITUTION = 0.85;
const FLOOR_BOUNCE = 0.7;
const MIN_DISTANCE = Math.sqrt(0.001);

export interface Body {
  index: number;
  r: number;
  x: number;
  y: number;
  oldX: number;
  oldY: number;
  active: boolean;
}

export const radiusOf = (index: number) => 18 + (index % 5) * 3;

export function createBodies(count: number, width: number, random: () => number = Math.random): Body[] {
  return Array.from({ length: count }, (_, index) => {
    const r = radiusOf(index);
    const body: Body = { index, r, x: 0, y: 0, oldX: 0, oldY: 0, active: false };
    if (index < INITIAL_BODIES) place(body, width, -r - (index % 8) * 60 - random() * 30, random);
    return body;
  });
}

function place(body: Body, width: number, y: number, random: () => number): void {
  body.x = body.r + random() * (width - 2 * body.r);
  body.y = y;
  body.oldX = body.x + (random() - 0.5) * 2;
  body.oldY = y;
  body.active = true;
}

/** Activates the next batch; returns the index of the next body to release. */
export function releaseBatch(bodies: Body[], next: number, width: number, random: () => number = Math.random): number {
  const end = Math.min(bodies.length, next + BATCH);
  for (let i = next; i < end; i += 1) {
    const body = bodies[i];
    place(body, width, -body.r - 60 * (i - next) - random() * 30, random);
  }
  return end;
}

export function stepBodies(bodies: Body[], width: number, height: number): void {
  const active = bodies.filter((body) => body.active);
  for (const body of active) {
    const vx = DAMPING * (body.x - body.oldX);
    const vy = DAMPING * (body.y - body.oldY);
    body.oldX = body.x;
    body.oldY = body.y;
    body.x += vx;
    body.y += vy + GRAVITY;
  }
  for (let pass = 0; pass < 3; pass += 1) {
    for (let i = 0; i < active.length; i += 1) {
      for (let j = i + 1; j < active.length; j += 1) {
        const a = active[i];
        const b = active[j];
        const dx = b.x - a.x;
        const dy = b.y - a.y;
        const distance = Math.hypot(dx, dy);
        const reach = a.r + b.r;
        if (distance >= reach || distance < MIN_DISTANCE) continue;
        const nx = dx / distance;
        const ny = dy / distance;
        const push = (reach - distance) / 2;
        a.x -= nx * push;
        a.y -= ny * push;
        b.x += nx * push;
        b.y += ny * push;
        if (pass === 0) {
          const vix = a.x - a.oldX;
          const viy = a.y - a.oldY;
          const vjx = b.x - b.oldX;
          const vjy = b.y - b.oldY;
          const ui = vix * nx + viy * ny;
          const uj = vjx * nx + vjy * ny;
          if (ui - uj > 0.2) {
            a.oldX = a.x - (vix - nx * ui + nx * uj * RESTITUTION);
            a.oldY = a.y - (viy - ny * ui + ny * uj * RESTITUTION);
            b.oldX = b.x - (vjx - nx * uj + nx * ui * RESTITUTION);
            b.oldY = b.y - (vjy - ny * uj + ny * ui * RESTITUTION);
          }
        }
      }
    }
    for (const body of active) {
      body.x = Math.min(Math.max(body.x, body.r), width - body.r);
      if (body.y > height - body.r) {
        body.y = height - body.r;
        const vy = body.y - body.oldY;
        body.oldY = vy > 0.2 ? body.y + FLOOR_BOUNCE * vy : body.y;
      }
    }
  }
}

/** Whether no released body moves any more (less than `epsilon` pixels a step). */
export function atRest(bodies: Body[], epsilon = 0.05): boolean {
  return bodies.every((body) => !body.active || (Math.abs(body.x - body.oldX) < epsilon && Math.abs(body.y - body.oldY) < epsilon));
}

/**
 * The pile as it ends, computed without drawing: every batch released in turn and the bodies
 * stepped until they rest (for reduced motion, where the flags are shown lying still).
 */
export function settledPile(bodies: Body[], width: number, height: number, random: () => number = Math.random): void {
  const stepsPerRelease = Math.round(RELEASE_MS / (1000 / 60));
  let next = bodies.filter((body) => body.active).length;
  for (let steps = 0; next < bodies.length; steps += 1) {
    if (steps % stepsPerRelease === 0) next = releaseBatch(bodies, next, width, random);
    stepBodies(bodies, width, height);
  }
  for (let steps = 0; steps < 3000 && !atRest(bodies); steps += 1) stepBodies(bodies, width, height);
}
