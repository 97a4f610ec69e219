import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { expect, test } from '@playwright/test';
import { distDir } from './support/server';

// The server sends the console under a policy without 'unsafe-inline': the page itself must carry
// no inline script or style, and the first page has a size budget.
test('the built page has no inline script or style and the first page stays within 120 KB gzip', () => {
  const html = readFileSync(join(distDir, 'index.html'), 'utf8');
  expect(html).not.toMatch(/<style/i);
  expect(html).not.toMatch(/\sstyle=/i);
  for (const tag of html.match(/<script[^>]*>[\s\S]*?<\/script>/gi) ?? []) {
    expect(tag).toMatch(/<script[^>]*\ssrc="\/assets\/[^"]+"[^>]*><\/script>/);
  }
  const first = [...html.matchAll(/(?:src|href)="(\/assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
  expect(first.some((f) => f.endsWith('.js'))).toBe(true);
  expect(first.some((f) => f.endsWith('.css'))).toBe(true);
  const gzip = first.reduce((sum, f) => sum + gzipSync(readFileSync(join(distDir, f))).length, 0);
  expect(gzip).toBeLessThanOrEqual(120 * 1024);
  // Every script is a file of its own under /assets.
  expect(readdirSync(join(distDir, 'assets')).filter((f) => f.endsWith('.js')).length).toBeGreaterThan(1);
});
