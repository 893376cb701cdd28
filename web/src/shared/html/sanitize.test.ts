import { describe, expect, it } from 'vitest';

import { sanitizeHtml } from './sanitize';

describe('sanitizeHtml', () => {
  it.each([
    ['<p>Hello<script>window.__ran = 1</script></p>', '<p>Hello</p>'],
    ['<img src="x" onerror="window.__ran = 1">', '<img src="x">'],
    ['<a href="javascript:alert(1)">x</a>', '<a>x</a>'],
    ['<iframe src="https://example.invalid"></iframe><b>ok</b>', '<b>ok</b>'],
    ['<form action="/x"><input name="a"></form>', ''],
    ['<p style="position:fixed">t</p>', '<p>t</p>'],
    ['<div class="fixed inset-0 z-50 bg-background">Sign in again</div>', '<div>Sign in again</div>'],
    ['<p id="desktop-main" data-testid="x">t</p>', '<p>t</p>'],
  ])('removes what could run or reach out: %s', (input, expected) => {
    expect(sanitizeHtml(input)).toBe(expected);
  });

  it('drops script hidden inside SVG or MathML', () => {
    for (const input of ['<svg><script>window.__ran = 1</script></svg>', '<math><mi><script>1</script></mi></math>', '<svg><a xlink:href="javascript:1"><text>x</text></a></svg>']) {
      const out = sanitizeHtml(input);
      expect(out).not.toMatch(/script|javascript/i);
    }
  });

  it('keeps ordinary formatting and opens links outside the page', () => {
    const out = sanitizeHtml('<h3>套餐</h3><ul><li><b>100 GB</b></li></ul><a href="https://panel.test/doc">文档</a>');
    expect(out).toContain('<h3>套餐</h3><ul><li><b>100 GB</b></li></ul>');
    expect(out).toContain('href="https://panel.test/doc"');
    expect(out).toContain('rel="noopener noreferrer"');
  });

  it('answers an empty text for nothing', () => {
    expect(sanitizeHtml(undefined)).toBe('');
    expect(sanitizeHtml(null)).toBe('');
    expect(sanitizeHtml('')).toBe('');
  });
});
