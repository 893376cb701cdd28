import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MotionGlobalConfig } from 'motion/react';
import { createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import AccountScreens from '../desktop/AccountScreens';
import { FORM_STEP_TRANSITION } from '../shared/account/formStep';
import { OssConfigProvider } from '../shared/OssConfig';
import { resetOssInitForTests } from '../shared/useOssInit';
import { installFakeBackend, type FakeBackend } from '../test/fakeBackend';
import type { OssInitResponse } from './backend';
import {
  FIRST_SCREEN_ID,
  LANGUAGE_ATTRIBUTE,
  LAYOUT_ATTRIBUTE,
  readFirstScreen,
  settleFirstScreen,
  showPanelDescription,
  type AdoptedSignIn,
} from './firstScreenForm';
import { desktopSignInMarkup, firstScreenDocument, NOTHING_TYPED, READY_CONFIG } from './firstScreenMarkup';
import { LanguageProvider } from './i18n/LanguageProvider';

let backend: FakeBackend;

// The document as the back end serves it: the built copy after the root, the layout mark on <html>.
function serveDocument(layout: string | null) {
  const { markup } = firstScreenDocument();
  document.body.innerHTML = `<div id="root"></div>${markup}`;
  if (layout) document.documentElement.setAttribute(LAYOUT_ATTRIBUTE, layout);
}

const copy = () => document.getElementById(FIRST_SCREEN_ID);
const copyInput = () => copy()!.querySelector('input')!;
const copyButton = () => copy()!.querySelector<HTMLButtonElement>('button[type="submit"]')!;

function typeIntoCopy(value: string) {
  copyInput().value = value;
  copyInput().dispatchEvent(new Event('input', { bubbles: true }));
}

function submitCopy() {
  const event = new Event('submit', { bubbles: true, cancelable: true });
  copy()!.querySelector('form')!.dispatchEvent(event);
  return event;
}

/** The sign-in screen in `language` with `config` held; `adopted` as the screen's prop when given. */
function signInScreen(language: string, config: OssInitResponse | null, adopted?: AdoptedSignIn, setView: (view: string) => void = () => undefined) {
  const screenProps = { view: 'login' as const, onSuccess: () => undefined, setView, transition: FORM_STEP_TRANSITION };
  const screen = createElement(AccountScreens, adopted ? { ...screenProps, adopted } : screenProps);
  return createElement(LanguageProvider, { initial: language, children: createElement(OssConfigProvider, { initial: config, children: screen }) });
}

function mountSignIn(config: OssInitResponse | null = READY_CONFIG) {
  return render(signInScreen('en', config), { container: document.getElementById('root')! });
}

MotionGlobalConfig.skipAnimations = true;

beforeEach(() => {
  backend = installFakeBackend();
  backend.answer('get_auth_right_ui_variant', 3);
  resetOssInitForTests();
});

afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
  document.documentElement.removeAttribute(LAYOUT_ATTRIBUTE);
  document.documentElement.removeAttribute(LANGUAGE_ATTRIBUTE);
  delete window.__PELIO_IPC__;
});

