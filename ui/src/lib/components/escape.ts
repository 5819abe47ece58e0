// Escape closes what floats over the page (the menus, the emoji picker) the same way everywhere:
// a plain Escape that nothing nearer has taken closes what is open, and goes no further, so one
// press never closes two things at once.

/** Escape without Ctrl, Meta or Alt, not yet taken by a handler nearer the focus. */
export function plainEscape(e: KeyboardEvent): boolean {
  return e.key === 'Escape' && !e.defaultPrevented && !e.ctrlKey && !e.metaKey && !e.altKey;
}

/**
 * Lets a plain Escape close something: `close` closes what is open and answers whether anything
 * was. When it was, the key is taken (later handlers see it as handled) and the answer is true.
 */
export function escapeCloses(e: KeyboardEvent, close: () => boolean): boolean {
  if (!plainEscape(e) || !close()) return false;
  e.preventDefault();
  e.stopPropagation();
  return true;
}
