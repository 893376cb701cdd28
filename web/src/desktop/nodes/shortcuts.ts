// The node panel's keyboard shortcuts, as its labels name them: ctrl + F to the search field,
// ctrl + 2 to the countries tab, ctrl + 3 to the advanced tab. Read by the key's place on the
// keyboard (`code`), not by the character it types (`key`): under a Russian layout the F key
// types "а", and the labels name the key.

export type NodePanelShortcut = 'search' | 'countries' | 'advanced';

export interface ShortcutPress {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

const BY_CODE: Readonly<Record<string, NodePanelShortcut>> = {
  KeyF: 'search',
  Digit2: 'countries',
  Numpad2: 'countries',
  Digit3: 'advanced',
  Numpad3: 'advanced',
};

/** The shortcut a key press makes, if any: ctrl alone with the key (AltGr reports ctrl + alt). */
export function nodePanelShortcut(press: ShortcutPress): NodePanelShortcut | null {
  if (!press.ctrlKey || press.altKey || press.metaKey || press.shiftKey) return null;
  return Object.hasOwn(BY_CODE, press.code) ? BY_CODE[press.code] : null;
}

/** A dialog, open over whatever lies under it. */
const DIALOG = '[role="dialog"], [role="alertdialog"], [aria-modal="true"]';
/** Where else the user can be at work: a dialog, or a panel opened over the main page. */
const OTHER_WORK = `${DIALOG}, [data-panel]`;
/** A field that takes what is typed. */
const TYPED_INTO = 'input, textarea, select, [contenteditable]:not([contenteditable="false"])';

/**
 * Whether the node panel is what the user works in when a key is pressed on `target`: the keys
 * listen on the whole window, so that they work wherever the focus rests on the main page, but
 * they leave alone a dialog open anywhere (the panel is not in it), a field of another place
 * that the user types into, and the panels opened over the main page.
 */
export function panelTakesKeys(panel: Element | null, target: EventTarget | null): boolean {
  if (!panel) return false;
  const document = panel.ownerDocument;
  for (const dialog of document.querySelectorAll(DIALOG)) {
    if (!dialog.contains(panel)) return false;
  }
  const at = target instanceof Element ? target : null;
  if (!at || panel.contains(at)) return true;
  return at.closest(TYPED_INTO) === null && at.closest(OTHER_WORK) === null;
}
