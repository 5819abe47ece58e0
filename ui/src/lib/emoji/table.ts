// The picker's table, loaded on first use as a chunk of its own.
import type { EmojiCategory, EmojiEntry } from './types';

export interface EmojiTable {
  entries: EmojiEntry[];
  categories: EmojiCategory[];
}

let loading: Promise<EmojiTable> | null = null;

export function loadTable(): Promise<EmojiTable> {
  loading ??= import('$lib/generated/emoji-table').then(
    (m) => ({ entries: m.entries, categories: m.categories }),
    (err) => {
      loading = null; // a later opening tries again
      throw err;
    },
  );
  return loading;
}

export const RESULTS_MAX = 240;

// The query as searched: trimmed, lower case, without a leading and a trailing ":".
export function normaliseQuery(q: string): string {
  let s = q.trim().toLowerCase();
  if (s.startsWith(':')) s = s.slice(1);
  if (s.endsWith(':')) s = s.slice(0, -1);
  return s;
}

// Roots whose base matches by description or short name, in category order.
export function searchRoots(table: EmojiTable, query: string): number[][] {
  const q = normaliseQuery(query);
  const name = q.replace(/[ \t]/g, '_');
  const out: number[][] = [];
  for (const cat of table.categories) {
    for (const root of cat.roots) {
      const base = table.entries[root[0]];
      if (!base) continue;
      if (base[2].toLowerCase().includes(q) || base[1].includes(name)) {
        out.push(root);
        if (out.length >= RESULTS_MAX) return out;
      }
    }
  }
  return out;
}
