// The sign-in form the entry document carries, pre-rendered at build time from the sign-in screen
// itself, one copy per layout and language (`#first-screen > [data-first-screen-variant]`). It
// paints with the document, long before React; the back end marks <html> with
// `data-first-screen="<layout>"` only while nobody is signed in, and the style sheet shows the
// variant of that layout and of the language on <html data-first-language> (English while no
// script has run). The early start keeps only the variant the app will render and guards its
// form; the sign-in screen, once mounted, takes over what was typed and removes the copy.

export const FIRST_SCREEN_ID = 'first-screen';
export const VARIANT_ATTRIBUTE = 'data-first-screen-variant';
/** On <html>: the layout the back end marked the document for (only while nobody is signed in). */
export const LAYOUT_ATTRIBUTE = 'data-first-screen';
/** On <html>: the language the early start settled the copy on. */
export const LANGUAGE_ATTRIBUTE = 'data-first-language';
/** On <html>: a frame with the copy's form has been drawn; the decorative side panel may follow. */
export const FORM_DRAWN_ATTRIBUTE = 'data-first-form-drawn';
/** The account screens' decorative right half (its picture waits for the form's first frame). */
export const SIDE_PANEL_ATTRIBUTE = 'data-account-side';
/** On the copy's form: submitted before React was up; the sign-in screen carries the submit out. */
export const PENDING_ATTRIBUTE = 'data-pending-submit';
/** On the copy: the screen its "create account" link asked for before React was up. */
export const PENDING_VIEW_ATTRIBUTE = 'data-pending-view';

export const variantName = (layout: string, language: string): string => `${layout} ${language}`;

/** What the sign-in screen takes over from the copy. */
export interface AdoptedSignIn {
  email: string;
  /** The e-mail field had the focus. */
  focused: boolean;
  /** The caret or selection, where the field's type lets it be read. */
  selection: readonly [number, number] | null;
  /** The form was submitted (Enter or the button) before React was up. */
  submitted: boolean;
  /** The registration form was asked for (the footer's link) before React was up. */
  register: boolean;
}

function copyOf(doc: Document | undefined): HTMLElement | null {
  return doc?.getElementById(FIRST_SCREEN_ID) ?? null;
}

function formOf(copy: HTMLElement | null): { form: HTMLFormElement; input: HTMLInputElement; button: HTMLButtonElement | null } | null {
  const form = copy?.querySelector('form');
  const input = form?.querySelector('input');
  if (!form || !input) return null;
  return { form, input, button: form.querySelector<HTMLButtonElement>('button[type="submit"]') };
}

// Before React the button follows the field as the form's own rule has it (no address, no next
// step); a pending submit keeps it busy.
function guard(form: HTMLFormElement, input: HTMLInputElement, button: HTMLButtonElement | null): void {
  const sync = () => {
    if (!button) return;
    const pending = form.hasAttribute(PENDING_ATTRIBUTE);
    button.disabled = pending || input.disabled || input.value.trim() === '';
    if (pending) button.setAttribute('aria-busy', 'true');
  };
  input.addEventListener('input', sync);
  // The document's form has method "dialog", so even before this listener a submit goes nowhere;
  // from here on it is remembered for the sign-in screen instead of being lost.
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (input.value.trim() === '') return;
    form.setAttribute(PENDING_ATTRIBUTE, '');
    sync();
  });
  sync();
}

/**
 * Run by the early start before the first paint: keeps only the variant of the marked layout in
 * `language` and guards its form, or removes the copy when there is none to show (someone is
 * signed in, a layout or language not pre-rendered). Only one form with the sign-in screen's
 * field names and test ids is ever in the document.
 */
export function settleFirstScreen(language: string, doc: Document = document): void {
  const copy = copyOf(doc);
  if (!copy) return;
  const layout = doc.documentElement.getAttribute(LAYOUT_ATTRIBUTE);
  const wanted = layout ? variantName(layout, language) : null;
  let kept: Element | null = null;
  for (const variant of Array.from(copy.children)) {
    if (!kept && variant.getAttribute(VARIANT_ATTRIBUTE) === wanted) kept = variant;
    else variant.remove();
  }
  const parts = formOf(copy);
  if (!kept || !parts) {
    copy.remove();
    return;
  }
  doc.documentElement.setAttribute(LANGUAGE_ATTRIBUTE, language);
  guard(parts.form, parts.input, parts.button);
  // The footer's link is remembered too, and shows busy, rather than swallowing the click. The
  // sign-in field is shut meanwhile: the registration form comes up empty, and an address typed
  // into the copy now would be lost with it.
  copy.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('[data-testid="to-register"]') : null;
    if (!link) return;
    copy.setAttribute(PENDING_VIEW_ATTRIBUTE, 'register');
    link.setAttribute('aria-busy', 'true');
    parts.input.disabled = true;
    if (parts.button) parts.button.disabled = true;
  });
}

/**
 * The panel's own description, once the configuration is in, replaces the subtitle as the sign-in
 * screen shows it then. Set as text: whatever the panel sends is never markup here.
 */
export function showPanelDescription(text: unknown, doc: Document = document): void {
  if (typeof text !== 'string' || text === '') return;
  const subtitle = copyOf(doc)?.querySelector('[data-testid="form-title"] + p');
  if (subtitle) subtitle.textContent = text;
}

/** The copy's state, while it is on screen; nothing once removed or when none was shown. Reads only. */
export function readFirstScreen(doc: Document | undefined = globalThis.document): AdoptedSignIn | null {
  const copy = copyOf(doc);
  // The early start (which every page runs before React) leaves a copy only when it shows.
  if (!copy || !doc) return null;
  const parts = formOf(copy);
  if (!parts) return null;
  const { form, input } = parts;
  let selection: readonly [number, number] | null = null;
  try {
    // An e-mail field does not expose its caret (null, or an error in some engines).
    if (input.selectionStart !== null && input.selectionEnd !== null) selection = [input.selectionStart, input.selectionEnd];
  } catch {
    selection = null;
  }
  return {
    email: input.value,
    focused: doc.activeElement === input,
    selection,
    submitted: form.hasAttribute(PENDING_ATTRIBUTE),
    register: copy.getAttribute(PENDING_VIEW_ATTRIBUTE) === 'register',
  };
}

/** Removes the copy (the sign-in screen took over, or the app shows another screen). */
export function removeFirstScreen(doc: Document | undefined = globalThis.document): void {
  copyOf(doc)?.remove();
  doc?.documentElement.removeAttribute(LANGUAGE_ATTRIBUTE);
}

/** Gives the adopted field the copy's focus and caret (where the field's type allows one). */
export function restoreFocus(input: HTMLInputElement | null, adopted: AdoptedSignIn): void {
  if (!input || !adopted.focused) return;
  input.focus();
  const end = input.value.length;
  const [start, stop] = adopted.selection ?? [end, end];
  try {
    input.setSelectionRange(Math.min(start, end), Math.min(stop, end));
  } catch {
    // An e-mail field has no caret API; a freshly focused field puts the caret where Chromium does.
  }
}
