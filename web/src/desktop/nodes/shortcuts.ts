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
