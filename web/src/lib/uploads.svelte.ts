// The upload queue of the file browser: a few uploads at a time, each with its own progress, cancel
// and the server's reason when it is refused.
import { ApiError, uploadFile, type UploadHandle } from './api';

export type UploadState = 'waiting' | 'uploading' | 'done' | 'error' | 'cancelled';

export interface UploadItem {
  id: number;
  file: File;
  projectId: number;
  folder: string;
  state: UploadState;
  loaded: number;
  error: string;
}

const PARALLEL = 2;
let nextId = 1;
const handles = new Map<number, UploadHandle>();

export const queue = $state<{ items: UploadItem[] }>({ items: [] });
let onSettled: () => void = () => {};

export function whenUploaded(fn: () => void): void {
  onSettled = fn;
}

export function enqueue(projectId: number, entries: { file: File; folder: string }[]): void {
  for (const e of entries) {
    queue.items.push({ id: nextId++, file: e.file, projectId, folder: e.folder, state: 'waiting', loaded: 0, error: '' });
  }
  pump();
}

function pump(): void {
  const running = queue.items.filter((i) => i.state === 'uploading').length;
  const waiting = queue.items.filter((i) => i.state === 'waiting');
  for (const item of waiting.slice(0, Math.max(0, PARALLEL - running))) start(item);
  if (running === 0 && waiting.length === 0) onSettled();
}

function find(id: number): UploadItem | undefined {
  return queue.items.find((i) => i.id === id);
}

function start(item: UploadItem): void {
  item.state = 'uploading';
  const id = item.id;
  const handle = uploadFile(item.projectId, item.folder, item.file, (loaded) => {
    const it = find(id);
    if (it) it.loaded = loaded;
  });
  handles.set(id, handle);
  handle.promise.then(
    () => {
      const it = find(id);
      if (it) {
        it.state = 'done';
        it.loaded = it.file.size;
      }
    },
    (err: ApiError) => {
      const it = find(id);
      if (it && it.state !== 'cancelled') {
        it.state = 'error';
        it.error = err.message;
      }
    },
  ).finally(() => {
    handles.delete(id);
    pump();
  });
}

export function cancel(id: number): void {
  const item = find(id);
  if (!item || (item.state !== 'waiting' && item.state !== 'uploading')) return;
  item.state = 'cancelled';
  handles.get(id)?.abort();
}

export function cancelAll(): void {
  for (const item of queue.items) cancel(item.id);
}

export function clearFinished(): void {
  queue.items = queue.items.filter((i) => i.state === 'waiting' || i.state === 'uploading');
}

export function totals(): { loaded: number; total: number; active: boolean } {
  let loaded = 0;
  let total = 0;
  let active = false;
  for (const i of queue.items) {
    if (i.state === 'cancelled' || i.state === 'error') continue;
    loaded += i.state === 'done' ? i.file.size : i.loaded;
    total += i.file.size;
    if (i.state === 'waiting' || i.state === 'uploading') active = true;
  }
  return { loaded, total, active };
}

/** Collects the files of a drop, walking dropped folders so their relative paths are kept. */
export async function filesFromDrop(dt: DataTransfer, folder: string): Promise<{ file: File; folder: string }[]> {
  const entries: FileSystemEntry[] = [];
  for (const item of Array.from(dt.items ?? [])) {
    if (item.kind !== 'file') continue;
    const entry = item.webkitGetAsEntry?.();
    if (entry) entries.push(entry);
  }
  if (entries.length === 0) return Array.from(dt.files).map((file) => ({ file, folder }));
  const out: { file: File; folder: string }[] = [];
  const walk = async (entry: FileSystemEntry, dir: string): Promise<void> => {
    if (entry.isFile) {
      const file = await new Promise<File>((res, rej) => (entry as FileSystemFileEntry).file(res, rej));
      out.push({ file, folder: dir });
    } else if (entry.isDirectory) {
      const reader = (entry as FileSystemDirectoryEntry).createReader();
      const sub = dir ? `${dir}/${entry.name}` : entry.name;
      for (;;) {
        const batch = await new Promise<FileSystemEntry[]>((res, rej) => reader.readEntries(res, rej));
        if (batch.length === 0) break;
        for (const child of batch) await walk(child, sub);
      }
    }
  };
  for (const entry of entries) await walk(entry, folder);
  return out;
}
