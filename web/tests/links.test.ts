import { Api } from './support/api';
import { ADMIN_PASSWORD } from './support/server';
import { expect, expectAccessible, screenshot, signIn, test, unique } from './support/fixtures';

test('share links are listed with expiry, uses left and password, and a revoked link stops working', async ({ page, admin, baseURL }) => {
  const username = unique('judy');
  const password = 'Passw0rdJudy';
  await admin.ok('POST', '/auth/register', { username, email: `${username}@example.com`, password });
  const api = await new Api(baseURL!).login(username, password);
  const project = await api.ok<{ id: number }>('POST', '/projects', { name: 'Shared' });
  const report = await api.upload(project.id, 'report.pdf', '%PDF-1.4 tiny');
  const photo = await api.upload(project.id, 'photo.png', 'png bytes');
  const short = await api.ok<{ token: string }>('POST', `/files/${photo.id}/temp-link`, { expires_in: 1 });
  const counted = await api.ok<{ token: string }>('POST', `/files/${report.id}/temp-link`, { max_count: 2, password: 'pw123456' });
  const open = await api.ok<{ token: string }>('POST', `/files/${report.id}/temp-link`, {});
  await new Promise((r) => setTimeout(r, 1500));

  await signIn(page, username, password);
  await page.getByRole('link', { name: 'Share links' }).click();
  const rows = page.locator('tbody tr');
  await expect(rows).toHaveCount(3);
  // Newest first: the open link, the counted one, the expired one.
  await expect(rows.nth(0)).toContainText('Unlimited');
  await expect(rows.nth(0)).toContainText('No');
  await expect(rows.nth(1)).toContainText('report.pdf');
  await expect(rows.nth(1)).toContainText('2');
  await expect(rows.nth(1)).toContainText('Yes');
  await expect(rows.nth(2)).toContainText('photo.png');
  await expect(rows.nth(2)).toContainText('Expired');
  await expectAccessible(page, 'share links');
  await screenshot(page, 'share-links');

  // Revoke the open link: it disappears here and answers like an expired one.
  await rows.nth(0).getByRole('button', { name: 'Revoke report.pdf' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Revoke' }).click();
  await expect(page.getByText('链接已撤销')).toBeVisible();
  await expect(rows).toHaveCount(2);
  await page.goto(`/share/${open.token}`);
  await page.getByRole('button', { name: 'Download' }).click();
  await expect(page.getByRole('alert')).toHaveText('链接已过期或失效');
  // The others are untouched.
  const res = await fetch(`${baseURL}/api/v1/files/temp/${counted.token}`, { headers: { 'X-Link-Password': 'pw123456' } });
  expect(await res.text()).toBe('%PDF-1.4 tiny');
  expect(short.token).toMatch(/^[0-9a-f]{48}$/);

  // An administrator may look at everyone's links.
  await page.getByRole('button', { name: 'Sign out' }).click();
  await signIn(page, 'admin', ADMIN_PASSWORD);
  await page.goto('/links');
  await expect(page.getByRole('cell', { name: 'report.pdf', exact: true })).toHaveCount(0);
  await page.getByLabel("Show every user's links").check();
  await expect(page.getByRole('cell', { name: 'report.pdf', exact: true })).toHaveCount(1);
  await expect(page).toHaveURL(/all=true/);
});
