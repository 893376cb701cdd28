// The pages' first script, a few kilobytes that arrive long before the entry chunk has been
// fetched and compiled: it sends the first screen's requests and, once the platform is known,
// starts fetching that layout's chunks (and, for the desktop with nobody signed in, the sign-in
// screens), so they load beside the entry chunk instead of after it.
//
// It also settles the pre-rendered sign-in form (see firstScreenForm): it keeps only the variant
// of the language the app will render and guards its form. Rendering does not wait for it: any
// fetched script the first paint waited for came after the entry chunk's compiling on the main
// thread and cost more than the copy gained (measured: 0.14 s without, 0.21-0.32 s with a
// render-blocking module or a classic script file in the head). The language and the theme are
// already settled by then, by the document's inline script (beforePaint); applying the theme here
// again covers documents without it (the development server's).
import { preloadFirstScreen } from './firstScreen';
import { settleFirstScreen, showPanelDescription } from './firstScreenForm';
import { readStoredLanguage, startingLanguage } from './i18n/languages';
import { chooseLayout, platformInfoFrom } from './platform';
import { pendingEarlyAnswer, startEarlyRequests } from './startup';
import { applyStoredThemeColors, applyThemeTypeClass, readStoredThemeIndex, THEMES } from './theme/themes';

startEarlyRequests();
applyStoredThemeColors();
if (document.body) applyThemeTypeClass(THEMES[readStoredThemeIndex()].type);
// An async script may run while the parser is still inside the copy: variants parsed after the
// settling would stay. The copy shows the right variant meanwhile (its language is set in the
// head), so it settles once the parser is through ("interactive" comes before the entry's
// deferred modules run, so a held entry chunk does not hold it).
const settle = () => settleFirstScreen(startingLanguage(readStoredLanguage()));
if (document.readyState === 'loading') document.addEventListener('readystatechange', settle, { once: true });
else settle();
void pendingEarlyAnswer('init_oss_config')?.then((config) => showPanelDescription(config?.appDescription), () => undefined);
const platform = pendingEarlyAnswer('get_platform_info');
if (platform) void platformInfoFrom(platform).then((info) => preloadFirstScreen(chooseLayout(info)));
