// The verification state of one chat view: the status the core reports, whether the view polls
// for it, and whether the in-person panel is open. The view shows the panels from this state;
// every command goes through here.

import { api, errorText } from '$lib/native';

export interface VerifyStatus {
  /** "waiting", "code", or another state, which means the round failed. */
  state: string;
  code: string;
  retry: boolean;
  why: string;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

export function parseStatus(v: unknown): VerifyStatus | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (typeof o.state !== 'string' || !o.state) return null;
  return { state: o.state, code: text(o.code), retry: o.retry === true, why: text(o.why) };
}

/** The time between two reads of the status while polling. */
export const POLL_MS = 1000;

export interface VerificationHooks {
  /** Shows a failure in the view's error line. */
  error: (text: string) => void;
  /** A new action starts: the last failure text goes. */
  begin: () => void;
  reloadChats: () => void;
  reloadHistory: () => void;
  /** Closes the chat options and the profile sheet. */
  closeOthers: () => void;
}

export class Verification {
  status = $state<VerifyStatus | null>(null);
  polling = $state(false);
  inPerson = $state(false);
  busy = $state(false);
  // Bumped whenever the status is cleared, so a read that was in flight then can't bring it back.
  #round = 0;
  #reading = false;

  private readonly chat: () => string;
  private readonly hooks: VerificationHooks;

  constructor(chat: () => string, hooks: VerificationHooks) {
    this.chat = chat;
    this.hooks = hooks;
  }

  async start(): Promise<void> {
    this.hooks.closeOthers();
    this.inPerson = false;
    this.hooks.begin();
    try {
      await api.startVerify({ chat: this.chat() });
    } catch (e) {
      this.hooks.error(errorText(e));
    }
    this.polling = true;
  }

  /** One read of the status; a failure counts as no status. */
  async read(): Promise<void> {
    if (this.#reading) return;
    this.#reading = true;
    const round = this.#round;
    let status: VerifyStatus | null;
    try {
      status = parseStatus(await api.verifyStatus({ chat: this.chat() }));
    } catch {
      status = null;
    } finally {
      this.#reading = false;
    }
    if (round === this.#round) this.status = status;
  }

  #finish() {
    this.#round++;
    this.status = null;
    this.polling = false;
  }

  async answer(matches: boolean): Promise<void> {
    const shown = this.status;
    if (!shown || shown.state !== 'code' || this.busy) return;
    this.hooks.begin();
    this.busy = true;
    try {
      await api.confirmVerifyCode({ chat: this.chat(), code: shown.code, matches });
    } catch (e) {
      this.hooks.error(errorText(e));
      this.busy = false;
      await this.read();
      return;
    }
    this.busy = false;
    // A first mismatch goes on: the core checks once more with fresh account details.
    if (!matches && !shown.retry) {
      this.polling = true;
      return;
    }
    this.#finish();
    this.hooks.reloadChats();
    this.hooks.reloadHistory();
  }

  async cancel(): Promise<void> {
    const chat = this.chat();
    this.#finish();
    try {
      await api.cancelVerify({ chat });
    } catch {
      // Nothing to show: the round ends on this side either way.
    }
    this.hooks.reloadChats();
  }

  openInPerson() {
    this.hooks.closeOthers();
    this.inPerson = true;
  }

  /** A scanned code matched: the round is over and the chat is verified. */
  matched() {
    this.#finish();
    this.hooks.reloadChats();
    this.hooks.reloadHistory();
  }
}