describe('settling the copy before the first paint', () => {
  it.each([
    // layout mark, language -> the variant kept (null: the copy is gone)
    ['desktop', 'en', 'Welcome back'],
    ['desktop', 'de', 'Willkommen zurück'],
    ['desktop', 'zh-CN', '欢迎回来'],
    // Someone is signed in: the back end marks nothing.
    [null, 'en', null],
    // Layouts and languages with no copy show nothing static rather than a wrong form.
    ['mobile', 'en', null],
    ['tv', 'en', null],
    ['desktop', 'xx', null],
  ])('layout %s in %s keeps %s', (layout, language, title) => {
    serveDocument(layout);
    settleFirstScreen(language);
    if (title === null) {
      expect(copy()).toBeNull();
      expect(document.querySelectorAll('[data-testid="email-input"]')).toHaveLength(0);
      return;
    }
    // Exactly one form: the sign-in screen's test ids and field are never doubled.
    expect(document.querySelectorAll('[data-testid="email-input"]')).toHaveLength(1);
    expect(copy()!.querySelector('[data-testid="form-title"]')!.textContent).toBe(title);
    expect(document.documentElement.getAttribute(LANGUAGE_ATTRIBUTE)).toBe(language);
  });

  it('the button follows the field, and a submit is held, busy, and never sent', () => {
    serveDocument('desktop');
    settleFirstScreen('en');
    expect(copyButton().disabled).toBe(true);
    expect(submitCopy().defaultPrevented).toBe(true);
    expect(readFirstScreen()!.submitted).toBe(false); // nothing typed: nothing to carry out

    typeIntoCopy('ann@pelio.test');
    expect(copyButton().disabled).toBe(false);
    expect(submitCopy().defaultPrevented).toBe(true);
    expect(readFirstScreen()).toMatchObject({ email: 'ann@pelio.test', submitted: true });
    expect(copyButton().disabled).toBe(true);
    expect(copyButton().getAttribute('aria-busy')).toBe('true');
    // Typing on after the submit keeps the button busy.
    typeIntoCopy('ann@pelio.tes');
    expect(copyButton().disabled).toBe(true);
    expect(backend.calls).toEqual([]);
  });

  it.each([
    // the panel's description -> the subtitle shown
    ['Pelio 演示面板', 'Pelio 演示面板'],
    ['<img src=x onerror="alert(1)">', '<img src=x onerror="alert(1)">'],
    ['', 'Sign in to your account to continue'],
    [42, 'Sign in to your account to continue'],
  ])('the panel description %j shows as the subtitle %j, as text only', (description, shown) => {
    serveDocument('desktop');
    settleFirstScreen('en');
    showPanelDescription(description);
    const subtitle = copy()!.querySelector('[data-testid="form-title"] + p')!;
    expect(subtitle.textContent).toBe(shown);
    expect(subtitle.children).toHaveLength(0);
  });

  it('the document form has no address or method that would send the fields anywhere', () => {
    const holder = document.createElement('div');
    holder.innerHTML = desktopSignInMarkup('en');
    const form = holder.querySelector('form')!;
    expect(form.getAttribute('method')).toBe('dialog');
    expect(form.hasAttribute('action')).toBe(false);
    for (const field of Array.from(form.querySelectorAll('input'))) expect(field.hasAttribute('name')).toBe(false);
  });
});

