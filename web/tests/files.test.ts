import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { dropFiles, expect, expectAccessible, screenshot, signIn, test, unique } from './support/fixtures';

const md5 = (s: string) => createHash('md5').update(s).digest('hex');

test('a new user registers, fills a project by drag and drop, downloads, shares and uses the recycle bin', async ({ page, browser, baseURL }) => {
  const username = unique('alice');
  const password = 'Passw0rdAlice';

  // Sign-in page with the site's name; registration from there.
  await page.goto('/');
  await expect(page).toHaveURL(/\/login$/);
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('墨岚文件存储云平台');
  await expectAccessible(page, 'sign-in');
  await screenshot(page, 'sign-in');
  await page.getByRole('link', { name: 'Create account' }).click();
  await expect(page).toHaveURL(/\/register$/);
  await page.getByLabel('User name', { exact: true }).fill(username);
  await page.getByLabel('E-mail').fill(`${username}@example.com`);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByLabel('Repeat password').fill('different1');
  await page.getByRole('button', { name: 'Create account' }).click();
  await expect(page.getByRole('alert')).toHaveText('The passwords differ.');
  await page.getByLabel('Repeat password').fill(password);
  await expectAccessible(page, 'registration');
  await page.getByRole('button', { name: 'Create account' }).click();
  await expect(page).toHaveURL(/\/login$/);
  await expect(page.getByText('Account created.')).toBeVisible();

  // A wrong password is refused in the server's words; the token is kept for this tab only.
  await page.getByLabel(/User name or e-mail/).fill(username);
  await page.getByLabel('Password', { exact: true }).fill('wrong-pass1');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByRole('alert')).toHaveText('用户名或密码错误');
  await signIn(page, username, password);
  expect(await page.evaluate(() => [sessionStorage.length, localStorage.getItem('corvessa.token')])).toEqual([1, null]);

  // A project with a quota.
  await page.getByRole('button', { name: 'New project' }).click();
  await page.getByLabel('Name').fill('Reports');
  await page.getByLabel('Description').fill('Quarterly <b>numbers</b>');
  await page.getByLabel('Quota (GiB)').fill('1');
  await page.getByRole('button', { name: 'Create', exact: true }).click();
  await expect(page.getByText('Quarterly <b>numbers</b>')).toBeVisible();
  await expect(page.getByText('0 B of 1.0 GB')).toBeVisible();
  await expectAccessible(page, 'projects');
  await screenshot(page, 'projects');

  // Into a new sub-folder, then three files dropped onto the page.
  await page.getByRole('link', { name: 'Reports' }).click();
  await expect(page.getByRole('heading', { name: 'Reports', level: 1 })).toBeVisible();
  await page.getByRole('button', { name: 'New folder' }).click();
  await page.getByLabel('Folder name').fill('2024/q1');
  await page.getByRole('button', { name: 'Create', exact: true }).click();
  await expect(page).toHaveURL(/path=2024%2Fq1/);
  const files = [
    { name: 'summary.txt', content: 'total: 42\n' },
    { name: 'notes.md', content: '# Notes\n<script>alert(1)</script>\n' },
    { name: '<img src=x onerror=alert(1)>.csv', content: 'a,b\n1,2\n' },
  ];
  await dropFiles(page, 'section.browser', files);
  await expect(page.locator('li.upload[data-state="done"]')).toHaveCount(3);
  await expect(page.getByRole('cell', { name: 'summary.txt', exact: true })).toBeVisible();
  // Names are text, never markup.
  await expect(page.getByRole('cell', { name: '<img src=x onerror=alert(1)>.csv', exact: true })).toBeVisible();
  expect(await page.locator('main img').count()).toBe(0);

  // A reload keeps the folder; breadcrumbs, back and forward move through it.
  await page.reload();
  await expect(page.getByRole('cell', { name: 'notes.md', exact: true })).toBeVisible();
  await page.getByRole('button', { name: 'All files' }).click();
  await expect(page.getByRole('button', { name: /2024/ })).toBeVisible();
  await page.goBack();
  await expect(page.getByRole('cell', { name: 'summary.txt', exact: true })).toBeVisible();
  await page.goForward();
  await page.getByRole('button', { name: /2024/ }).click();
  await expect(page.getByRole('button', { name: /q1/ })).toBeVisible();
  await page.getByRole('button', { name: /q1/ }).click();

  // Download gives the same bytes; details show the digest and the count.
  const download = page.waitForEvent('download');
  await page.getByRole('button', { name: 'Download summary.txt' }).click();
  const dl = await download;
  expect(dl.suggestedFilename()).toBe('summary.txt');
  expect(readFileSync((await dl.path())!, 'utf8')).toBe(files[0].content);
  await page.getByRole('button', { name: 'Details summary.txt' }).click();
  const dialog = page.getByRole('dialog');
  await expect(dialog.getByText(md5(files[0].content))).toBeVisible();
  await expect(dialog.getByTestId('download-count')).toHaveText('1');
  await expect(dialog.getByText('2024/q1/summary.txt')).toBeVisible();
  await dialog.getByRole('button', { name: 'Close' }).click();

  // Text preview shows the file as text.
  await page.getByRole('button', { name: 'Preview notes.md' }).click();
  await expect(page.getByRole('dialog').locator('pre')).toHaveText(files[1].content.trimEnd());
  expect(await page.getByRole('dialog').locator('script').count()).toBe(0);
  await expectAccessible(page, 'preview');
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();
  await expectAccessible(page, 'files');
  await screenshot(page, 'files');

  // A share link with a password, opened by someone without an account.
  await page.getByRole('button', { name: 'Share <img src=x onerror=alert(1)>.csv' }).click();
  await page.getByLabel('Use limit (0 = unlimited)').fill('3');
  await page.getByLabel('Password (optional)').fill('letmein1');
  await page.getByRole('button', { name: 'Create', exact: true }).click();
  const pageUrl = await page.getByLabel('Share page').inputValue();
  const directUrl = await page.getByLabel('Direct link').inputValue();
  expect(directUrl).toMatch(new RegExp(`^${baseURL}/api/v1/files/temp/[0-9a-f]{48}$`));
  expect(pageUrl).toBe(`${baseURL}/share/${directUrl.split('/').pop()}`);
  await expectAccessible(page, 'share dialog');
  await page.keyboard.press('Escape');
  await expect(page.getByRole('dialog')).toHaveCount(0);

  const guest = await browser.newContext({ locale: 'en-US' });
  const visitor = await guest.newPage();
  await visitor.goto(pageUrl);
  await visitor.getByRole('button', { name: 'Download' }).click();
  await expect(visitor.getByText('This link is protected by a password.')).toBeVisible();
  await visitor.getByLabel('Password').fill('nope');
  await visitor.getByRole('button', { name: 'Download' }).click();
  await expect(visitor.getByRole('alert')).toHaveText('访问密码错误');
  await visitor.getByLabel('Password').fill('letmein1');
  const guestDownload = visitor.waitForEvent('download');
  await visitor.getByRole('button', { name: 'Download' }).click();
  const gdl = await guestDownload;
  // The browser replaces the characters it does not allow in file names.
  expect(gdl.suggestedFilename()).toBe('_img src=x onerror=alert(1)_.csv');
  expect(readFileSync((await gdl.path())!, 'utf8')).toBe(files[2].content);
  await expectAccessible(visitor, 'share page');
  await screenshot(visitor, 'share-page');
  await guest.close();

  // Recycle bin: move, restore, move again and erase.
  await page.getByRole('button', { name: 'Move to recycle bin summary.txt' }).click();
  await expect(page.getByText('文件已移入回收站')).toBeVisible();
  await expect(page.getByRole('cell', { name: 'summary.txt', exact: true })).toHaveCount(0);
  await page.getByRole('button', { name: 'Move to recycle bin notes.md' }).click();
  await expect(page.getByRole('cell', { name: 'notes.md', exact: true })).toHaveCount(0);
  await page.getByRole('link', { name: 'Recycle bin' }).click();
  await expect(page.getByRole('cell', { name: '2024/q1/summary.txt', exact: true })).toBeVisible();
  await expectAccessible(page, 'recycle bin');
  await screenshot(page, 'recycle-bin');
  await page.getByRole('button', { name: 'Restore 2024/q1/summary.txt' }).click();
  await expect(page.getByText('文件已恢复')).toBeVisible();
  await expect(page.getByRole('cell', { name: '2024/q1/summary.txt', exact: true })).toHaveCount(0);
  await page.getByRole('button', { name: 'Erase 2024/q1/notes.md' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Erase' }).click();
  await expect(page.getByText('Nothing here yet.')).toBeVisible();
  await page.goBack();
  await expect(page.getByRole('cell', { name: 'summary.txt', exact: true })).toBeVisible();
  await expect(page.getByRole('cell', { name: 'notes.md', exact: true })).toHaveCount(0);
});

test('a dropped or chosen folder keeps its inner paths; refused files say why; uploads can be cancelled', async ({ page, admin }) => {
  const username = unique('bob');
  const password = 'Passw0rdBob';
  await admin.ok('POST', '/auth/register', { username, email: `${username}@example.com`, password });
  await signIn(page, username, password);
  await page.getByRole('button', { name: 'New project' }).click();
  await page.getByLabel('Name').fill('Tiny');
  await page.getByLabel('Quota (GiB)').fill('0.01');
  await page.getByRole('button', { name: 'Create', exact: true }).click();
  await page.getByRole('link', { name: 'Tiny' }).click();

  // A folder chosen with the folder button keeps album/2024/...
  // The browser reads chosen files lazily, so the folder stays until the uploads are done.
  const dir = mkdtempSync(join(tmpdir(), 'corvessa-folder-'));
  mkdirSync(join(dir, 'album', '2024'), { recursive: true });
  writeFileSync(join(dir, 'album', 'cover.txt'), 'cover');
  writeFileSync(join(dir, 'album', '2024', 'day1.txt'), 'day one');
  await page.locator('input[webkitdirectory]').setInputFiles(join(dir, 'album'));
  await expect(page.locator('li.upload[data-state="done"]')).toHaveCount(2);
  rmSync(dir, { recursive: true, force: true });
  await page.getByRole('button', { name: /album/ }).click();
  await expect(page.getByRole('cell', { name: 'cover.txt', exact: true })).toBeVisible();
  await page.getByRole('button', { name: '2024', exact: true }).click();
  await expect(page.getByRole('cell', { name: 'day1.txt', exact: true })).toBeVisible();

  // Refusals carry the server's reason per file: type, size, quota.
  await admin.settings({ allowed_file_types: 'txt,bin', max_file_size: String(8 * 1024 * 1024) });
  try {
    await page.locator('input[type=file]:not([webkitdirectory])').setInputFiles([
      { name: 'evil.exe', mimeType: 'application/octet-stream', buffer: Buffer.from('MZ') },
      { name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(9 * 1024 * 1024) },
      { name: 'fits.txt', mimeType: 'text/plain', buffer: Buffer.from('ok') },
    ]);
    await expect(page.locator('li.upload', { hasText: 'evil.exe' })).toContainText('文件类型不被允许');
    await expect(page.locator('li.upload', { hasText: 'big.bin' })).toContainText('文件大小超出限制');
    await expect(page.locator('li.upload', { hasText: 'fits.txt' })).toHaveAttribute('data-state', 'done');
  } finally {
    await admin.settings({ allowed_file_types: '*', max_file_size: '104857600' });
  }
  // The project's quota is 0.01 GiB (about 10 MiB): 11 MiB is refused on quota.
  await page.locator('input[type=file]:not([webkitdirectory])').setInputFiles([
    { name: 'over.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(11 * 1024 * 1024) },
  ]);
  await expect(page.locator('li.upload', { hasText: 'over.bin' })).toContainText('存储空间不足，超出配额限制');

  // Cancel one upload still waiting and one in flight; the remaining one goes through. Uploads are
  // held at the network until the clicks are done, since local uploads finish faster than a click.
  await page.getByRole('button', { name: 'Clear finished' }).click();
  let release: () => void = () => {};
  const held = new Promise<void>((r) => (release = r));
  await page.route('**/api/v1/files/upload', async (route) => {
    await held;
    await route.continue().catch(() => {});
  });
  await page.locator('input[type=file]:not([webkitdirectory])').setInputFiles([
    { name: 'one.txt', mimeType: 'text/plain', buffer: Buffer.from('1') },
    { name: 'two.txt', mimeType: 'text/plain', buffer: Buffer.from('2') },
    { name: 'three.txt', mimeType: 'text/plain', buffer: Buffer.from('3') },
  ]);
  await expect(page.locator('li.upload', { hasText: 'three.txt' })).toHaveAttribute('data-state', 'waiting');
  await page.getByRole('button', { name: 'Cancel three.txt' }).click();
  await page.getByRole('button', { name: 'Cancel one.txt' }).click();
  await expect(page.locator('li.upload', { hasText: 'one.txt' })).toHaveAttribute('data-state', 'cancelled');
  await expect(page.locator('li.upload', { hasText: 'three.txt' })).toHaveAttribute('data-state', 'cancelled');
  // The total counts only what is still to go.
  await expect(page.getByText(/Total: \d+ B \/ 1 B/)).toBeVisible();
  release();
  await expect(page.locator('li.upload', { hasText: 'two.txt' })).toHaveAttribute('data-state', 'done');
  await expect(page.locator('li.upload', { hasText: 'one.txt' })).toHaveAttribute('data-state', 'cancelled');
  await page.unroute('**/api/v1/files/upload');
  await page.reload();
  await expect(page.getByRole('cell', { name: 'two.txt', exact: true })).toBeVisible();
  // A file cancelled before it started never reaches the server.
  await expect(page.getByRole('cell', { name: 'three.txt', exact: true })).toHaveCount(0);
});

test('a folder of 1,000 files browses, sorts, pages and searches without delay', async ({ page, admin }) => {
  const project = await admin.ok<{ id: number }>('POST', '/projects', { name: unique('bulk') });
  const batch = 25;
  for (let i = 0; i < 1000; i += batch) {
    await Promise.all(
      Array.from({ length: batch }, (_, k) => admin.upload(project.id, `file-${String(i + k).padStart(4, '0')}.txt`, 'x'.repeat(i + k + 1), 'big')),
    );
  }
  await admin.upload(project.id, 'top.txt', 'top');

  await signIn(page, 'admin', (await import('./support/server')).ADMIN_PASSWORD);
  const started = Date.now();
  await page.goto(`/projects/${project.id}?path=big`);
  await expect(page.getByText('1000 items')).toBeVisible();
  expect(Date.now() - started).toBeLessThan(5000);
  await expect(page.getByRole('cell', { name: 'file-0000.txt', exact: true })).toBeVisible();

  // Sorting by size starts with the largest; the tenth page holds the smallest hundred.
  await page.getByRole('button', { name: 'Sort by Size' }).click();
  await expect(page.getByRole('columnheader', { name: /Size/ })).toHaveAttribute('aria-sort', 'descending');
  await expect(page.locator('table.files tbody tr').first()).toContainText('file-0999.txt');
  await expect(page.locator('table.files tbody tr')).toHaveCount(100);
  for (let i = 0; i < 9; i++) await page.getByRole('button', { name: 'Next' }).click();
  await expect(page.getByText('Page 10 of 10')).toBeVisible();
  await expect(page.locator('table.files tbody tr').last()).toContainText('file-0000.txt');

  await page.getByPlaceholder('Search by name').fill('file-0123');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await expect(page.getByRole('cell', { name: 'big/file-0123.txt', exact: true })).toBeVisible();
  await expect(page.locator('tbody tr')).toHaveCount(1);
});

test('projects are edited and deleted with a typed confirmation; a restore beyond the quota is refused', async ({ page, admin, baseURL }) => {
  const username = unique('olga');
  const password = 'Passw0rdOlga';
  await admin.ok('POST', '/auth/register', { username, email: `${username}@example.com`, password });
  const api = await new (await import('./support/api')).Api(baseURL!).login(username, password);
  const project = await api.ok<{ id: number }>('POST', '/projects', { name: 'Box', storage_limit: 1000 });
  const first = await api.upload(project.id, 'first.bin', new Uint8Array(600));
  await api.ok('DELETE', `/files/${first.id}`);
  await api.upload(project.id, 'second.bin', new Uint8Array(600));

  await signIn(page, username, password);
  await page.getByRole('link', { name: 'Recycle bin' }).click();
  await page.getByRole('button', { name: 'Restore first.bin' }).click();
  await expect(page.getByRole('alert')).toHaveText('first.bin: 存储空间不足，超出配额限制');
  await expect(page.getByRole('cell', { name: 'first.bin', exact: true })).toBeVisible();

  // A larger quota lets the restore through.
  await page.getByRole('link', { name: 'Projects' }).click();
  await page.getByRole('button', { name: 'Edit Box' }).click();
  await page.getByLabel('Name').fill('Crate');
  await page.getByLabel('Quota (GiB)').fill('0.5');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('link', { name: 'Crate' })).toBeVisible();
  await expect(page.getByText('600 B of 512 MB')).toBeVisible();
  await page.getByRole('link', { name: 'Recycle bin' }).click();
  await page.getByRole('button', { name: 'Restore first.bin' }).click();
  await expect(page.getByText('文件已恢复')).toBeVisible();

  // Deleting needs the project's name typed out.
  await page.getByRole('link', { name: 'Projects' }).click();
  await page.getByRole('button', { name: 'Delete Crate' }).click();
  const dialog = page.getByRole('dialog');
  await expect(dialog.getByText('are erased for good')).toBeVisible();
  await expect(dialog.getByRole('button', { name: 'Delete' })).toBeDisabled();
  await dialog.getByLabel('Type "Crate" to confirm').fill('crate');
  await expect(dialog.getByRole('button', { name: 'Delete' })).toBeDisabled();
  await dialog.getByLabel('Type "Crate" to confirm').fill('Crate');
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await expect(page.getByText('Nothing here yet.')).toBeVisible();
  expect((await api.ok<{ total: number }>('GET', '/projects')).total).toBe(0);
});

test('images and PDFs preview from the fetched content, and a link is copied with one click', async ({ page, context, admin, baseURL }) => {
  const username = unique('pia');
  const password = 'Passw0rdPia';
  await admin.ok('POST', '/auth/register', { username, email: `${username}@example.com`, password });
  const api = await new (await import('./support/api')).Api(baseURL!).login(username, password);
  const project = await api.ok<{ id: number }>('POST', '/projects', { name: 'Media' });
  // A 1×1 PNG and a minimal one-page PDF.
  const png = Uint8Array.from(Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64'));
  const pdf = '%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj 3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n';
  await api.upload(project.id, 'dot.png', png);
  await api.upload(project.id, 'one.pdf', pdf);

  await signIn(page, username, password);
  await page.getByRole('link', { name: 'Media' }).click();
  await page.getByRole('button', { name: 'Preview dot.png' }).click();
  const img = page.getByRole('dialog').getByRole('img', { name: 'dot.png' });
  await expect(img).toHaveAttribute('src', /^blob:/);
  await expect.poll(() => img.evaluate((el: HTMLImageElement) => el.naturalWidth)).toBe(1);
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'Preview one.pdf' }).click();
  await expect(page.getByRole('dialog').locator('iframe[title="one.pdf"]')).toHaveAttribute('src', /^blob:/);
  await page.keyboard.press('Escape');

  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: baseURL });
  await page.getByRole('button', { name: 'Share dot.png' }).click();
  await page.getByRole('button', { name: 'Create', exact: true }).click();
  const direct = await page.getByLabel('Direct link').inputValue();
  await page.getByRole('dialog').getByRole('button', { name: 'Copy' }).first().click();
  await expect(page.getByRole('dialog').getByRole('button', { name: 'Copied' })).toBeVisible();
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(direct);
  const res = await fetch(direct);
  expect(new Uint8Array(await res.arrayBuffer())).toEqual(png);
});
