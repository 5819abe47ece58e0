// Telling the other side that this user is typing, without a request per key press: "on" goes
// out at most once a second while the text isn't blank, and "off" follows 7 s after the last
// input, or sooner when the composer stops (blur, send, edit). "Off" is sent only when an "on"
// is in force.

export const TYPING_REPEAT_MS = 1_000;
export const TYPING_STOP_MS = 7_000;

export class TypingNotice {
  private lastOn: number | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly send: (on: boolean) => void) {}

  /** A change of the text while typing notices are allowed. */
  input(text: string): void {
    const now = Date.now();
    if (text.trim() !== '' && (this.lastOn === null || now - this.lastOn > TYPING_REPEAT_MS)) {
      this.lastOn = now;
      this.send(true);
    }
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.stop(), TYPING_STOP_MS);
  }

  /** Ends a typing notice that is in force; does nothing otherwise. */
  stop(): void {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    if (this.lastOn !== null) {
      this.lastOn = null;
      this.send(false);
    }
  }

  get active(): boolean {
    return this.lastOn !== null;
  }
}
