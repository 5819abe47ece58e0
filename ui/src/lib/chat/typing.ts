// Who is typing in the open chat. A "typing on" holds for 10 s unless renewed; "off" or a
// message from the same sender ends it at once.

export const TYPING_HOLD_MS = 10_000;

export class Typists {
  private timers = new Map<string, ReturnType<typeof setTimeout>>();
  constructor(private changed: (handles: string[]) => void) {}

  /** The handles typing now, in the order they started. */
  get list(): string[] {
    return [...this.timers.keys()];
  }

  typing(handle: string, on: boolean): void {
    if (!handle) return;
    const had = this.timers.get(handle);
    if (had !== undefined) clearTimeout(had);
    if (!on) {
      if (this.timers.delete(handle)) this.changed(this.list);
      return;
    }
    // A renewed "on" keeps its place in the line rather than moving to the end.
    this.timers.set(handle, setTimeout(() => {
      this.timers.delete(handle);
      this.changed(this.list);
    }, TYPING_HOLD_MS));
    if (had === undefined) this.changed(this.list);
  }

  /** A message from `handle` arrived: they have stopped typing. */
  message(handle: string): void {
    this.typing(handle, false);
  }

  clear(): void {
    for (const t of this.timers.values()) clearTimeout(t);
    const had = this.timers.size > 0;
    this.timers.clear();
    if (had) this.changed([]);
  }
}

/**
 * The status line's typing text, without its animated dots: the chat's name when the one
 * typist is in a direct chat, else the handles with "@"; then "is"/"are" and " typing".
 */
export function typingText(handles: string[], direct: boolean, displayName: string): string {
  if (handles.length === 0) return '';
  const who = handles.length === 1 && direct ? displayName : handles.map((h) => `@${h}`).join(', ');
  return `${who} ${handles.length === 1 ? 'is' : 'are'} typing`;
}
