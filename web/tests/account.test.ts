import { expect, expectAccessible, screenshot, signIn, test, unique } from './support/fixtures';

async function newUser(admin: import('./support/api').Api, prefix: string) {
  const username = unique(prefix);
  const password = 'Passw0rd' + prefix;
  await admin.ok('POST', '/auth/register', { username, email: `${username}@example.com`, password });
  return { username, password };
}

test('account: profile, password change, an API key whose secret is shown once, webhooks', async ({ page, admin }) => {
  const { username, password } = await newUser(admin, 'grace');
  await signIn(page, username, password);
  await page.getByRole('link', { name: 'Account' }).click();

  // Profile: the server's refusals, then a change.
  await page.getByLabel('E-mail').fill('admin@localhost');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('alert')).toHaveText('邮箱格式不正确');
  const other = await newUser(admin, 'gus');
  await page.getByLabel('E-mail').fill(`${other.username}@example.com`);
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('alert')).toHaveText('用户名或邮箱已存在');
  await page.getByLabel('E-mail').fill(`${username}@new.example.com`);
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByText('资料已更新')).toBeVisible();

  // Password: the old one must be right; the new one then signs in.
  await page.getByLabel('Current password').fill('not-it-123');
  await page.getByLabel('New password').fill('NewPassw0rd9');
  await page.getByLabel('Repeat password').fill('NewPassw0rd9');
  await page.getByRole('button', { name: 'Change password' }).click();
  await expect(page.getByRole('alert')).toHaveText('原密码错误');
  await page.getByLabel('Current password').fill(password);
  await page.getByRole('button', { name: 'Change password' }).click();
  // The console signs in again under the new password before it says so (a password check runs at the
  // lowest CPU priority, so it waits out whatever else the machine is doing).
  await expect(page.getByText('密码已修改')).toBeVisible({ timeout: 30_000 });

  // API key: the secret appears once, with a warning, and never again.
  await page.getByLabel('Key name').fill('backup script');
  await page.getByRole('button', { name: 'New API key' }).click();
  const dialog = page.getByRole('dialog');
  await expect(dialog.getByText('it is shown only this once')).toBeVisible();
  const secret = await dialog.getByLabel('Secret key').inputValue();
  const access = await dialog.getByLabel('Access key').inputValue();
  expect(secret).toMatch(/^[0-9a-f]{64}$/);
  expect(access).toMatch(/^[0-9a-f]{32}$/);
  await expectAccessible(page, 'new API key');
  await dialog.getByRole('button', { name: 'Close' }).last().click();
  await expect(page.getByRole('cell', { name: access, exact: true })).toBeVisible();
  await page.reload();
  await expect(page.getByRole('cell', { name: access, exact: true })).toBeVisible();
  expect(await page.content()).not.toContain(secret);

  // Webhooks: create for uploads, edit target and events, disable, delete.
  await page.getByRole('button', { name: 'New webhook' }).click();
  await page.getByLabel('Target URL').fill('ftp://example.com/hook');
  await page.getByRole('dialog').getByRole('button', { name: 'Save' }).click();
  // The browser's own URL check lets ftp: through; the server's rule answers.
  await expect(page.getByRole('dialog').getByRole('alert')).toHaveText('回调地址必须以http://或https://开头');
  await page.getByLabel('Target URL').fill('https://hooks.example.com/in');
  await page.getByRole('dialog').getByRole('button', { name: 'Save' }).click();
  const row = page.getByRole('row', { name: /hooks\.example\.com\/in/ });
  await expect(row).toContainText('file.upload');
  await expect(row).toContainText('Enabled');
  await page.getByRole('button', { name: 'Edit https://hooks.example.com/in' }).click();
  await page.getByLabel('Target URL').fill('https://hooks.example.com/v2');
  await page.getByLabel('file.delete').check();
  await page.getByRole('dialog').getByRole('button', { name: 'Save' }).click();
  const row2 = page.getByRole('row', { name: /hooks\.example\.com\/v2/ });
  await expect(row2).toContainText('file.upload, file.delete');
  await page.getByRole('button', { name: 'Disable https://hooks.example.com/v2' }).click();
  await expect(row2).toContainText('Disabled');
  await expectAccessible(page, 'account');
  await screenshot(page, 'account');
  await page.getByRole('button', { name: 'Delete https://hooks.example.com/v2' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await expect(row2).toHaveCount(0);

  // The new password is the one that works now.
  await page.getByRole('button', { name: 'Sign out' }).click();
  await signIn(page, username, 'NewPassw0rd9');
});

