// Which sound a change of the call view calls for. The sounds themselves are in sounds.ts;
// these decisions are kept apart so they can be checked without a sound device.
import type { Call } from './view';

export type Chime = { kind: 'mute' | 'unmute'; peak: number };

/** Louder for the user's own mute than for someone else's. */
export const OWN_CHIME_PEAK = 0.09;
export const OTHER_CHIME_PEAK = 0.05;

/**
 * The chime between two views of the call, or null. Only changes within one call count: a new
 * call, or the end of one, is not a mute. The user's own change wins; among the people in both
 * views, someone muting wins over someone unmuting.
 */
export function chimeFor(before: Call | null, now: Call | null): Chime | null {
  if (!before || !now || before.id !== now.id) return null;
  if (before.muted !== now.muted) return { kind: now.muted ? 'mute' : 'unmute', peak: OWN_CHIME_PEAK };
  const both = now.people.filter((h) => before.people.includes(h));
  const was = (h: string) => before.mutedPeople.includes(h);
  const is = (h: string) => now.mutedPeople.includes(h);
  if (both.some((h) => !was(h) && is(h))) return { kind: 'mute', peak: OTHER_CHIME_PEAK };
  if (both.some((h) => was(h) && !is(h))) return { kind: 'unmute', peak: OTHER_CHIME_PEAK };
  return null;
}

/**
 * The ringtone while rings wait: the full motif, or, when a call was already going as the
 * ringing began, the soft call-waiting tone, kept until the ringing ends even if that call
 * ends first. Null while nothing rings.
 */
export type RingTone = 'motif' | 'waiting';

export function nextRingTone(before: RingTone | null, ringing: boolean, callCurrent: boolean): RingTone | null {
  if (!ringing) return null;
  return before ?? (callCurrent ? 'waiting' : 'motif');
}
