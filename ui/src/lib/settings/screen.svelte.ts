// The one busy flag and the info and error lines the whole settings screen shares: a section's
// action sets busy, clears both lines, and ends in one of them.
import { errorText } from '$lib/native';

export class ScreenNotice {
  busy = $state(false);
  info = $state('');
  error = $state('');

  clear(): void {
    this.info = '';
    this.error = '';
  }

  fail(e: unknown): void {
    this.info = '';
    this.error = errorText(e);
  }

  /** Runs an action under busy; its result's text becomes the info line, a failure the error. */
  async run<T>(action: () => Promise<T>, done: (result: T) => string): Promise<boolean> {
    if (this.busy) return false;
    this.busy = true;
    this.clear();
    try {
      this.info = done(await action());
      return true;
    } catch (e) {
      this.fail(e);
      return false;
    } finally {
      this.busy = false;
    }
  }
}
