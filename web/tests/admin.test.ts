import { Api } from './support/api';
import { ADMIN_PASSWORD } from './support/server';
import { expect, expectAccessible, screenshot, signIn, test, unique } from './support/fixtures';

test('an administrator disables a user, whose next action lands on the sign-in page with the server\'s words', async ({ page, browser, admin }) => {
  const username = unique('carol');
  const password = 'Passw0rdCarol';
  const user = await admin.ok<{ id: number }>('POST', '/auth/register', { username, email: `${username}@example.com`, password });

  // The user works in their own window, remembered across browser restarts.
  await page.goto('/login');
  await page.getByLabel(/User name or e-mail/).fill(username);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByLabel('Keep me signed in').check();
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByRole('heading', { name: 'Projects', level: 1 })).toBeVisible();
  expect(await page.evaluate(() => localStorage.getItem('corvessa.token'))).toBeTruthy();
  await page.goto('/stats');
  await expect(page.getByRole('heading', { name: 'Statistics' })).toBeVisible();

  // The administrator finds them and disables them through the console.
  const adminCtx = await browser.newContext({ locale: 'en-US' });
  const adminPage = await adminCtx.newPage();
  await signIn(adminPage, 'admin', ADMIN_PASSWORD);
  await adminPage.getByRole('link', { name: 'Administration' }).click();
  await expect(adminPage).toHaveURL(/\/admin\/users$/);
  await adminPage.getByLabel('Name or e-mail').fill(username);
  await adminPage.getByRole('button', { name: 'Search', exact: true }).click();
  await expect(adminPage.getByRole('cell', { name: username, exact: true })).toBeVisible();
  await expect(adminPage.locator('tbody tr')).toHaveCount(1);
  await expectAccessible(adminPage, 'administration: users');
  await screenshot(adminPage, 'admin-users');
  await adminPage.getByRole('button', { name: `Disable ${username}` }).click();
  await expect(adminPage.getByText('状态已更新')).toBeVisible();
  await expect(adminPage.getByRole('button', { name: `Enable ${username}` })).toBeVisible();

  // Their next action: back on the sign-in page with the server's message, the page remembered.
  await page.getByRole('link', { name: 'Projects' }).click();
  await expect(page).toHaveURL(/\/login\?next=%2Fprojects$/);
  await expect(page.getByText('未认证或认证已过期')).toBeVisible();
  expect(await page.evaluate(() => localStorage.getItem('corvessa.token'))).toBeNull();
  await page.getByLabel(/User name or e-mail/).fill(username);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByRole('alert')).toHaveText('账户已被禁用');

  // Enabled again, signing in returns to the page that was remembered.
  await admin.ok('PUT', `/admin/users/${user.id}/status`, { status: 1 });
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page).toHaveURL(/\/projects$/);
  await adminCtx.close();
});

