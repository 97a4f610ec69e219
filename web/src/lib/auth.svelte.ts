// Who is signed in, and what their role lets them do. The server checks every permission again;
// the console only hides what would be refused.
import { api } from './api';
import { clearToken, getToken, setToken, tokenRemembered } from './session';
import type { SiteStatus, User } from './types';

export const auth = $state<{ user: User | null; site: SiteStatus | null; notice: string }>({
  user: null,
  site: null,
  notice: '',
});

export function can(code: string): boolean {
  const role = auth.user?.role;
  if (!role) return false;
  if (role.code === 'super_admin') return true;
  return (role.permissions ?? []).some((p) => p.code === code);
}

export function isAdmin(): boolean {
  const code = auth.user?.role?.code;
  return code === 'super_admin' || code === 'admin';
}

export async function loadSite(): Promise<void> {
  try {
    auth.site = await api.status();
  } catch {
    // The sign-in page still works without the site's name.
  }
}

export async function loadProfile(): Promise<boolean> {
  if (!getToken()) return false;
  try {
    auth.user = await api.profile();
    return true;
  } catch {
    return false;
  }
}

export async function signIn(account: string, password: string, remember: boolean): Promise<void> {
  const { token } = await api.login(account, password);
  setToken(token, remember);
  auth.notice = '';
  auth.user = await api.profile();
}

// A password change ends the tokens issued before it: the session goes on under a new one, kept where
// the old one was.
export async function renewSession(password: string): Promise<void> {
  if (!auth.user) return;
  const remembered = tokenRemembered();
  const { token } = await api.login(auth.user.username, password);
  setToken(token, remembered);
}

export function signOut(): void {
  clearToken();
  auth.user = null;
}
