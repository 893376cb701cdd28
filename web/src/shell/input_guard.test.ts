import { describe, expect, it } from 'vitest';

import { installInputGuards, isBlockedKey } from './input_guard';

const press = (key: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }> = {}) => ({
  key,
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  ...mods,
});

describe('isBlockedKey', () => {
  it.each([
    [press('F5'), true],
    [press('F12'), true],
    [press('r', { ctrlKey: true }), true],
    [press('r', { metaKey: true }), true],
    [press('I', { ctrlKey: true, shiftKey: true }), true],
    [press('i', { metaKey: true, shiftKey: true }), true],
    [press('r'), false],
    [press('i', { ctrlKey: true }), false],
    [press('c', { ctrlKey: true }), false],
    [press('F4'), false],
    [press('Enter'), false],
  ])('%j blocked: %s', (event, blocked) => {
    expect(isBlockedKey(event)).toBe(blocked);
  });
});

describe('installInputGuards', () => {
  it('prevents the context menu and the blocked keys, and lets the rest through', () => {
    const doc = document.implementation.createHTMLDocument('guards');
    installInputGuards(doc);
    const target = doc.body;
    const fire = (event: Event) => {
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(fire(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))).toBe(true);
    expect(fire(new KeyboardEvent('keydown', { key: 'F5', bubbles: true, cancelable: true }))).toBe(true);
    expect(fire(new KeyboardEvent('keydown', { key: 'I', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true }))).toBe(true);
    expect(fire(new KeyboardEvent('keydown', { key: 'a', bubbles: true, cancelable: true }))).toBe(false);
  });
});