describe('the sign-in screen taking the copy over', () => {
  it('carries the address, the focus and removes the copy', () => {
    serveDocument('desktop');
    settleFirstScreen('en');
    typeIntoCopy('ann@pelio.test');
    copyInput().focus();

    mountSignIn();

    expect(copy()).toBeNull();
    expect(document.documentElement.hasAttribute(LANGUAGE_ATTRIBUTE)).toBe(false);
    const field = screen.getByTestId('email-input') as HTMLInputElement;
    expect(field.value).toBe('ann@pelio.test');
    expect(document.activeElement).toBe(field);
    expect((screen.getByTestId('next') as HTMLButtonElement).disabled).toBe(false);
    // The copy's values went nowhere on the way.
    expect(backend.names()).not.toContain('login');
  });

  it('takes what was typed into the copy after the screen first read it, before the copy goes', () => {
    serveDocument('desktop');
    settleFirstScreen('en');
    typeIntoCopy('ann@pelio.test');
    copyInput().focus();
    // The screen read the copy when only "ann@pe" stood in it; the rest came before its commit.
    render(signInScreen('en', READY_CONFIG, { ...NOTHING_TYPED, email: 'ann@pe', focused: true }), {
      container: document.getElementById('root')!,
    });

    expect(copy()).toBeNull();
    const field = screen.getByTestId('email-input') as HTMLInputElement;
    expect(field.value).toBe('ann@pelio.test');
    expect(document.activeElement).toBe(field);
    expect((screen.getByTestId('next') as HTMLButtonElement).disabled).toBe(false);
  });

  it('carries out a submit made on the copy: on to the password step', async () => {
    serveDocument('desktop');
    settleFirstScreen('en');
    typeIntoCopy('ann@pelio.test');
    submitCopy();

    mountSignIn();
    await act(async () => undefined);

    expect(screen.getByTestId('email-row').textContent).toContain('ann@pelio.test');
    expect(screen.getByTestId('password-input')).toBeTruthy();
    expect(copy()).toBeNull();
  });

  it('keeps a submit made on the copy busy until the configuration is there', async () => {
    const answer = { ...READY_CONFIG };
    let release: (value: unknown) => void = () => undefined;
    backend.on('init_oss_config', () => new Promise((resolve) => (release = resolve)));
    serveDocument('desktop');
    settleFirstScreen('en');
    typeIntoCopy('ann@pelio.test');
    submitCopy();

    mountSignIn(null);
    await act(async () => undefined);
    expect(screen.getByTestId('next').getAttribute('aria-busy')).toBe('true');
    expect(screen.queryByTestId('password-input')).toBeNull();

    await act(async () => release(answer));
    expect(screen.getByTestId('password-input')).toBeTruthy();
  });

  it('carries out "create account" pressed on the copy', () => {
    serveDocument('desktop');
    settleFirstScreen('en');
    const link = copy()!.querySelector<HTMLButtonElement>('[data-testid="to-register"]')!;
    link.click();
    expect(link.getAttribute('aria-busy')).toBe('true');
    expect(readFirstScreen()!.register).toBe(true);
    // Nothing can be typed into the sign-in field that is about to give way to the registration form.
    expect(copyInput().disabled).toBe(true);
    expect(copyButton().disabled).toBe(true);
    typeIntoCopy('ann@pelio.test');
    expect(copyButton().disabled).toBe(true);

    const views: string[] = [];
    render(signInScreen('en', READY_CONFIG, undefined, (view) => views.push(view)), { container: document.getElementById('root')! });
    expect(views).toEqual(['register']);
    expect(copy()).toBeNull();
  });

  it('carries out "create account" pressed on the copy after the screen first read it, before the copy goes', () => {
    serveDocument('desktop');
    settleFirstScreen('en');
    copy()!.querySelector<HTMLButtonElement>('[data-testid="to-register"]')!.click();

    // The screen read the copy before the click (its render waited for the browser meanwhile).
    const views: string[] = [];
    render(signInScreen('en', READY_CONFIG, NOTHING_TYPED, (view) => views.push(view)), { container: document.getElementById('root')! });
    expect(views).toEqual(['register']);
    expect(copy()).toBeNull();
  });

  it('without a copy the form starts empty, as before', () => {
    serveDocument(null);
    settleFirstScreen('en');
    mountSignIn();
    expect((screen.getByTestId('email-input') as HTMLInputElement).value).toBe('');
    fireEvent.change(screen.getByTestId('email-input'), { target: { value: 'b@pelio.test' } });
    expect((screen.getByTestId('next') as HTMLButtonElement).disabled).toBe(false);
  });
});

// Both sides parsed into the document, then every element compared by tag, attributes (the style
// attribute as its sorted declarations) and text. What legitimately differs: the document form's
// method and the attributes React applies as properties rather than markup (autofocus, value).
function shape(root: Element): string[] {
  const out: string[] = [];
  const visit = (node: Element) => {
    if (node.tagName === 'LINK') return;
    const attributes = Array.from(node.attributes)
      .filter((attribute) => !['autofocus', 'value', 'method'].includes(attribute.name))
      .map((attribute) => {
        if (attribute.name !== 'style') return `${attribute.name}=${attribute.value}`;
        const style = (node as HTMLElement).style;
        const declarations = Array.from({ length: style.length }, (_, i) => `${style[i]}:${style.getPropertyValue(style[i])}`);
        return `style=${declarations.sort().join(';')}`;
      })
      .sort();
    const text = Array.from(node.childNodes)
      .filter((child) => child.nodeType === Node.TEXT_NODE)
      .map((child) => child.textContent)
      .join('');
    out.push(`${node.tagName} ${attributes.join(' ')} |${text}`);
    for (const child of Array.from(node.children)) visit(child);
  };
  visit(root);
  return out;
}

describe('the copy matches the live sign-in screen', () => {
  it.each(['en', 'ru', 'zh-TW'])('in %s', (language) => {
    const built = document.createElement('div');
    built.innerHTML = desktopSignInMarkup(language);
    document.body.appendChild(built);

    const live = document.createElement('div');
    document.body.appendChild(live);
    render(signInScreen(language, READY_CONFIG, NOTHING_TYPED), { container: live });
    const layout = (root: Element) => root.querySelector('[data-testid="account-layout"]')!;
    expect(shape(layout(live))).toEqual(shape(layout(built)));
    // The form itself is there in both (a guard against comparing two empty trees).
    expect(shape(layout(built)).some((line) => line.includes('data-testid=email-input'))).toBe(true);
  });
});
