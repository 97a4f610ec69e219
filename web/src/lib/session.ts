// Where the bearer token lives: sessionStorage by default, localStorage when the user asked to stay
// signed in. It never goes into a URL.
const KEY = 'corvessa.token';

export function getToken(): string | null {
  return sessionStorage.getItem(KEY) ?? localStorage.getItem(KEY);
}

export function setToken(token: string, remember: boolean): void {
  clearToken();
  (remember ? localStorage : sessionStorage).setItem(KEY, token);
}

// Whether the token is kept beyond this tab ("remember me").
export function tokenRemembered(): boolean {
  return localStorage.getItem(KEY) !== null;
}

export function clearToken(): void {
  sessionStorage.removeItem(KEY);
  localStorage.removeItem(KEY);
}
