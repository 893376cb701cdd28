import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import { createServer } from 'vite';
import { defineConfig, type Plugin } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

import { APP_ICON_BYTES, APP_ICON_DEFINES, APP_ICON_PATH } from './appIcon.config';

const modules = fileURLToPath(new URL('./node_modules/', import.meta.url));

/** The round flags the pages show, from the circle-flags set; "other" is its unknown-flag disc. */
export const FLAG_CODES = (
  'ae al am ar at au az ba bd be bg bh bn br bs by ca ch cl cn co cr cu cy cz de dk do dz ec ee eg es et fi fr gb ' +
  'ge gh gr hk hr hu id ie il in ir is it jm jp ke kh kr kw kz la lk lt lu lv ly ma md me mk mm mn mo mt mx my ng ' +
  'nl no np nz om other pa pe ph pk pl pr pt qa ro rs ru sa se sg si sk th tn tr tw tz ua ug us uy uz ve vn za'
).split(' ');

// The map data and the flags come from their packages at build time, so the repository holds
// no copies; they land in dist/ beside the pages as "/geo/..." and "/flags/...".
function packagedAssets(): Plugin {
  const files = (): [string, string][] => [
    ['geo/countries-110m.json', `${modules}world-atlas/countries-110m.json`],
    ...FLAG_CODES.map((code): [string, string] => [
      `flags/${code}.svg`,
      `${modules}circle-flags/flags/${code === 'other' ? 'xx' : code}.svg`,
    ]),
  ];
  return {
    name: 'pelio-packaged-assets',
    configureServer(server) {
      const table = new Map(files().map(([name, source]) => [`/${name}`, source]));
      server.middlewares.use((request, response, next) => {
        const source = table.get((request.url ?? '').split('?')[0]);
        if (!source) return next();
        response.setHeader('Content-Type', source.endsWith('.svg') ? 'image/svg+xml' : 'application/json');
        response.end(readFileSync(source));
      });
    },
    generateBundle() {
      for (const [fileName, source] of files()) {
        this.emitFile({ type: 'asset', fileName, source: readFileSync(source) });
      }
    },
  };
}

const EARLY_START = fileURLToPath(new URL('./src/shell/earlyStart.ts', import.meta.url));

// The entry imports the early start first; built as an entry of its own, it is a chunk of a few
// kilobytes that the page is told about first, so it runs (asks the back end, starts the
// layout's chunks) while the large entry chunk is still being fetched and compiled; `async`, it
// runs as soon as it has arrived rather than after the document and its style sheet.
function earlyStartScript(): Plugin {
  return {
    name: 'pelio-early-start',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, context) {
        const chunk = Object.values(context.bundle ?? {}).find(
          (output) => output.type === 'chunk' && output.isEntry && output.facadeModuleId === EARLY_START,
        );
        if (!chunk) throw new Error('the early start chunk is missing from the build');
        return [{ tag: 'script', attrs: { type: 'module', async: true, crossorigin: true, src: `/${chunk.fileName}` }, injectTo: 'head-prepend' }];
      },
    },
  };
}

// The app's icon under a name of its content (appIcon.config.ts).
const DEFINES = APP_ICON_DEFINES;

function hashedAppIcon(): Plugin {
  return {
    name: 'pelio-hashed-app-icon',
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: APP_ICON_PATH.slice(1), source: APP_ICON_BYTES });
    },
    configureServer(server) {
      server.middlewares.use(APP_ICON_PATH, (_request, response) => {
        response.setHeader('Content-Type', 'image/png');
        response.end(APP_ICON_BYTES);
      });
    },
  };
}

const FIRST_SCREEN_MARKUP = '/src/shell/firstScreenMarkup.tsx';

// The entry document carries the sign-in form, rendered here from the sign-in screen's own
// components (see shell/firstScreenMarkup.tsx), so it paints with the document before any script.
function firstScreenCopy(): Plugin {
  return {
    name: 'pelio-first-screen',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      async handler(html) {
        const server = await createServer({
          configFile: false,
          define: DEFINES,
          root: fileURLToPath(new URL('.', import.meta.url)),
          plugins: [react()],
          logLevel: 'error',
          appType: 'custom',
          server: { middlewareMode: true, hmr: false, ws: false },
          optimizeDeps: { noDiscovery: true, include: [] },
        });
        try {
          const module = (await server.ssrLoadModule(FIRST_SCREEN_MARKUP)) as {
            firstScreenDocument: () => { markup: string; style: string; script: string };
          };
          const { markup, style, script } = module.firstScreenDocument();
          const root = '<div id="root"></div>';
          if (!html.includes(root) || !html.includes('<title>') || !html.includes('</head>')) {
            throw new Error('index.html has no title or root to hold the first screen');
          }
          // The language and the theme's colours settle inline in the head: before the first paint,
          // with nothing to fetch, and before any style sheet, which a later inline script would
          // wait for (holding the parser, and the early start behind the document's load). After
          // the character set's tag, which must come in the document's first kilobyte.
          return html
            .replace('<title>', `<script>${script}</script>\n    <title>`)
            .replace('</head>', `<style>\n${style}\n</style>\n</head>`)
            .replace(root, `${root}\n${markup}`);
        } finally {
          await server.close();
        }
      },
    },
  };
}

// The pages are served from the program's own origin at "/", so every asset is addressed
// absolutely under "/assets/".
export default defineConfig({
  base: '/',
  define: DEFINES,
  plugins: [react(), tailwindcss(), packagedAssets(), hashedAppIcon(), earlyStartScript(), firstScreenCopy()],
  build: {
    rolldownOptions: {
      input: { index: fileURLToPath(new URL('./index.html', import.meta.url)), earlyStart: EARLY_START },
    },
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    // One style sheet for the entry; the layouts' own sheets (the TV one) stay separate.
    cssCodeSplit: true,
    // The desktop window loads from memory; no source maps are embedded.
    sourcemap: false,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'jsdom',
    restoreMocks: true,
  },
});
