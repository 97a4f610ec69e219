// The one door to the server: every call of the console goes through request() so that the envelope,
// the bearer token and the session's end are handled in one place.
import { t } from './i18n.svelte';
import { clearToken, getToken } from './session';
import type {
  ApiKey, Backup, CleanupResult, CreatedLink, Envelope, FileRecord, NewApiKey, OperationLog, Page,
  PermissionGroup, Project, Role, Setting, ShareLink, SiteStatus, SystemLog, TrafficStats, User,
  UserStats, Webhook,
} from './types';

const BASE = '/api/v1';

export class ApiError extends Error {
  constructor(message: string, readonly status: number, readonly code: number) {
    super(message);
    this.name = 'ApiError';
  }
}

type Query = Record<string, string | number | boolean | undefined | null>;

// Called when a signed-in request is refused with 401: the app sends the user to the sign-in page.
let onUnauthorized: (message: string) => void = () => {};
export function setUnauthorizedHandler(fn: (message: string) => void): void {
  onUnauthorized = fn;
}

export function buildQuery(query?: Query): string {
  if (!query) return '';
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v === undefined || v === null || v === '') continue;
    params.set(k, String(v));
  }
  const s = params.toString();
  return s ? `?${s}` : '';
}

function authHeaders(extra?: Record<string, string>): Record<string, string> {
  const headers: Record<string, string> = { ...extra };
  const token = getToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  return headers;
}

// Used only when an answer carries no message of the server's own.
function fallbackMessage(status: number): string {
  if (status === 429) return t('error.rateLimited');
  if (status === 503) return t('error.maintenance');
  return t('error.unexpected', { status });
}

async function readEnvelope<T>(res: Response): Promise<Envelope<T>> {
  const type = res.headers.get('content-type') ?? '';
  if (!type.includes('application/json')) {
    throw new ApiError(fallbackMessage(res.status), res.status, res.status);
  }
  try {
    return (await res.json()) as Envelope<T>;
  } catch {
    throw new ApiError(fallbackMessage(res.status), res.status, res.status);
  }
}

function fail(res: Response, env: { code?: number; message?: string }, hadToken: boolean): never {
  const err = new ApiError(env.message || fallbackMessage(res.status), res.status, env.code ?? res.status);
  if (res.status === 401 && hadToken) {
    clearToken();
    onUnauthorized(err.message);
  }
  throw err;
}

export async function request<T>(method: string, path: string, opts: { query?: Query; body?: unknown } = {}): Promise<T> {
  const hadToken = getToken() !== null;
  const init: RequestInit = { method, headers: authHeaders() };
  if (opts.body !== undefined) {
    init.headers = authHeaders({ 'Content-Type': 'application/json' });
    init.body = JSON.stringify(opts.body);
  }
  let res: Response;
  try {
    res = await fetch(BASE + path + buildQuery(opts.query), init);
  } catch {
    throw new ApiError(t('error.network'), 0, 0);
  }
  const env = await readEnvelope<T>(res);
  if (!res.ok || env.code !== 0) fail(res, env, hadToken);
  return env.data as T;
}

/** A success that carries only a message (OKMsg). */
export async function requestMsg(method: string, path: string, opts: { query?: Query; body?: unknown } = {}): Promise<string> {
  const hadToken = getToken() !== null;
  const init: RequestInit = { method, headers: authHeaders(opts.body !== undefined ? { 'Content-Type': 'application/json' } : {}) };
  if (opts.body !== undefined) init.body = JSON.stringify(opts.body);
  let res: Response;
  try {
    res = await fetch(BASE + path + buildQuery(opts.query), init);
  } catch {
    throw new ApiError(t('error.network'), 0, 0);
  }
  const env = await readEnvelope<unknown>(res);
  if (!res.ok || env.code !== 0) fail(res, env, hadToken);
  return env.message;
}

/** Name of the file from a Content-Disposition header (RFC 5987 form first). */
export function dispositionName(header: string | null): string | null {
  if (!header) return null;
  const star = /filename\*=UTF-8''([^;]+)/i.exec(header);
  if (star) {
    try {
      return decodeURIComponent(star[1]);
    } catch {
      return star[1];
    }
  }
  const plain = /filename="?([^";]+)"?/i.exec(header);
  return plain ? plain[1] : null;
}

