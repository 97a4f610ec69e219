// Projects store files flat, each under a virtual folder path in its name ("docs/2024/a.pdf").
// The browser builds the folder level it shows from the files below that folder.
import type { FileRecord } from './types';

export interface FolderEntry {
  kind: 'folder';
  name: string;
  path: string;
  count: number;
  size: number;
  updated: string;
}

export interface FileEntry {
  kind: 'file';
  name: string;
  file: FileRecord;
}

export type Entry = FolderEntry | FileEntry;
export type SortKey = 'name' | 'size' | 'date';

export function joinPath(...parts: string[]): string {
  return parts
    .flatMap((p) => p.split('/'))
    .map((p) => p.trim())
    .filter((p) => p && p !== '.' && p !== '..')
    .join('/');
}

export function baseName(filename: string): string {
  const i = filename.lastIndexOf('/');
  return i < 0 ? filename : filename.slice(i + 1);
}

export function dirName(filename: string): string {
  const i = filename.lastIndexOf('/');
  return i < 0 ? '' : filename.slice(0, i);
}

/** The direct children of `folder`: one entry per sub-folder and one per file directly inside. */
export function childrenOf(files: FileRecord[], folder: string): Entry[] {
  const prefix = folder ? folder + '/' : '';
  const folders = new Map<string, FolderEntry>();
  const out: Entry[] = [];
  for (const f of files) {
    if (prefix && !f.filename.startsWith(prefix)) continue;
    const rest = f.filename.slice(prefix.length);
    const slash = rest.indexOf('/');
    if (slash < 0) {
      out.push({ kind: 'file', name: rest, file: f });
      continue;
    }
    const name = rest.slice(0, slash);
    let entry = folders.get(name);
    if (!entry) {
      entry = { kind: 'folder', name, path: prefix + name, count: 0, size: 0, updated: f.updated_at };
      folders.set(name, entry);
    }
    entry.count++;
    entry.size += f.size;
    if (f.updated_at > entry.updated) entry.updated = f.updated_at;
  }
  return [...folders.values(), ...out];
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

/** Folders always come first; within each kind the chosen column orders the entries. */
export function sortEntries(entries: Entry[], key: SortKey, desc: boolean): Entry[] {
  const value = (e: Entry): number | string => {
    if (key === 'size') return e.kind === 'folder' ? e.size : e.file.size;
    if (key === 'date') return Date.parse(e.kind === 'folder' ? e.updated : e.file.updated_at) || 0;
    return e.name;
  };
  const sign = desc ? -1 : 1;
  return [...entries].sort((a, b) => {
    if (a.kind !== b.kind) return a.kind === 'folder' ? -1 : 1;
    const va = value(a);
    const vb = value(b);
    const c = typeof va === 'string' ? collator.compare(va, vb as string) : (va as number) - (vb as number);
    return c !== 0 ? c * sign : collator.compare(a.name, b.name);
  });
}

/** What the preview can show in the page, judged by the stored type and the extension. */
export function previewKind(file: FileRecord): 'image' | 'pdf' | 'text' | null {
  const type = (file.mime_type || '').toLowerCase();
  const ext = baseName(file.filename).split('.').pop()?.toLowerCase() ?? '';
  if (type.startsWith('image/') && type !== 'image/svg+xml') return 'image';
  if (['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'avif'].includes(ext)) return 'image';
  if (type === 'application/pdf' || ext === 'pdf') return 'pdf';
  if (type.startsWith('text/') || /json|xml|yaml|javascript/.test(type)) return 'text';
  if (['txt', 'md', 'csv', 'log', 'json', 'yaml', 'yml', 'xml', 'ini', 'conf', 'ts', 'js', 'c', 'cpp', 'h', 'py', 'sh', 'go', 'rs', 'svg'].includes(ext)) return 'text';
  return null;
}
