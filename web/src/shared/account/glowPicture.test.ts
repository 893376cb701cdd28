import { describe, expect, it } from 'vitest';

import { glowPicture } from './glowPicture';

// The area of a fully rounded box: a circle, or a pill whose ends are half circles.
const roundedArea = (width: number, height: number) => {
  const radius = Math.min(width, height) / 2;
  return Math.PI * radius * radius + (Math.max(width, height) - 2 * radius) * 2 * radius;
};

describe('glowPicture', () => {
  const boxes = [
    // the sign-in side panel's glows at the design size, a circle, a wide pill, a small blur
    { width: 440, height: 576, sigma: 120 },
    { width: 300, height: 300, sigma: 80 },
    { width: 900, height: 200, sigma: 60 },
    { width: 120, height: 60, sigma: 6 },
  ];

  it.each(boxes)('keeps the shape’s whole light and ends where the glow does ($width x $height, σ $sigma)', ({ width, height, sigma }) => {
    const picture = glowPicture(width, height, sigma)!;
    expect(picture.columns * picture.cell).toBeGreaterThanOrEqual(width + 2 * picture.margin);
    expect(picture.rows * picture.cell).toBeGreaterThanOrEqual(height + 2 * picture.margin);
    // A blur moves light, it neither adds nor loses any: the picture's sum is the rounded box's
    // area (an ellipse's would be 6 % less at the design size, a square's 27 % more).
    const light = picture.alpha.reduce((sum, value) => sum + value, 0) * picture.cell * picture.cell;
    expect(Math.abs(light / roundedArea(width, height) - 1)).toBeLessThan(0.005);
    // Nothing of it is cut at the picture's edge.
    let edge = 0;
    for (let column = 0; column < picture.columns; column++) {
      edge = Math.max(edge, picture.alpha[column], picture.alpha[(picture.rows - 1) * picture.columns + column]);
    }
    for (let row = 0; row < picture.rows; row++) {
      edge = Math.max(edge, picture.alpha[row * picture.columns], picture.alpha[row * picture.columns + picture.columns - 1]);
    }
    expect(edge).toBeLessThan(0.5 / 255);
  });

  it('blurs a straight side as engines do: three boxes one after the other, not a Gaussian of σ', () => {
    // A long pill: across its middle, far from the round ends, its top is a straight edge at y = 0.
    const sigma = 20;
    const picture = glowPicture(2400, 400, sigma)!;
    // Three boxes of width d make a quadratic spline reaching 1.5 d; the light at a distance y
    // from the edge is its integral up to y.
    const d = Math.floor((sigma * 3 * Math.sqrt(2 * Math.PI)) / 4 + 0.5);
    const spline = (y: number) => {
      const u = y / d;
      if (u <= -1.5) return 0;
      if (u <= -0.5) return (u + 1.5) ** 3 / 6;
      if (u <= 0.5) return 0.5 + 0.75 * u - u ** 3 / 3;
      if (u <= 1.5) return 1 - (1.5 - u) ** 3 / 6;
      return 1;
    };
    // A Gaussian of σ, for comparison: the usual stand-in differs from it by up to a hundredth.
    const erf = (x: number) => {
      const t = 1 / (1 + 0.3275911 * Math.abs(x));
      const y = 1 - ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t * Math.exp(-x * x);
      return Math.sign(x) * y;
    };
    const gaussian = (y: number) => 0.5 * (1 + erf(y / (sigma * Math.SQRT2)));
    const column = Math.floor((1200 + picture.margin) / picture.cell);
    let worst = 0;
    let fromGaussian = 0;
    for (let row = 0; row < picture.rows; row++) {
      // The cell's centre, from the box's top edge.
      const y = (row + 0.5) * picture.cell - picture.margin;
      if (y > 2 * d) break;
      const value = picture.alpha[row * picture.columns + column];
      worst = Math.max(worst, Math.abs(value - spline(y)));
      fromGaussian = Math.max(fromGaussian, Math.abs(value - gaussian(y)));
    }
    expect(worst).toBeLessThan(0.002);
    expect(fromGaussian).toBeGreaterThan(0.005);
  });

  it('has no picture for a box or a blur of no size', () => {
    expect(glowPicture(0, 100, 20)).toBeNull();
    expect(glowPicture(100, 0, 20)).toBeNull();
    expect(glowPicture(100, 100, 0)).toBeNull();
    expect(glowPicture(Number.NaN, 100, 20)).toBeNull();
  });
});
