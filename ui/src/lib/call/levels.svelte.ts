// Who is speaking and how far away each person is, asked of the native side over and over
// during a call. The next question goes a short while after each answer rather than on a
// fixed beat, so a slow answer never piles questions up behind it.

export interface Levels {
  /** The user is speaking. */
  me: boolean;
  /** Handles speaking now. */
  people: string[];
  /** Handle → round trip in ms. */
  latency: Record<string, number>;
}

export const EMPTY_LEVELS: Levels = Object.freeze({ me: false, people: [], latency: {} }) as Levels;

/** Time from an answer (or a failure) to the next question. */
export const LEVELS_GAP_MS = 150;

export function readLevels(v: unknown): Levels {
  if (!v || typeof v !== 'object') return EMPTY_LEVELS;
  const o = v as Record<string, unknown>;
  const people = Array.isArray(o.people) ? o.people.filter((h): h is string => typeof h === 'string') : [];
  const latency: Record<string, number> = {};
  if (o.latency && typeof o.latency === 'object' && !Array.isArray(o.latency)) {
    for (const [h, ms] of Object.entries(o.latency)) {
      if (typeof ms === 'number' && Number.isFinite(ms)) latency[h] = ms;
    }
  }
  return { me: o.me === true, people, latency };
}

export class LevelPoller {
  levels = $state.raw<Levels>(EMPTY_LEVELS);
  // Bumped by every start and stop, so an answer to an earlier round is dropped.
  #round = 0;
  #timer: ReturnType<typeof setTimeout> | null = null;
  private readonly ask: () => Promise<unknown>;

  constructor(ask: () => Promise<unknown>) {
    this.ask = ask;
  }

  start(): void {
    this.stop();
    const round = this.#round;
    const poll = async () => {
      this.#timer = null;
      try {
        const answer = await this.ask();
        if (round !== this.#round) return;
        this.levels = readLevels(answer);
      } catch {
        // a failed question keeps what the last answer said
      }
      if (round === this.#round) this.#timer = setTimeout(poll, LEVELS_GAP_MS);
    };
    void poll();
  }

  /** Stops asking and forgets the levels. */
  stop(): void {
    this.#round++;
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = null;
    this.levels = EMPTY_LEVELS;
  }
}
