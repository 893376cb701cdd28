// Reads the client's log files back: every file line is Base64 of the event's JSON text XORed
// with the build's log key (the test profile's key from cmake/settings/test.cmake).

import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { repoDir } from './serve';

export function testProfileLogKey(): Buffer {
  const settings = readFileSync(join(repoDir, 'cmake', 'settings', 'test.cmake'), 'utf8');
  const match = /pelio_setting\(log_line_key\s+"([0-9a-fA-F]{64})"\)/.exec(settings);
  if (!match) throw new Error('the test profile has no log_line_key setting');
  return Buffer.from(match[1], 'hex');
}

export function decodeLogLine(line: string, key: Buffer): string {
  const bytes = Buffer.from(line.trim(), 'base64');
  for (let i = 0; i < bytes.length; i += 1) bytes[i] ^= key[i % key.length];
  return bytes.toString('utf8');
}

function logFiles(dir: string): string[] {
  const found: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) found.push(...logFiles(path));
    else if (/^Pelio\.\d{4}-\d{2}-\d{2}\.log$/.test(entry.name)) found.push(path);
  }
  return found;
}

/** Every event written so far under the data folders, as parsed JSON objects. */
export function readClientLog(dataDir: string, key: Buffer): Record<string, unknown>[] {
  return logFiles(dataDir).flatMap((file) =>
    readFileSync(file, 'utf8')
      .split('\n')
      .filter((line) => line.trim() !== '')
      .map((line) => JSON.parse(decodeLogLine(line, key)) as Record<string, unknown>),
  );
}
