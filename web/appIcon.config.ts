// The app's icon under a name of its content, beside the build's hashed files: the browser keeps
// it for good like them, where "/app-icon.png" (a name that never changes) had to be fetched
// again on every visit. The pages name it through APP_ICON (src/shell/branding.ts), which the
// build, the unit tests and the end-to-end tests all define from here.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const APP_ICON_BYTES = readFileSync(fileURLToPath(new URL('./public/app-icon.png', import.meta.url)));
export const APP_ICON_PATH = `/assets/app-icon-${createHash('sha256').update(APP_ICON_BYTES).digest('hex').slice(0, 10)}.png`;
export const APP_ICON_DEFINES = { __APP_ICON__: JSON.stringify(APP_ICON_PATH) };
