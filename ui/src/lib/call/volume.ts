// Per-person call volumes: the gains kept in the preferences (handle → 0 to 2, nobody listed
// plays at 1) and where the volume popover opens.

export const MAX_GAIN = 2;

/** The popover's size and the least room it keeps to the window's edges, in px. */
export const POPOVER_WIDTH = 260;
export const POPOVER_HEIGHT = 132;
export const POPOVER_MARGIN = 8;

/** A gain as it is kept: within 0..2, in hundredths; anything that isn't a number plays at 1. */
export function settleGain(gain: number): number {
  if (!Number.isFinite(gain)) return 1;
  return Math.round(Math.min(MAX_GAIN, Math.max(0, gain)) * 100) / 100;
}

/** Gains this close to 1 play at 1, so the person needs no entry. */
const UNITY = 0.005;

/**
 * The volumes with one person's gain set, and the gain to tell the native side. A gain at 1
 * removes the entry, so the stored record lists only people who sound different.
 */
export function withGain(
  volumes: Record<string, number>,
  handle: string,
  gain: number,
): { volumes: Record<string, number>; gain: number } {
  const g = settleGain(gain);
  const next = { ...volumes };
  if (Math.abs(g - 1) < UNITY) delete next[handle];
  else next[handle] = g;
  return { volumes: next, gain: g };
}

export function gainOf(volumes: Record<string, number>, handle: string): number {
  const g = Object.hasOwn(volumes, handle) ? volumes[handle] : undefined;
  return typeof g === 'number' && Number.isFinite(g) ? g : 1;
}

/** Where the popover goes for a right-click at (x, y): there, moved so it stays inside the window. */
export function placePopover(x: number, y: number, windowWidth: number, windowHeight: number): { left: number; top: number } {
  const fit = (at: number, size: number, room: number) =>
    Math.max(POPOVER_MARGIN, Math.min(at, room - size - POPOVER_MARGIN));
  return { left: fit(x, POPOVER_WIDTH, windowWidth), top: fit(y, POPOVER_HEIGHT, windowHeight) };
}
