import { cleanup, render } from '@testing-library/react';
import { createElement, Fragment } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { useCloseOnEscape } from './closeOnEscape';

function Overlay({ onClose, open = true }: { onClose: () => void; open?: boolean }) {
  useCloseOnEscape(onClose, open);
  return null;
}

const press = (init: KeyboardEventInit = {}) => {
  const event = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true, bubbles: true, ...init });
  window.dispatchEvent(event);
  return event;
};

afterEach(cleanup);

describe('Escape on overlays', () => {
  it('closes the overlay opened last, then the one under it, and nothing once all are gone', () => {
    const panel = vi.fn();
    const dialog = vi.fn();
    const view = render(createElement(Overlay, { onClose: panel }));
    view.rerender(createElement(Fragment, null, createElement(Overlay, { onClose: panel }), createElement(Overlay, { key: 'dialog', onClose: dialog })));
    expect(press().defaultPrevented).toBe(true);
    expect([panel.mock.calls.length, dialog.mock.calls.length]).toEqual([0, 1]);
    // The dialog's owner closes it: the panel is on top again.
    view.rerender(createElement(Overlay, { onClose: panel }));
    press();
    expect([panel.mock.calls.length, dialog.mock.calls.length]).toEqual([1, 1]);
    view.unmount();
    expect(press().defaultPrevented).toBe(false);
    expect(panel).toHaveBeenCalledTimes(1);
  });

  it.each<[string, KeyboardEventInit, boolean]>([
    ['a closed overlay', {}, false],
    ['another key', { key: 'Enter' }, true],
    ['a key held down', { repeat: true }, true],
    ['a key still composing text', { isComposing: true }, true],
  ])('ignores %s', (_case, init, open) => {
    const onClose = vi.fn();
    render(createElement(Overlay, { onClose, open }));
    press(init);
    expect(onClose).not.toHaveBeenCalled();
  });

  it('leaves an Escape that a control inside already used (an open list) to that control', () => {
    const onClose = vi.fn();
    render(createElement(Overlay, { onClose }));
    const list = (event: KeyboardEvent) => event.preventDefault();
    document.addEventListener('keydown', list);
    try {
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true, bubbles: true }));
    } finally {
      document.removeEventListener('keydown', list);
    }
    expect(onClose).not.toHaveBeenCalled();
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true, bubbles: true }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('calls the newest close action of an overlay that stays open', () => {
    const first = vi.fn();
    const second = vi.fn();
    const view = render(createElement(Overlay, { onClose: first }));
    view.rerender(createElement(Overlay, { onClose: second }));
    press();
    expect([first.mock.calls.length, second.mock.calls.length]).toEqual([0, 1]);
  });
});
