// The entry document's copy of the sign-in screen, rendered at build time (vite.config.ts) from
// the screen's own components, so it cannot drift from what React renders when it takes over.

import { motion } from 'motion/react';
import { renderToStaticMarkup } from 'react-dom/server';

import AccountScreens from '../desktop/AccountScreens';
import { SCREEN_CLASS, SHELL_FRAME_CLASS } from '../desktop/shellFrame';
import { FORM_STEP_TRANSITION } from '../shared/account/formStep';
import { OssConfigProvider } from '../shared/OssConfig';
import type { OssInitResponse } from './backend';
import {
  FIRST_SCREEN_ID,
  FORM_DRAWN_ATTRIBUTE,
  LANGUAGE_ATTRIBUTE,
  LAYOUT_ATTRIBUTE,
  SIDE_PANEL_ATTRIBUTE,
  VARIANT_ATTRIBUTE,
  variantName,
  type AdoptedSignIn,
} from './firstScreenForm';
import { beforePaintScript } from './beforePaint';
import { LANGUAGE_STORAGE_KEY, THEME_STORAGE_KEY } from './branding';
import { PREFIX_LANGUAGES, SUPPORTED_LANGUAGES } from './i18n/languages';
import { LanguageProvider } from './i18n/LanguageProvider';
import { THEME_PROPERTIES, THEMES, type ThemeColors } from './theme/themes';

/** The copy as the sign-in screen renders when it takes it over: nothing typed yet. */
export const NOTHING_TYPED: AdoptedSignIn = Object.freeze({
  email: '',
  focused: false,
  selection: null,
  submitted: false,
  register: false,
});

// The sign-in screen shows only once the configuration has arrived, so the copy shows the form
// as it is then: ready, with the screen's own subtitle (a panel's description replaces it).
export const READY_CONFIG: OssInitResponse = Object.freeze({
  bestApi: 'https://panel.invalid',
  apiPath: '',
  crispId: '',
  inviteCode: '',
  isEmailVerify: false,
  isInviteForce: false,
  emailWhitelistSuffix: null,
  appDescription: '',
  appUrl: '',
  version: null,
  download: null,
  notes: null,
  uiControl: null,
});

const noop = () => undefined;

/** The desktop sign-in screen inside the shell's frame, exactly as React renders it when adopting. */
export function desktopSignInMarkup(language: string): string {
  const markup = renderToStaticMarkup(
    <LanguageProvider initial={language}>
      <OssConfigProvider initial={READY_CONFIG}>
        <div className={SHELL_FRAME_CLASS} data-view="login">
          <motion.div initial={false} animate={{ opacity: 1 }} className={SCREEN_CLASS}>
            <AccountScreens view="login" onSuccess={noop} setView={noop} transition={FORM_STEP_TRANSITION} adopted={NOTHING_TYPED} />
          </motion.div>
        </div>
      </OssConfigProvider>
    </LanguageProvider>,
  );
  const forms = markup.split('<form').length - 1;
  if (forms !== 1) throw new Error(`the sign-in screen renders ${forms} forms; its copy expects one`);
  // Before any script a submit (Enter in the field) must go nowhere: a form of method "dialog"
  // outside a dialog neither navigates nor sends its fields.
  return markup.replace('<form', '<form method="dialog"');
}

/** The script that settles the copy's language and the stored theme before the first paint. */
export function firstScreenBeforePaint(): string {
  const properties = Object.entries(THEME_PROPERTIES) as [keyof ThemeColors, string][];
  return beforePaintScript({
    languageKey: LANGUAGE_STORAGE_KEY,
    languageAttribute: LANGUAGE_ATTRIBUTE,
    languages: SUPPORTED_LANGUAGES,
    prefixes: PREFIX_LANGUAGES,
    themeKey: THEME_STORAGE_KEY,
    properties: properties.map(([, name]) => name),
    themes: THEMES.map((theme) => [theme.type, properties.map(([field]) => theme.colors[field])] as const),
    formDrawnAttribute: FORM_DRAWN_ATTRIBUTE,
  });
}

/** The copy's markup (after #root) and its style rules (in the head): every pre-rendered variant. */
export function firstScreenDocument(): { markup: string; style: string; script: string } {
  const variants: string[] = [];
  const rules: string[] = [];
  for (const language of SUPPORTED_LANGUAGES) {
    const name = variantName('desktop', language);
    variants.push(`<div ${VARIANT_ATTRIBUTE}="${name}">${desktopSignInMarkup(language)}</div>`);
    const shown = `#${FIRST_SCREEN_ID}>[${VARIANT_ATTRIBUTE}="${name}"]`;
    rules.push(`html[${LAYOUT_ATTRIBUTE}="desktop"][${LANGUAGE_ATTRIBUTE}="${language}"] ${shown}`);
    // Before (or without) any script: English, the document's own language.
    if (language === 'en') rules.push(`html[${LAYOUT_ATTRIBUTE}="desktop"]:not([${LANGUAGE_ATTRIBUTE}]) ${shown}`);
  }
  const style = [
    // Above the pages' root, with the window's rounded corners, until the sign-in screen takes over.
    `#${FIRST_SCREEN_ID}{display:none;position:fixed;inset:0;z-index:1;overflow:hidden;border-radius:10px}`,
    // Only for a layout with a copy: an empty overlay over another layout would take its clicks.
    `html[${LAYOUT_ATTRIBUTE}="desktop"] #${FIRST_SCREEN_ID}{display:block}`,
    `#${FIRST_SCREEN_ID}>[${VARIANT_ATTRIBUTE}]{display:none;width:100%;height:100%}`,
    `${rules.join(',')}{display:block}`,
    // The side panel's picture a frame after the form (see beforePaint): its raster held the
    // form back. The panel's own black stays, so the half does not flash another colour.
    `html:not([${FORM_DRAWN_ATTRIBUTE}]) #${FIRST_SCREEN_ID} [${SIDE_PANEL_ATTRIBUTE}]>*{visibility:hidden}`,
  ].join('\n');
  return { markup: `<div id="${FIRST_SCREEN_ID}">${variants.join('')}</div>`, style, script: firstScreenBeforePaint() };
}
