#!/usr/bin/env node
// Sizes of the built web pages (web/dist), gzip-compressed as a browser would fetch them: the
// document, the entry (index.html's script and style sheet with everything they import statically), the
// desktop layout's first screens (the layout chunk and the sign-in screens, with their static
// imports), and every chunk that loads only when first shown (map, charts, panels).
// Usage: node bench/web_first_screen.mjs [dist folder]   (run `npm run build` in web/ first)

import { readFileSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';

const BUDGET = 250 * 1024;
const dist = resolve(process.argv[2] ?? new URL('../web/dist', import.meta.url).pathname);
const assets = join(dist, 'assets');
const read = (name) => readFileSync(join(assets, name));
const gzip = (name) => gzipSync(read(name), { level: 9 }).length;

// Imports of a chunk, by kind; chunk names are relative ("./x.js") inside /assets/.
function importsOf(name) {
  const text = read(name).toString('utf8');
  const names = (pattern) => [...text.matchAll(pattern)].map((m) => m[1].replace(/^\.\//, '').replace(/^\/assets\//, ''));
  return {
    static: names(/(?:^|[;}\s])import\s*(?:[\w*{}\s,$]+from\s*)?["']([^"']+\.js)["']/g),
    dynamic: names(/import\(\s*["'`]([^"'`]+\.js)["'`]\s*\)/g),
  };
}

function closure(roots) {
  const seen = new Set();
  const visit = (name) => {
    if (seen.has(name)) return;
    seen.add(name);
    for (const next of importsOf(name).static) visit(next);
  };
  roots.forEach(visit);
  return seen;
}

const html = readFileSync(join(dist, 'index.html'), 'utf8');
const entryScripts = [...html.matchAll(/<script[^>]+src="\/assets\/([^"]+\.js)"/g)].map((m) => m[1]);
const entryStyles = [...html.matchAll(/<link[^>]+href="\/assets\/([^"]+\.css)"/g)].map((m) => m[1]);
const all = readdirSync(assets).filter((name) => name.endsWith('.js'));
const byPrefix = (prefix) => all.find((name) => name.startsWith(`${prefix}-`));

// Screens that load only when first shown (the main page's panels and overlays among them); any
// other chunk a first screen imports on demand (the animation library's parts) is counted with
// the first screens, being fetched at once.
const ON_DEMAND = [
  'MapVisualization',
  'TrafficChart',
  'MobileApp',
  'TVApp',
  'LayoutPlaceholder',
  'SettingsPanel',
  'ConnectionsPanel',
  'RulesPanel',
  'ShopPanel',
  'ProxyToolsPanel',
  'OrdersOverlay',
  'TrafficLogOverlay',
  'InviteOverlay',
  'NoticesOverlay',
];
const onDemand = (name) => ON_DEMAND.some((prefix) => name.startsWith(`${prefix}-`));

const entry = closure(entryScripts);
const roots = ['App', 'AccountScreens'].map(byPrefix).filter(Boolean);
const firstScreens = closure([...roots, ...roots.flatMap((name) => importsOf(name).dynamic).filter((name) => !onDemand(name))]);
for (const name of entry) firstScreens.delete(name);
const lazy = all.filter((name) => !entry.has(name) && !firstScreens.has(name));

const kb = (bytes) => `${(bytes / 1024).toFixed(1)} KB`;
function table(title, names) {
  let total = 0;
  console.log(`\n${title}`);
  for (const name of [...names].sort()) {
    const size = gzip(name);
    total += size;
    console.log(`  ${name.padEnd(40)} ${kb(read(name).length).padStart(10)} ${kb(size).padStart(10)} gzip`);
  }
  console.log(`  ${'total'.padEnd(40)} ${''.padStart(10)} ${kb(total).padStart(10)} gzip`);
  return total;
}

// The document itself counts too: it carries the sign-in form, pre-rendered in every language.
const documentBytes = readFileSync(join(dist, 'index.html'));
const documentSize = gzipSync(documentBytes, { level: 9 }).length;
console.log(`\ndocument\n  ${'index.html'.padEnd(40)} ${kb(documentBytes.length).padStart(10)} ${kb(documentSize).padStart(10)} gzip`);
const entryTotal = documentSize + table('entry (index.html)', [...entry, ...entryStyles]);
const firstTotal = table('desktop first screens', firstScreens);
table('loaded when first shown', lazy);
const sum = entryTotal + firstTotal;
console.log(`\nentry + first screens: ${kb(sum)} gzip (budget ${kb(BUDGET)}): ${sum <= BUDGET ? 'within' : 'OVER'}`);
process.exitCode = sum <= BUDGET ? 0 : 1;