test('statistics draw the daily traffic and list usage per project', async ({ page, admin, baseURL }) => {
  const { username, password } = await newUser(admin, 'heidi');
  const api = await new (await import('./support/api')).Api(baseURL!).login(username, password);
  const project = await api.ok<{ id: number }>('POST', '/projects', { name: 'Media' });
  const file = await api.upload(project.id, 'clip.bin', new Uint8Array(3000));
  await api.upload(project.id, 'clip2.bin', new Uint8Array(2000));
  await fetch(`${baseURL}/api/v1/files/${file.id}/download`, { headers: { Authorization: `Bearer ${api.token}` } }).then((r) => r.arrayBuffer());

  await signIn(page, username, password);
  await page.getByRole('link', { name: 'Statistics' }).click();
  await expect(page.locator('.card', { hasText: 'Files' }).locator('.figure')).toHaveText('2');
  await expect(page.locator('.card', { hasText: 'Uploaded, 30 days' }).locator('.figure')).toHaveText('4.9 KB');
  await expect(page.locator('.card', { hasText: 'Downloaded, 30 days' }).locator('.figure')).toHaveText('2.9 KB');
  await expect(page.locator('.chart canvas')).toHaveCount(1);
  await page.getByText('Daily traffic in bytes').click();
  const today = new Date().toISOString().slice(0, 10);
  await expect(page.getByRole('row', { name: new RegExp(today) })).toContainText('4.9 KB');
  await expect(page.getByRole('row', { name: /Media/ })).toContainText('4.9 KB');
  await page.getByLabel('Window').selectOption('7');
  await expect(page).toHaveURL(/days=7/);
  await expectAccessible(page, 'statistics');
  await screenshot(page, 'statistics');
});

test('the language follows the browser, the switch is remembered, and pages fit a phone screen', async ({ browser, admin }) => {
  const { username, password } = await newUser(admin, 'ivan');
  const ctx = await browser.newContext({ locale: 'zh-CN', viewport: { width: 375, height: 740 } });
  const page = await ctx.newPage();
  await page.goto('/login');
  await expect(page.getByRole('button', { name: '登录' })).toBeVisible();
  await page.getByLabel('语言').selectOption('en');
  await expect(page.getByRole('button', { name: 'Sign in' })).toBeVisible();
  await page.reload();
  await expect(page.getByRole('button', { name: 'Sign in' })).toBeVisible();
  await expect(page.locator('html')).toHaveAttribute('lang', 'en');
  await page.getByLabel('Language').selectOption('zh');
  await page.getByLabel('用户名或邮箱').fill(username);
  await page.getByLabel('密码', { exact: true }).fill(password);
  await page.getByRole('button', { name: '登录' }).click();
  await expect(page.getByRole('heading', { name: '项目', level: 1 })).toBeVisible();

  // No page is wider than the phone; wide tables scroll inside their own box.
  for (const path of ['/projects', '/trash', '/links', '/stats', '/account']) {
    await page.goto(path);
    await expect(page.locator('main h1')).toBeVisible();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    expect(overflow, `horizontal overflow on ${path}`).toBeLessThanOrEqual(0);
  }
  // Dark mode follows the system and keeps its contrast.
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.goto('/account');
  await expect(page.locator('main h1')).toBeVisible();
  await expectAccessible(page, 'account in dark mode at phone width');
  await page.emulateMedia({ colorScheme: 'light' });

  // Everything is reachable with the keyboard: the first Tab lands on the skip link.
  await page.goto('/projects');
  await page.keyboard.press('Tab');
  await expect(page.getByRole('link', { name: '跳到正文' })).toBeFocused();
  await ctx.close();
});
