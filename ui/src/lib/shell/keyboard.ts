// The window's keyboard shortcuts, as a pure table from a key press to an action.

export type ShortcutAction = 'search' | 'add' | 'settings' | 'previous' | 'next';

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey?: boolean;
}

/**
 * The action of a key press, or null. `blocked` is true while a sheet, dialog or the settings
 * screen is showing: then only the settings shortcut still works.
 */
export function shortcut(e: KeyPress, blocked: boolean): ShortcutAction | null {
  const mod = e.ctrlKey || e.metaKey;
  let action: ShortcutAction | null = null;
  if (mod && !e.altKey) {
    const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    if (k === 'k' || k === 'f') action = 'search';
    else if (k === 'n') action = 'add';
    else if (k === ',') action = 'settings';
    else if (k === '[') action = 'previous';
    else if (k === ']') action = 'next';
  } else if (e.altKey && !mod) {
    if (e.key === 'ArrowUp') action = 'previous';
    else if (e.key === 'ArrowDown') action = 'next';
  }
  if (blocked && action !== 'settings') return null;
  return action;
}

/**
 * The chat to open for previous/next in the display order: stops at the ends, and with no chat
 * open (or the open one not in the list) it is the first chat. Null when the list is empty.
 */
export function neighbour(order: string[], open: string | null, step: -1 | 1): string | null {
  if (order.length === 0) return null;
  const at = open === null ? -1 : order.indexOf(open);
  if (at < 0) return order[0];
  return order[Math.min(order.length - 1, Math.max(0, at + step))];
}