/** Fetches content as a Blob; JSON error envelopes become ApiErrors. */
export async function fetchBlob(path: string, headers: Record<string, string> = {}, withAuth = true): Promise<{ blob: Blob; name: string | null; type: string }> {
  const hadToken = withAuth && getToken() !== null;
  let res: Response;
  try {
    res = await fetch(BASE + path, { headers: withAuth ? authHeaders(headers) : headers });
  } catch {
    throw new ApiError(t('error.network'), 0, 0);
  }
  const type = res.headers.get('content-type') ?? '';
  if (!res.ok) {
    const env = await readEnvelope<unknown>(res);
    fail(res, env, hadToken);
  }
  return { blob: await res.blob(), name: dispositionName(res.headers.get('content-disposition')), type };
}

export interface UploadHandle {
  promise: Promise<FileRecord>;
  abort(): void;
}

/** Uploads one file with progress; XMLHttpRequest because fetch reports no upload progress. */
export function uploadFile(projectId: number, folder: string, file: File, onProgress: (loaded: number, total: number) => void): UploadHandle {
  const xhr = new XMLHttpRequest();
  const hadToken = getToken() !== null;
  const promise = new Promise<FileRecord>((resolve, reject) => {
    const form = new FormData();
    form.append('project_id', String(projectId));
    if (folder) form.append('path', folder);
    form.append('file', file, file.name);
    xhr.open('POST', `${BASE}/files/upload`);
    const token = getToken();
    if (token) xhr.setRequestHeader('Authorization', `Bearer ${token}`);
    xhr.upload.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onerror = () => reject(new ApiError(t('error.network'), 0, 0));
    xhr.onabort = () => reject(new ApiError('aborted', -1, -1));
    xhr.onload = () => {
      let env: Envelope<FileRecord> | null = null;
      try {
        env = JSON.parse(xhr.responseText) as Envelope<FileRecord>;
      } catch {
        env = null;
      }
      if (xhr.status >= 200 && xhr.status < 300 && env && env.code === 0 && env.data) {
        resolve(env.data);
        return;
      }
      const err = new ApiError(env?.message || fallbackMessage(xhr.status), xhr.status, env?.code ?? xhr.status);
      if (xhr.status === 401 && hadToken) {
        clearToken();
        onUnauthorized(err.message);
      }
      reject(err);
    };
    xhr.send(form);
  });
  return { promise, abort: () => xhr.abort() };
}

const id = (n: number) => encodeURIComponent(String(n));

