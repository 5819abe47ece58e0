// This window's own settings, kept in local storage under "corvane.prefs". Nothing here goes to a
// server. The record is read once when the page loads and repaired on the way in, so every
// screen can read its members without checking them again.

export const TEXT_FONTS = ['Host Grotesk', 'Schibsted Grotesk', 'Inter', 'IBM Plex Sans', 'Atkinson Hyperlegible Next', 'System'] as const;
export const MONO_FONTS = ['Commit Mono', 'IBM Plex Mono', 'JetBrains Mono', 'System'] as const;

export const PREFS_KEY = 'corvane.prefs';

export interface Prefs {
  nerds: boolean;
  font: string;
  mono: string;
  previews: boolean;
  notify: boolean;
  notifyText: boolean;
  muted: string[];
  mutedUntil: Record<string, number>;
  notifySound: boolean;
  autoUpdate: boolean;
  mic: string;
  speaker: string;
  volumes: Record<string, number>;
  [other: string]: unknown;
}

export function defaultPrefs(): Prefs {
  return {
    nerds: false,
    font: 'Host Grotesk',
    mono: 'Commit Mono',
    previews: true,
    notify: true,
    notifyText: true,
    muted: [],
    mutedUntil: {},
    notifySound: true,
    autoUpdate: true,
    mic: '',
    speaker: '',
    volumes: {},
  };
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// Keeps the entries a test accepts; Object.fromEntries defines own members, so a stored
// "__proto__" key stays a plain key and never reaches the prototype.
function keep<T>(o: Record<string, unknown>, ok: (v: unknown) => v is T): Record<string, T> {
  return Object.fromEntries(Object.entries(o).filter(([, v]) => ok(v))) as Record<string, T>;
}

/** The stored text as a repaired record; text that isn't a JSON object gives the defaults. */
export function readPrefs(text: string | null, now: number): Prefs {
  const defaults = defaultPrefs();
  if (text === null) return defaults;
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return defaults;
  }
  if (!isPlainObject(stored)) return defaults;
  const p = { ...defaults, ...stored } as Prefs;

  if (!(TEXT_FONTS as readonly unknown[]).includes(p.font)) p.font = defaults.font;
  if (!(MONO_FONTS as readonly unknown[]).includes(p.mono)) p.mono = defaults.mono;
  // Chat keys name chats: only texts are kept.
  p.muted = Array.isArray(p.muted) ? p.muted.filter((c): c is string => typeof c === 'string') : [];
  p.mutedUntil = isPlainObject(p.mutedUntil)
    ? keep(p.mutedUntil, (v): v is number => isNumber(v) && v > now)
    : {};
  if (typeof p.notifySound !== 'boolean') p.notifySound = true;
  if (typeof p.mic !== 'string') p.mic = '';
  if (typeof p.speaker !== 'string') p.speaker = '';
  p.volumes = isPlainObject(p.volumes)
    ? keep(p.volumes, (v): v is number => isNumber(v) && v >= 0 && v <= 2)
    : {};
  return p;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function load(): string | null {
  try {
    return storage()?.getItem(PREFS_KEY) ?? null;
  } catch {
    return null;
  }
}

/** The one shared record; screens read and set its members directly. */
export const prefs: Prefs = $state(readPrefs(load(), Date.now()));

/** Writes the whole record; a full or missing storage loses the change but nothing else. */
export function savePrefs(): void {
  try {
    storage()?.setItem(PREFS_KEY, JSON.stringify($state.snapshot(prefs)));
  } catch (e) {
    console.error('corvane: couldn\'t save the preferences:', e);
  }
}

function timedMute(chat: string): number | undefined {
  const until = prefs.mutedUntil;
  return Object.hasOwn(until, chat) && isNumber(until[chat]) ? until[chat] : undefined;
}

export function isMuted(chat: string, now: number = Date.now()): boolean {
  if (prefs.muted.includes(chat)) return true;
  const until = timedMute(chat);
  return until !== undefined && until > now;
}

/** The end of a timed mute still running, else null. */
export function mutedUntil(chat: string, now: number = Date.now()): number | null {
  const until = timedMute(chat);
  return until !== undefined && until > now ? until : null;
}

function drop(chat: string): void {
  prefs.muted = prefs.muted.filter((c) => c !== chat);
  if (Object.hasOwn(prefs.mutedUntil, chat)) {
    const rest = { ...prefs.mutedUntil };
    delete rest[chat];
    prefs.mutedUntil = rest;
  }
}

/** Mutes until turned back on, or for durationMs; a new mute replaces the old one. */
export function mute(chat: string, durationMs?: number | null): void {
  if (durationMs != null && !(isNumber(durationMs) && durationMs > 0)) return;
  drop(chat);
  if (durationMs == null) prefs.muted = [...prefs.muted, chat];
  else prefs.mutedUntil = { ...prefs.mutedUntil, [chat]: Date.now() + durationMs };
  savePrefs();
}

export function unmute(chat: string): void {
  drop(chat);
  savePrefs();
}

/** The text-font style variable for a font choice. */
export function textFontVar(font: string): string {
  if (font === 'System') return 'system-ui, sans-serif';
  const f = (TEXT_FONTS as readonly string[]).includes(font) ? font : TEXT_FONTS[0];
  return `'${f}', 'Helvetica Neue', Helvetica, Arial, sans-serif`;
}

/** The monospace style variable for a font choice. */
export function monoFontVar(mono: string): string {
  if (mono === 'System') return 'ui-monospace, \'SF Mono\', Menlo, monospace';
  const f = (MONO_FONTS as readonly string[]).includes(mono) ? mono : MONO_FONTS[0];
  return `'${f}', ui-monospace, 'SF Mono', Menlo, monospace`;
}

/** Sets the page's font variables from the record. */
export function applyFonts(root: HTMLElement = document.documentElement): void {
  root.style.setProperty('--font-text', textFontVar(prefs.font));
  root.style.setProperty('--font-mono', monoFontVar(prefs.mono));
}
