// The pages' first script, a few kilobytes that arrive long before the entry chunk has been
// fetched and compiled: it sends the first screen's requests and, once the platform is known,
// starts fetching that layout's chunks (and, for the desktop with nobody signed in, the sign-in
// screens), so they load beside the entry chunk instead of after it.
//
// The document holds rendering back until this script has run (blocking="render"): the stored
// theme's colours and the pre-rendered sign-in form's language are settled before the first
// paint, so the form never shows in other colours or another language first.
import { preloadFirstScreen } from './firstScreen';
import { settleFirstScreen } from './firstScreenForm';
import { readStoredLanguage, startingLanguage } from './i18n/languages';
import { chooseLayout, platformInfoFrom } from './platform';
import { pendingEarlyAnswer, startEarlyRequests } from './startup';
import { applyStoredThemeColors, applyThemeTypeClass, readStoredThemeIndex, THEMES } from './theme/themes';

startEarlyRequests();
applyStoredThemeColors();
if (document.body) applyThemeTypeClass(THEMES[readStoredThemeIndex()].type);
settleFirstScreen(startingLanguage(readStoredLanguage()));
const platform = pendingEarlyAnswer('get_platform_info');
if (platform) void platformInfoFrom(platform).then((info) => preloadFirstScreen(chooseLayout(info)));
