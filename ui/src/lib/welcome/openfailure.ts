// What the start-up error screen shows when the active account's profile is there but didn't
// open: the core's reason (`open_error`) and what the person can do about it. Pure, so the
// rules can be checked without a page.

/** The answer of `open_error` when the profile didn't open. */
export interface OpenFailure {
  error: string;
  folder: string;
}

/** The answer as the screen takes it; anything without a reason is no failure. */
export function asOpenFailure(v: unknown): OpenFailure | null {
  if (!v || typeof v !== 'object') return null;
  const a = v as Record<string, unknown>;
  if (typeof a.error !== 'string' || a.error === '') return null;
  return { error: a.error, folder: typeof a.folder === 'string' ? a.folder : '' };
}

/** What to do, for the reasons a person can act on; the last line fits every other one. */
export function openFailureHint(error: string): string {
  if (error.includes("its key isn't available"))
    return "Corvane keeps this account's key in your keychain and couldn't get it. Unlock your keychain, or start Corvane in the session you used before, then try again.";
  if (error.includes("doesn't decrypt with this profile's key") || error.includes("isn't encrypted, though this profile has a key"))
    return "These files don't match the key your keychain holds for them. If you copied the folder or reset your keychain, put back the one that belongs with it, then try again.";
  if (error.includes('written by a newer Corvane')) return 'Update Corvane, then start it again.';
  return 'Fix what the message says, then try again. Keep a copy of the folder before you change anything in it.';
}
