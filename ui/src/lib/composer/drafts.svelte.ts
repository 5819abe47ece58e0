// Unsent text per chat, for the page's whole life. The native side keeps a copy so a draft
// survives a restart; it is written 600 ms after the last change, and at once when the text is
// cleared. What the page changed wins over what the native side had, so a draft loaded late
// never overwrites newer typing (or brings back a draft the user just cleared).
import { api } from '$lib/native';

export const DRAFT_SAVE_MS = 600;

const table = new Map<string, string>();
const touched = new Set<string>();
const timers = new Map<string, ReturnType<typeof setTimeout>>();
let loading: Promise<void> | null = null;
let loaded = false;

function save(chat: string, text: string): void {
  try {
    Promise.resolve(api.setDraft({ chat, text })).catch(() => {});
  } catch {
    // A draft that couldn't be written is still in the page.
  }
}

/** Fills the table from `drafts` once; a failed read may be tried again later. */
export function loadDrafts(): Promise<void> {
  if (loaded) return Promise.resolve();
  if (loading) return loading;
  loading = (async () => {
    try {
      const stored: unknown = await api.drafts();
      if (stored && typeof stored === 'object' && !Array.isArray(stored)) {
        for (const [chat, text] of Object.entries(stored as Record<string, unknown>)) {
          if (typeof text !== 'string' || text === '' || touched.has(chat)) continue;
          table.set(chat, text);
        }
      }
      loaded = true;
    } catch {
      // Drafts from an earlier run are a convenience; the composer works without them.
    } finally {
      loading = null;
    }
  })();
  return loading;
}

export function draftFor(chat: string): string {
  return table.get(chat) ?? '';
}

/** The composer's text changed while no edit is in progress. */
export function changeDraft(chat: string, text: string): void {
  if ((table.get(chat) ?? '') === text) return;
  touched.add(chat);
  const timer = timers.get(chat);
  if (timer !== undefined) clearTimeout(timer);
  timers.delete(chat);
  if (text === '') {
    table.delete(chat);
    save(chat, '');
    return;
  }
  table.set(chat, text);
  timers.set(chat, setTimeout(() => {
    timers.delete(chat);
    save(chat, table.get(chat) ?? '');
  }, DRAFT_SAVE_MS));
}

/** Forgets everything; for tests. */
export function resetDrafts(): void {
  for (const timer of timers.values()) clearTimeout(timer);
  timers.clear();
  table.clear();
  touched.clear();
  loading = null;
  loaded = false;
}
