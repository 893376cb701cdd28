// End-to-end checks of the pages served by `pelio --serve`, driven in Debian's Chromium. The
// tests live in tests/e2e at the top of the checkout; their packages come from web/node_modules.
import { fileURLToPath } from 'node:url';

import { defineConfig } from 'vitest/config';

import { APP_ICON_DEFINES } from './appIcon.config';

const webDir = fileURLToPath(new URL('.', import.meta.url));
const repoDir = fileURLToPath(new URL('..', import.meta.url));

export default defineConfig({
  root: repoDir,
  // Tests that import the pages' modules see the icon's name as the build gives it.
  define: APP_ICON_DEFINES,
  resolve: {
    alias: {
      'playwright-core': `${webDir}node_modules/playwright-core/index.mjs`,
    },
  },
  test: {
    include: ['tests/e2e/**/*.test.ts'],
    environment: 'node',
    // One file at a time within a run: files share the loopback, and two clients starting their
    // cores together would both find the proxy ports their subscription names free.
    // scripts/test-e2e.sh runs several runs at once, each in a network namespace of its own.
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
