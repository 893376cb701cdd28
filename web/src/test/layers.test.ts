// @vitest-environment node
// The shared screens stand below the layouts: nothing under shared/ may reach into desktop/, tv/
// or mobile/, or a layout's change could quietly break the others through a shared screen.

import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { describe, expect, it } from 'vitest';

const src = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const LAYOUTS = ['desktop', 'tv', 'mobile'];

function sourceFiles(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.(ts|tsx)$/.test(entry.name) ? [path] : [];
  });
}

/** Every module a file names: static imports and re-exports, dynamic imports, `vi.mock` paths. */
function importedModules(text: string): string[] {
  const found: string[] = [];
  const patterns = [
    /\b(?:import|export)\s[^'"`;]*?\sfrom\s*['"]([^'"]+)['"]/g,
    /\bimport\s*['"]([^'"]+)['"]/g,
    /\bimport\s*\(\s*['"`]([^'"`]+)['"`]\s*\)/g,
    /\bvi\.(?:mock|doMock|importActual)\s*(?:<[^>]*>)?\(\s*['"`]([^'"`]+)['"`]/g,
  ];
  for (const pattern of patterns) for (const match of text.matchAll(pattern)) found.push(match[1]);
  return found;
}

/** The layout folder a module specifier of `file` lands in, or null. */
function layoutOf(file: string, specifier: string): string | null {
  if (!specifier.startsWith('.')) return null;
  const target = relative(src, resolve(dirname(file), specifier)).split(/[\\/]/)[0];
  return LAYOUTS.includes(target) ? target : null;
}

describe('layers of web/src', () => {
  it('finds every form of import the sources use', () => {
    const text = [
      "import { A } from '../../desktop/A';",
      "import type { B } from '../tv/B';",
      "export { C } from '../mobile/C';",
      "import '../desktop/side-effect.css';",
      "const D = lazy(() => import('../desktop/D'));",
      "vi.mock('../../tv/E', () => ({}));",
      'import {\n  F,\n  G,\n} from "./F";',
    ].join('\n');
    expect(importedModules(text).sort()).toEqual(
      ['../../desktop/A', '../tv/B', '../mobile/C', '../desktop/side-effect.css', '../desktop/D', '../../tv/E', './F'].sort(),
    );
  });

  it('has no file under shared/ that imports from a layout', () => {
    const files = sourceFiles(join(src, 'shared'));
    expect(files.length).toBeGreaterThan(50);
    const crossings = files.flatMap((file) =>
      importedModules(readFileSync(file, 'utf8'))
        .filter((specifier) => layoutOf(file, specifier) !== null)
        .map((specifier) => `${relative(src, file)} -> ${specifier}`),
    );
    expect(crossings).toEqual([]);
  });
});