test('settings changed by an administrator show on the sign-in page: name, registration switch and maintenance', async ({ page, browser, admin }) => {
  const username = unique('dave');
  const password = 'Passw0rdDave';
  await admin.ok('POST', '/auth/register', { username, email: `${username}@example.com`, password });
  const userCtx = await browser.newContext({ locale: 'en-US' });
  const userPage = await userCtx.newPage();
  await signIn(userPage, username, password);

  await signIn(page, 'admin', ADMIN_PASSWORD);
  await page.goto('/admin/settings');
  const name = unique('Depot ');
  await page.getByLabel('站点名称').fill(name);
  await page.getByLabel('是否开放注册').uncheck();
  await page.getByLabel('站点是否启用').uncheck();
  await page.getByLabel('维护提示信息').fill('Back at <b>noon</b>');
  await page.getByLabel('API请求频率限制(次/分钟)').fill('500');
  await expectAccessible(page, 'administration: settings');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByText('设置已更新')).toBeVisible();
  await screenshot(page, 'admin-settings');
  try {
    const values = await admin.ok<Record<string, { key: string; value: string }[]>>('GET', '/admin/settings');
    const flat = Object.fromEntries(Object.values(values).flat().map((s) => [s.key, s.value]));
    expect(flat).toMatchObject({ site_name: name, register_enabled: 'false', site_enabled: 'false', api_rate_limit: '500' });
    // The administrator still works during maintenance and sees the new name.
    await expect(page.getByRole('link', { name })).toBeVisible();

    // A visitor sees the name and the maintenance notice, and no way to register.
    const visitorCtx = await browser.newContext({ locale: 'en-US' });
    const visitor = await visitorCtx.newPage();
    await visitor.goto('/login');
    await expect(visitor.getByRole('heading', { level: 1 })).toHaveText(name);
    await expect(visitor.getByText('Back at <b>noon</b>')).toBeVisible();
    await expect(visitor.getByRole('link', { name: 'Create account' })).toHaveCount(0);
    await visitor.goto('/register');
    await expect(visitor.getByRole('button', { name: 'Create account' })).toHaveCount(0);
    await visitorCtx.close();

    // A signed-in user's next request is refused with the maintenance text, shown as it is.
    await userPage.getByRole('link', { name: 'Recycle bin' }).click();
    await expect(userPage.getByRole('alert')).toHaveText('Back at <b>noon</b>');
  } finally {
    await admin.settings({ register_enabled: 'true', site_enabled: 'true', site_name: '墨岚文件存储云平台', api_rate_limit: '100' });
    await userCtx.close();
  }
});