export const api = {
  status: () => request<SiteStatus>('GET', '/status'),
  login: (account: string, password: string) =>
    request<{ token: string; user: User }>('POST', '/auth/login', { body: { account, password } }),
  register: (username: string, email: string, password: string) =>
    request<{ id: number; username: string; email: string }>('POST', '/auth/register', { body: { username, email, password } }),

  profile: () => request<User>('GET', '/user/profile'),
  updateProfile: (email: string) => requestMsg('PUT', '/user/profile', { body: { email } }),
  changePassword: (old_password: string, new_password: string) =>
    requestMsg('PUT', '/user/password', { body: { old_password, new_password } }),

  apiKeys: () => request<ApiKey[]>('GET', '/auth/apikeys'),
  createApiKey: (name: string) => request<NewApiKey>('POST', '/auth/apikeys', { body: { name } }),
  deleteApiKey: (keyId: number) => requestMsg('DELETE', `/auth/apikeys/${id(keyId)}`),

  projects: (q: { page?: number; page_size?: number; keyword?: string; all?: boolean } = {}) =>
    request<Page<Project>>('GET', '/projects', { query: { ...q, all: q.all ? 'true' : undefined } }),
  project: (pid: number) => request<Project>('GET', `/projects/${id(pid)}`),
  createProject: (body: { name: string; description: string; storage_limit: number }) =>
    request<Project>('POST', '/projects', { body }),
  updateProject: (pid: number, body: { name?: string; description?: string; storage_limit?: number }) =>
    request<Project>('PUT', `/projects/${id(pid)}`, { body }),
  deleteProject: (pid: number) => requestMsg('DELETE', `/projects/${id(pid)}`),

  files: (q: { page?: number; page_size?: number; project_id?: number; filename?: string; prefix?: string; trash?: boolean }) =>
    request<Page<FileRecord>>('GET', '/files', { query: { ...q, trash: q.trash ? 'true' : undefined } }),
  file: (fid: number) => request<FileRecord>('GET', `/files/${id(fid)}`),
  deleteFile: (fid: number, permanent = false) =>
    requestMsg('DELETE', `/files/${id(fid)}`, { query: { permanent: permanent ? 'true' : undefined } }),
  restoreFile: (fid: number) => requestMsg('POST', `/files/${id(fid)}/restore`),
  download: (fid: number) => fetchBlob(`/files/${id(fid)}/download`),
  createLink: (fid: number, body: { password?: string; max_count?: number; expires_in?: number }) =>
    request<CreatedLink>('POST', `/files/${id(fid)}/temp-link`, { body }),
  openLink: (token: string, password: string) =>
    fetchBlob(`/files/temp/${encodeURIComponent(token)}`, password ? { 'X-Link-Password': password } : {}, false),

  links: (q: { page?: number; page_size?: number; all?: boolean }) =>
    request<Page<ShareLink>>('GET', '/links', { query: { ...q, all: q.all ? 'true' : undefined } }),
  revokeLink: (lid: number) => requestMsg('DELETE', `/links/${id(lid)}`),

  webhooks: () => request<Webhook[]>('GET', '/webhooks'),
  createWebhook: (body: { url: string; events: string; secret?: string; project_id?: number | null; status?: number }) =>
    request<Webhook>('POST', '/webhooks', { body }),
  updateWebhook: (wid: number, body: { url?: string; events?: string; status: number }) =>
    request<Webhook>('PUT', `/webhooks/${id(wid)}`, { body }),
  deleteWebhook: (wid: number) => requestMsg('DELETE', `/webhooks/${id(wid)}`),

  userStats: () => request<UserStats>('GET', '/stats/user'),
  trafficStats: (days: number) => request<TrafficStats>('GET', '/stats/traffic', { query: { days } }),

  admin: {
    users: (q: { page?: number; page_size?: number; keyword?: string; role_id?: string; status?: string }) =>
      request<Page<User>>('GET', '/admin/users', { query: q }),
    createUser: (body: { username: string; email: string; password: string; role_id: number; storage_limit: number }) =>
      request<User>('POST', '/admin/users', { body }),
    updateUser: (uid: number, body: { email?: string; role_id?: number; storage_limit?: number }) =>
      request<User>('PUT', `/admin/users/${id(uid)}`, { body }),
    setStatus: (uid: number, status: number) => requestMsg('PUT', `/admin/users/${id(uid)}/status`, { body: { status } }),
    assignRole: (uid: number, role_id: number) => requestMsg('PUT', `/admin/users/${id(uid)}/role`, { body: { role_id } }),
    resetPassword: (uid: number, password: string) =>
      requestMsg('POST', `/admin/users/${id(uid)}/reset-password`, { body: { password } }),
    deleteUser: (uid: number) => requestMsg('DELETE', `/admin/users/${id(uid)}`),

    roles: () => request<Role[]>('GET', '/admin/roles'),
    createRole: (body: { name: string; code: string; description: string; permissions: number[] }) =>
      request<Role>('POST', '/admin/roles', { body }),
    deleteRole: (rid: number) => requestMsg('DELETE', `/admin/roles/${id(rid)}`),
    setRolePermissions: (rid: number, permissions: number[]) =>
      requestMsg('PUT', `/admin/roles/${id(rid)}/permissions`, { body: { permissions } }),
    permissions: () => request<PermissionGroup[]>('GET', '/admin/permissions'),

    settings: () => request<Record<string, Setting[]>>('GET', '/admin/settings'),
    updateSettings: (values: Record<string, string>) => requestMsg('PUT', '/admin/settings', { body: values }),

    operationLogs: (q: { page?: number; page_size?: number; username?: string; action?: string; status?: string; days?: number }) =>
      request<Page<OperationLog>>('GET', '/admin/logs/operation', { query: q }),
    systemLogs: (q: { page?: number; page_size?: number; level?: string; module?: string; days?: number }) =>
      request<Page<SystemLog>>('GET', '/admin/logs/system', { query: q }),
    cleanupLogs: (days: number) => request<CleanupResult>('DELETE', '/admin/logs/cleanup', { query: { days } }),

    backup: () => request<{ name: string }>('POST', '/admin/backup'),
    backups: () => request<Backup[]>('GET', '/admin/backups'),
  },
};
