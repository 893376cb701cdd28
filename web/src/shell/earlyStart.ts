// The pages' first script, a few kilobytes that arrive long before the entry chunk has been
// fetched and compiled: it sends the first screen's requests and, once the platform is known,
// starts fetching that layout's chunks (and, for the desktop with nobody signed in, the sign-in
// screens), so they load beside the entry chunk instead of after it.
//
// It also settles the pre-rendered sign-in form (see firstScreenForm): the stored theme's colours,
// and only the variant of the language the app will render. Rendering does not wait for it: any
// script the first paint waited for came after the entry chunk's compiling on the main thread and
// cost more than the copy gained (measured: 0.14 s without, 0.21-0.32 s with a render-blocking
// module or a classic script in the head). Until it has run the copy shows in the default theme
// and in English; with those stored (the usual case) nothing changes when it runs.
import { preloadFirstScreen } from './firstScreen';
import { settleFirstScreen, showPanelDescription } from './firstScreenForm';
import { readStoredLanguage, startingLanguage } from './i18n/languages';
import { chooseLayout, platformInfoFrom } from './platform';
import { pendingEarlyAnswer, startEarlyRequests } from './startup';
import { applyStoredThemeColors, applyThemeTypeClass, readStoredThemeIndex, THEMES } from './theme/themes';

startEarlyRequests();
applyStoredThemeColors();
if (document.body) applyThemeTypeClass(THEMES[readStoredThemeIndex()].type);
settleFirstScreen(startingLanguage(readStoredLanguage()));
void pendingEarlyAnswer('init_oss_config')?.then((config) => showPanelDescription(config?.appDescription), () => undefined);
const platform = pendingEarlyAnswer('get_platform_info');
if (platform) void platformInfoFrom(platform).then((info) => preloadFirstScreen(chooseLayout(info)));
