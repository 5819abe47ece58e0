// Auto-away: after five minutes without input the presence turns "away" by itself, and the
// next input brings back the chosen presence. The clock and the command are handed in, so the
// rule can be driven by fake timers.

export const CHECK_MS = 30_000;
export const IDLE_MS = 300_000;

export interface AutoAwayDeps {
  now: () => number;
  /** The presence the user chose and the current status. */
  chosen: () => { state: string; status: string };
  setPresence: (a: { state: string; status: string; auto: boolean }) => Promise<unknown>;
}

export interface AutoAway {
  /** A key press, pointer move or the window gaining focus. */
  input(): void;
  /** The user picked a presence: the auto mark no longer applies. */
  clear(): void;
  inForce(): boolean;
  stop(): void;
}

export function startAutoAway(deps: AutoAwayDeps): AutoAway {
  let lastInput = deps.now();
  let away = false;

  const check = () => {
    if (away) return;
    const { state, status } = deps.chosen();
    if (state !== 'available' && state !== 'online') return;
    if (deps.now() - lastInput <= IDLE_MS) return;
    away = true;
    deps.setPresence({ state: 'away', status, auto: true }).catch(() => {
      away = false;
    });
  };
  const timer = setInterval(check, CHECK_MS);

  return {
    input() {
      lastInput = deps.now();
      if (!away) return;
      away = false;
      const { state, status } = deps.chosen();
      deps.setPresence({ state, status, auto: true }).catch(() => {});
    },
    clear() {
      away = false;
    },
    inForce: () => away,
    stop() {
      clearInterval(timer);
    },
  };
}
