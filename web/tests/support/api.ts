// Direct calls to the server for preparing a test's world (accounts, settings, files) quickly.
export class Api {
  token = '';
  constructor(readonly base: string) {}

  async call<T = unknown>(method: string, path: string, body?: unknown): Promise<{ status: number; code: number; message: string; data: T }> {
    const headers: Record<string, string> = {};
    if (this.token) headers.Authorization = `Bearer ${this.token}`;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch(`${this.base}/api/v1${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const env = (await res.json()) as { code: number; message: string; data: T };
    return { status: res.status, ...env };
  }

  async ok<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
    const r = await this.call<T>(method, path, body);
    if (r.code !== 0) throw new Error(`${method} ${path}: ${r.status} ${r.message}`);
    return r.data;
  }

  async login(account: string, password: string): Promise<this> {
    const d = await this.ok<{ token: string }>('POST', '/auth/login', { account, password });
    this.token = d.token;
    return this;
  }

  async upload(projectId: number, name: string, content: string | Uint8Array<ArrayBuffer>, folder = ''): Promise<{ id: number }> {
    const form = new FormData();
    form.append('project_id', String(projectId));
    if (folder) form.append('path', folder);
    form.append('file', new Blob([content]), name);
    const res = await fetch(`${this.base}/api/v1/files/upload`, { method: 'POST', headers: { Authorization: `Bearer ${this.token}` }, body: form });
    const env = (await res.json()) as { code: number; message: string; data: { id: number } };
    if (env.code !== 0) throw new Error(`upload ${name}: ${env.message}`);
    return env.data;
  }

  settings(values: Record<string, string>): Promise<unknown> {
    return this.ok('PUT', '/admin/settings', values);
  }
}
