// The page's own update checks: one shortly after start, so the start itself isn't slowed by
// it, and then one every six hours for a window left open for days.

export const FIRST_CHECK_MS = 10_000;
export const CHECK_EVERY_MS = 21_600_000;

/** Runs `check` 10 s from now and every 6 hours; the returned function stops both timers. */
export function startAutoChecks(check: () => void): () => void {
  const first = setTimeout(check, FIRST_CHECK_MS);
  const every = setInterval(check, CHECK_EVERY_MS);
  return () => {
    clearTimeout(first);
    clearInterval(every);
  };
}
