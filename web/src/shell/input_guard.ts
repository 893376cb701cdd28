// The pages behave like an application window: no browser context menu, and no reload or
// developer tools from the keyboard.

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

/** F5, Ctrl/Cmd+R, F12 and Ctrl/Cmd+Shift+I (the letter in either case). */
export function isBlockedKey(press: KeyPress): boolean {
  if (press.key === 'F5' || press.key === 'F12') return true;
  const modifier = press.ctrlKey || press.metaKey;
  if (modifier && press.key === 'r') return true;
  return modifier && press.shiftKey && press.key.toLowerCase() === 'i';
}

export function installInputGuards(target: Document = document): void {
  // Elements still receive the right-click; only the browser's own menu is suppressed.
  target.addEventListener('contextmenu', (event) => event.preventDefault());
  target.addEventListener('keydown', (event) => {
    if (isBlockedKey(event)) event.preventDefault();
  });
}
