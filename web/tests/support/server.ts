// Starts the real server binary in a throw-away folder, with the built console beside it as
// ../backend/dist, the way an installation lays it out.
import { spawn, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const distDir = join(repoRoot, 'backend', 'dist');
export const ADMIN_PASSWORD = 'Adm1nSecret99';

export interface RunningServer {
  url: string;
  dir: string;
  stop(): Promise<void>;
}

function freePort(): Promise<number> {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const addr = srv.address();
      const port = typeof addr === 'object' && addr ? addr.port : 0;
      srv.close(() => res(port));
    });
  });
}

async function waitHealthy(url: string, child: ChildProcess, log: () => string): Promise<void> {
  const deadline = Date.now() + 20_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}:\n${log()}`);
    try {
      const res = await fetch(`${url}/health`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`server did not become healthy:\n${log()}`);
}

export async function startServer(): Promise<RunningServer> {
  const bin = process.env.CORVESSA_BIN || join(repoRoot, 'build', 'corvessa');
  if (!existsSync(bin)) throw new Error(`server binary not found at ${bin} (set CORVESSA_BIN)`);
  if (!existsSync(join(distDir, 'index.html'))) throw new Error(`console not built: ${distDir} (run make build)`);

  const dir = mkdtempSync(join(tmpdir(), 'corvessa-web-'));
  const work = join(dir, 'run');
  mkdirSync(work);
  mkdirSync(join(dir, 'backend'));
  symlinkSync(distDir, join(dir, 'backend', 'dist'));
  const port = await freePort();
  writeFileSync(
    join(work, 'config.yaml'),
    [
      `server: { port: ${port}, mode: release }`,
      's3: { port: 0 }',
      'database: { driver: sqlite, source: ./storage/data.db }',
      'storage: { root: ./storage/files, backups: ./storage/backups }',
      `admin: { username: admin, password: "${ADMIN_PASSWORD}", email: admin@localhost, role: super_admin }`,
      `jwt: { secret: "${randomBytes(32).toString('hex')}", expire: 24h }`,
      'log: { level: warn, dir: ./storage/logs, max_days: 7 }',
      '',
    ].join('\n'),
  );

  let output = '';
  const child = spawn(bin, [], { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout?.on('data', (d) => (output = (output + d).slice(-4000)));
  child.stderr?.on('data', (d) => (output = (output + d).slice(-4000)));
  const url = `http://127.0.0.1:${port}`;
  try {
    await waitHealthy(url, child, () => output);
  } catch (err) {
    child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
    throw err;
  }

  return {
    url,
    dir,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
