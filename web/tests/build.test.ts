import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { expect, test } from '@playwright/test';
import { distDir } from './support/server';

// The server sends the console under a policy without 'unsafe-inline' that allows one inline script, the
// loader of the entry module, by its hash: the page carries no inline style and no other inline script,
// and the first page has a size budget.
test('the built page has no inline style, no inline script but its loader, and the first page stays within 120 KB gzip', () => {
  const html = readFileSync(join(distDir, 'index.html'), 'utf8');
  expect(html).not.toMatch(/<style/i);
  expect(html).not.toMatch(/\sstyle=/i);
  const scripts = html.match(/<script[^>]*>[\s\S]*?<\/script>/gi) ?? [];
  const inline = scripts.filter((tag) => !/\ssrc="/.test(tag.slice(0, tag.indexOf('>'))));
  expect(inline.length).toBeLessThanOrEqual(1);
  for (const tag of inline) expect(tag).toMatch(/\.src="\/assets\/[^"]+\.js"/);
  for (const tag of scripts.filter((t) => !inline.includes(t))) {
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
