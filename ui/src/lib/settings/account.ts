// The account sections' pure parts: the backup line, the passphrase strength, the recovery-words
// check and the move confirmation (the identity chain's are in chain.ts).
import { clock, dayLabel } from '$lib/chat/time';

export const STRENGTH_NAMES = ['Very weak', 'Weak', 'Fair', 'Good', 'Strong'] as const;

/** A `passphrase_strength` answer as a score from 0 to 4. */
export function strengthScore(v: unknown): number {
  return typeof v === 'number' && Number.isInteger(v) ? Math.min(4, Math.max(0, v)) : 0;
}

/** The advice under a non-empty passphrase field. */
export function strengthAdvice(score: number): string {
  const name = STRENGTH_NAMES[strengthScore(score)];
  return score >= 4
    ? `${name}. Write it down: you need it to restore, unless you use your recovery code.`
    : `${name}. Your server could try guesses offline, so it has to be strong. The suggested six words are.`;
}

export interface BackupState {
  on: boolean;
  elsewhere: boolean;
  last: number | null;
}

/** The `backup` member of the account record. */
export function backupState(account: unknown): BackupState {
  const b = account && typeof account === 'object' ? (account as { backup?: unknown }).backup : null;
  const o = b && typeof b === 'object' ? (b as Record<string, unknown>) : {};
  const last = typeof o.last === 'number' && Number.isFinite(o.last) ? o.last : null;
  return { on: o.on === true, elsewhere: o.elsewhere === true, last };
}

/** The line under "On" while this device uploads. */
export function uploadsLine(last: number | null, nowMs: number = Date.now()): string {
  if (last === null) return 'This device uploads your history.';
  return `This device uploads your history; last backed up ${dayLabel(last, nowMs).toLowerCase()} at ${clock(last)}.`;
}

/** Exactly 12 words once the field is trimmed. */
export function twelveWords(field: string): boolean {
  const t = field.trim();
  return t !== '' && t.split(/\s+/).length === 12;
}

export function restoredText(n: unknown): string {
  return typeof n === 'number' && n > 0 ? `Restored ${n} messages.` : 'Restored.';
}