test('roles grid, logs with filters and clean-up, backups', async ({ page, admin }) => {
  await signIn(page, 'admin', ADMIN_PASSWORD);

  // A new role gets two permissions through the grid; the built-in super administrator cannot change.
  await page.goto('/admin/roles');
  // The grid says which permissions the server checks and which are only labels.
  await expect(page.getByText('The project and file permissions are labels')).toBeVisible();
  const code = unique('auditor_');
  await page.getByRole('button', { name: 'New role' }).click();
  await page.getByLabel('Name').fill(`Auditor ${code}`);
  await page.getByLabel('Code').fill(code);
  await page.getByRole('button', { name: 'Create', exact: true }).click();
  await page.getByLabel(`Auditor ${code}: system:logs:operation`).check();
  await page.getByLabel(`Auditor ${code}: user:list`).check();
  await page.getByRole('button', { name: `Save permissions of Auditor ${code}` }).click();
  await expect(page.getByText('角色权限已更新')).toBeVisible();
  await expect(page.getByLabel('超级管理员: user:delete')).toBeDisabled();
  await expectAccessible(page, 'administration: roles');
  await screenshot(page, 'admin-roles');
  const roles = await admin.ok<{ code: string; permissions?: { code: string }[] }[]>('GET', '/admin/roles');
  expect(roles.find((r) => r.code === code)?.permissions?.map((p) => p.code).sort()).toEqual(['system:logs:operation', 'user:list']);

  // The operation log filtered to the role change; the system log filtered by level.
  await page.getByRole('link', { name: 'Logs' }).click();
  await page.getByLabel('Action').fill('update');
  await page.getByLabel('User name').fill('admin');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await expect(page.getByRole('cell', { name: /role #\d+ permissions/ }).first()).toBeVisible();
  await expectAccessible(page, 'administration: logs');
  await screenshot(page, 'admin-logs');
  await page.getByRole('button', { name: 'System log' }).click();
  await page.getByLabel('Level').selectOption('info');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await expect(page.locator('tbody tr').first()).toContainText('info');
  await page.getByLabel('Remove entries older than (days)').fill('90');
  await page.getByRole('button', { name: 'Clean up' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Clean up' }).click();
  await expect(page.getByText(/Removed \d+ operation-log and \d+ system-log entries\./)).toBeVisible();

  // A backup taken from the console is listed.
  await page.getByRole('link', { name: 'Backups' }).click();
  await page.getByRole('button', { name: 'Take a backup' }).click();
  const done = page.getByText(/Backup backup-\d{8}-\d{6}\.db written\./);
  await expect(done).toBeVisible();
  const name = (await done.textContent())!.match(/backup-\d{8}-\d{6}\.db/)![0];
  await expect(page.getByRole('cell', { name, exact: true })).toBeVisible();
  await expectAccessible(page, 'administration: backups');
});

test('sections follow the permission codes of the role', async ({ page, admin, baseURL }) => {
  // The seeded "admin" role may list users but not assign roles nor edit settings.
  const username = unique('erin');
  const password = 'Passw0rdErin';
  const created = await admin.ok<{ id: number }>('POST', '/admin/users', { username, email: `${username}@example.com`, password, role_id: 2, storage_limit: 0 });
  await signIn(page, username, password);
  await page.getByRole('link', { name: 'Administration' }).click();
  const tabs = page.getByRole('navigation', { name: 'Administration sections' }).getByRole('link');
  await expect(tabs).toHaveText(['Users', 'Settings', 'Logs', 'Backups']);
  await page.getByRole('link', { name: 'Settings' }).click();
  await expect(page.getByText('You may read these settings but not change them.')).toBeVisible();
  await expect(page.getByRole('button', { name: 'Save' })).toHaveCount(0);
  await page.goto('/admin/roles');
  await expect(page.getByRole('alert')).toHaveText('You have no permission for this section.');
  await page.getByRole('link', { name: 'Backups' }).click();
  await expect(page.getByRole('button', { name: 'Take a backup' })).toHaveCount(0);

  // An ordinary user has no administration at all.
  const plain = unique('frank');
  await new Api(baseURL!).ok('POST', '/auth/register', { username: plain, email: `${plain}@example.com`, password });
  await page.getByRole('button', { name: 'Sign out' }).click();
  await signIn(page, plain, password);
  await expect(page.getByRole('link', { name: 'Administration' })).toHaveCount(0);
  expect(created.id).toBeGreaterThan(0);
});

test('users are created, edited, given a role, reset and deleted from the console', async ({ page, admin, baseURL }) => {
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await page.goto('/admin/users');
  const username = unique('kim');

  await page.getByRole('button', { name: 'New user' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('User name').fill(username);
  await dialog.getByLabel('E-mail').fill(`${username}@example.com`);
  await dialog.getByLabel('Password').fill('short');
  await dialog.getByRole('button', { name: 'Create' }).click();
  await expect(dialog.getByRole('alert')).toHaveText('密码至少8位且需包含字母和数字');
  await dialog.getByLabel('Password').fill('Passw0rdKim');
  await dialog.getByLabel('Quota (GiB)').fill('2');
  await dialog.getByRole('button', { name: 'Create' }).click();
  const row = page.getByRole('row', { name: new RegExp(username) });
  await expect(row).toContainText('普通用户');
  await expect(row).toContainText('of 2.0 GB');

  // Quota and role in one edit.
  await page.getByRole('button', { name: `Edit ${username}` }).click();
  await dialog.getByLabel('Quota (GiB)').fill('3');
  await dialog.getByLabel('Change role').selectOption({ label: '管理员' });
  await dialog.getByRole('button', { name: 'Save' }).click();
  await expect(row).toContainText('管理员');
  await expect(row).toContainText('of 3.0 GB');

  // A reset password is the one that signs in.
  await page.getByRole('button', { name: `Reset password ${username}` }).click();
  await dialog.getByLabel('New password').fill('Res3tPassword');
  await dialog.getByRole('button', { name: 'Reset password' }).click();
  await expect(page.getByText('密码已重置')).toBeVisible();
  const signedIn = await new Api(baseURL!).login(username, 'Res3tPassword');
  expect(signedIn.token).not.toBe('');

  // The role filter finds them among the administrators; deletion needs the name typed.
  await page.getByRole('combobox', { name: /^Role/ }).selectOption({ label: '管理员' });
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await expect(row).toBeVisible();
  await page.getByRole('button', { name: `Delete ${username}` }).click();
  await dialog.getByLabel(`Type "${username}" to confirm`).fill(username);
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await expect(page.getByText('用户已删除')).toBeVisible();
  await expect(row).toHaveCount(0);
});
