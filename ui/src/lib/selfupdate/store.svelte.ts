// Whether a newer Corvane is out, and how far installing it has come: one record that the
// banner over the chat list and the settings screen both read. Checks and installs go through
// the shell's self-update commands; only one check runs at a time, and none once an update is
// being installed or waits for its restart.
import { api, errorText, relaunch } from '$lib/native';

export type UpdatePhase = 'idle' | 'checking' | 'current' | 'available' | 'installing' | 'ready' | 'error';

/** The last `update_check` answer. `kind` is "arch", "deb", "rpm" or "unsupported". */
export interface UpdateInfo {
  available: boolean;
  version: string;
  current: string;
  kind: string;
  notes: unknown;
}

/** What the store sends; the page's own commands unless a test gives others. */
export interface UpdateCommands {
  check: () => Promise<unknown>;
  install: () => Promise<unknown>;
  restart: () => Promise<unknown>;
  relaunch: () => Promise<unknown>;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The check's answer, member by member; an answer that isn't an object is a failure. */
export function updateInfo(answer: unknown): UpdateInfo {
  if (!answer || typeof answer !== 'object' || Array.isArray(answer)) {
    throw new Error("the update check's answer couldn't be read");
  }
  const a = answer as Record<string, unknown>;
  return {
    available: a.available === true,
    version: text(a.version),
    current: text(a.current),
    kind: text(a.kind),
    notes: a.notes ?? null,
  };
}

export class UpdateStore {
  info = $state<UpdateInfo | null>(null);
  phase = $state<UpdatePhase>('idle');
  error = $state('');
  dismissed = $state(false);

  #checking = false;
  #commands: UpdateCommands;

  constructor(commands?: UpdateCommands) {
    this.#commands = commands ?? {
      check: () => api.updates.check(),
      install: () => api.updates.install(),
      restart: () => api.updates.restart(),
      relaunch: () => relaunch(),
    };
  }

  /** The banner shows while an update is out, installing or installed, unless put off. */
  get bannerShown(): boolean {
    return !this.dismissed && (this.phase === 'available' || this.phase === 'installing' || this.phase === 'ready');
  }

  /**
   * Asks whether a newer Corvane is out. The failure of a check the user asked for shows its
   * text; a check of the page's own leaves the error line empty.
   */
  async check(asked: boolean): Promise<void> {
    if (this.#checking || this.phase === 'ready' || this.phase === 'installing') return;
    this.#checking = true;
    this.phase = 'checking';
    this.error = '';
    try {
      const info = updateInfo(await this.#commands.check());
      this.info = info;
      if (info.available) {
        this.dismissed = false;
        this.phase = 'available';
      } else {
        this.phase = 'current';
      }
    } catch (e) {
      this.phase = 'error';
      this.error = asked ? errorText(e) : '';
    } finally {
      this.#checking = false;
    }
  }

  /** Installs the update that is out, then asks the shell to start the new version. */
  async install(): Promise<void> {
    if (this.phase !== 'available') return;
    this.phase = 'installing';
    this.error = '';
    try {
      await this.#commands.install();
    } catch (e) {
      this.phase = 'available';
      this.error = errorText(e);
      return;
    }
    this.phase = 'ready';
    // The shell ends this process as it restarts, so there is no answer to wait for; should it
    // not restart, the banner's Restart button is still there.
    this.#commands.restart().catch((e: unknown) => console.warn('corvane: restart:', errorText(e)));
  }

  /** Starts the installed version now. */
  async restart(): Promise<void> {
    try {
      await this.#commands.relaunch();
    } catch (e) {
      this.error = errorText(e);
    }
  }

  dismiss(): void {
    if (this.phase !== 'installing') this.dismissed = true;
  }
}

/** The page's one update record. */
export const selfUpdate = new UpdateStore();
