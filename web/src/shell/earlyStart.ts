// The pages' first script, a few kilobytes that arrive long before the entry chunk has been
// fetched and compiled: it sends the first screen's requests and, once the platform is known,
// starts fetching that layout's chunks (and, for the desktop with nobody signed in, the sign-in
// screens), so they load beside the entry chunk instead of after it.
import { preloadFirstScreen } from './firstScreen';
import { chooseLayout, platformInfoFrom } from './platform';
import { pendingEarlyAnswer, startEarlyRequests } from './startup';

startEarlyRequests();
const platform = pendingEarlyAnswer('get_platform_info');
if (platform) void platformInfoFrom(platform).then((info) => preloadFirstScreen(chooseLayout(info)));
