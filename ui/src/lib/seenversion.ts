// The application version last started in this window, kept under "corvane.seen-version", so a
// start on a new version can be told from an ordinary one and what changed shown once.
import { releaseNotes } from './selfupdate/notes';

export const SEEN_VERSION_KEY = 'corvane.seen-version';

type Store = Pick<Storage, 'getItem' | 'setItem'>;

function storage(): Store | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/**
 * Reads the stored version and overwrites it with the running one; the answer is the version
 * stored before (null on a first start or when the storage can't be read).
 */
export function takeSeenVersion(version: string, store: Store | null = storage()): string | null {
  if (!store) return null;
  let before: string | null = null;
  try {
    before = store.getItem(SEEN_VERSION_KEY);
  } catch {
    before = null;
  }
  try {
    store.setItem(SEEN_VERSION_KEY, version);
  } catch (e) {
    console.error("corvane: couldn't keep the version:", e);
  }
  return before;
}

/**
 * Keeps the running version and answers the release notes to show for it: none on a first
 * start, on a start of the same version again, or for a version the notes have nothing for.
 */
export function notesToShow(
  version: string,
  store: Store | null = storage(),
  notes: (version: string) => readonly string[] = releaseNotes,
): readonly string[] {
  const before = takeSeenVersion(version, store);
  if (before === null || before === version) return [];
  return notes(version);
}
