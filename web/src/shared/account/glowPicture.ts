// The picture of a glow: a fully rounded box (`rounded-full`: each corner rounded by half the
// shorter side, so a circle, or a pill where the sides differ), blurred as `filter: blur(σ)` blurs it,
// worked out once and then drawn as a plain bitmap. A filter is run again by engines that draw
// without a GPU (WebKitGTK without compositing) every time anything within its reach is drawn
// anew: with σ = 120 px that reach is 360 px beyond the box, so a hover on the sign-in form
// blurred both side-panel glows again, 50-150 ms of one core per frame. The bitmap costs a
// scaled copy instead.
//
// A blur of σ leaves nothing finer than σ, so the picture is worked out on cells of σ / 8 and
// stretched back by the engine's smooth scaling; the blur reaches less than 3σ beyond the box,
// where the picture ends.

/** Cells per σ: the picture's resolution. */
const CELLS_PER_SIGMA = 8;
/** Samples per cell side for the shape's cover of a cell. */
const SAMPLES = 4;

export interface GlowPicture {
  /** The picture's size in cells. */
  columns: number;
  rows: number;
  /** A cell's side in CSS pixels. */
  cell: number;
  /** How far the picture reaches beyond the box on every side, in CSS pixels. */
  margin: number;
  /** Cover of each cell, row by row, 0..1. */
  alpha: Float32Array;
}

/**
 * The blur's weights in cells, summing to 1. Engines blur as three box blurs one after the other,
 * each as wide as floor(σ · 3√(2π) / 4 + 0.5) pixels, the usual stand-in for a Gaussian (WebKit
 * and Chromium both draw `blur()` so without a GPU); the three boxes make a quadratic spline
 * reaching one and a half widths, taken here at the cells' spacing.
 */
function kernel(sigma: number, cell: number): Float32Array {
  const width = Math.floor((sigma * 3 * Math.sqrt(2 * Math.PI)) / 4 + 0.5) / cell;
  const spline = (x: number) => {
    const u = Math.abs(x) / width;
    if (u <= 0.5) return 0.75 - u * u;
    return u <= 1.5 ? 0.5 * (1.5 - u) ** 2 : 0;
  };
  const reach = Math.ceil(1.5 * width);
  const weights = new Float32Array(2 * reach + 1);
  let sum = 0;
  for (let i = -reach; i <= reach; i++) {
    weights[i + reach] = spline(i);
    sum += weights[i + reach];
  }
  for (let i = 0; i < weights.length; i++) weights[i] /= sum;
  return weights;
}

/**
 * A fully rounded box of `width` x `height` CSS pixels blurred by `sigma` CSS pixels; null for
 * a box or blur of no size.
 */
export function glowPicture(width: number, height: number, sigma: number): GlowPicture | null {
  if (!(width > 0 && height > 0 && sigma > 0)) return null;
  const cell = sigma / CELLS_PER_SIGMA;
  const margin = 3 * sigma;
  const columns = Math.ceil((width + 2 * margin) / cell);
  const rows = Math.ceil((height + 2 * margin) / cell);
  // Inside: within the corner radius of the box's core, the box shrunk by that radius.
  const radius = Math.min(width, height) / 2;
  const inside = (x: number, y: number) => {
    const dx = x - Math.min(Math.max(x, radius), width - radius);
    const dy = y - Math.min(Math.max(y, radius), height - radius);
    return dx * dx + dy * dy <= radius * radius;
  };

  // The shape's cover of each cell.
  const cover = new Float32Array(columns * rows);
  for (let row = 0; row < rows; row++) {
    for (let column = 0; column < columns; column++) {
      let hits = 0;
      for (let sy = 0; sy < SAMPLES; sy++) {
        const y = (row + (sy + 0.5) / SAMPLES) * cell - margin;
        for (let sx = 0; sx < SAMPLES; sx++) {
          if (inside((column + (sx + 0.5) / SAMPLES) * cell - margin, y)) hits++;
        }
      }
      cover[row * columns + column] = hits / (SAMPLES * SAMPLES);
    }
  }

  // The blur, one direction after the other.
  const weights = kernel(sigma, cell);
  const reach = (weights.length - 1) / 2;
  const across = new Float32Array(columns * rows);
  for (let row = 0; row < rows; row++) {
    for (let column = 0; column < columns; column++) {
      let sum = 0;
      for (let k = Math.max(-reach, -column); k <= Math.min(reach, columns - 1 - column); k++) sum += cover[row * columns + column + k] * weights[k + reach];
      across[row * columns + column] = sum;
    }
  }
  const alpha = new Float32Array(columns * rows);
  for (let row = 0; row < rows; row++) {
    for (let column = 0; column < columns; column++) {
      let sum = 0;
      for (let k = Math.max(-reach, -row); k <= Math.min(reach, rows - 1 - row); k++) sum += across[(row + k) * columns + column] * weights[k + reach];
      alpha[row * columns + column] = sum;
    }
  }
  return { columns, rows, cell, margin, alpha };
}

/**
 * Draws the picture into `canvas` (one canvas pixel a cell) in `colour`, any CSS colour; false
 * where the canvas cannot be drawn on.
 */
export function drawGlowPicture(canvas: HTMLCanvasElement, picture: GlowPicture, colour: string): boolean {
  canvas.width = picture.columns;
  canvas.height = picture.rows;
  const context = canvas.getContext('2d');
  if (!context) return false;
  const image = context.createImageData(picture.columns, picture.rows);
  for (let i = 0; i < picture.alpha.length; i++) {
    image.data[4 * i] = 255;
    image.data[4 * i + 1] = 255;
    image.data[4 * i + 2] = 255;
    image.data[4 * i + 3] = Math.round(255 * Math.min(1, picture.alpha[i]));
  }
  context.putImageData(image, 0, 0);
  // The colour where the picture is, with the picture's cover as its alpha.
  context.globalCompositeOperation = 'source-in';
  context.fillStyle = colour;
  context.fillRect(0, 0, picture.columns, picture.rows);
  context.globalCompositeOperation = 'source-over';
  return true;
}
