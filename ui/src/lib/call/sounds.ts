// The sounds of calling, made in the page: the ringtone and the call-waiting tone, the ringback
// while the other side rings, and the mute chimes. The one audio context the page uses is made
// when the first sound plays: making it loads the web view's media framework and opens an
// output stream, which a window that never rings has no use for. The program's window lets
// its page start sound without a touch first, so a call rings in a window nobody has clicked.
import type { Chime } from './cues';

let context: AudioContext | null = null;

type AudioContextClass = new () => AudioContext;

/** The page's audio context, made on first use and resumed when it was suspended; null without Web Audio. */
export function audio(): AudioContext | null {
  if (!context) {
    const Made = (globalThis as { AudioContext?: AudioContextClass }).AudioContext;
    if (!Made) return null;
    try {
      context = new Made();
    } catch {
      return null;
    }
  }
  if (context.state === 'suspended') context.resume().catch(() => {});
  return context;
}

/** The partials of a tone: multiple of the frequency and share of the peak. */
const PARTIALS: readonly [number, number][] = [[1, 1], [2, 0.18], [4, 0.05]];
const ATTACK_S = 0.008;
const SILENT = 0.0001;

/**
 * A bell-like tone of frequency f at time t (context seconds): three sine partials, each rising
 * to its peak in 8 ms and dying away, the higher ones sooner.
 */
export function tone(ctx: AudioContext, f: number, t: number, peak = 0.12, length = 0.6): void {
  for (const [multiple, share] of PARTIALS) {
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = 'sine';
    osc.frequency.value = f * multiple;
    gain.gain.setValueAtTime(0, t);
    gain.gain.linearRampToValueAtTime(peak * share, t + ATTACK_S);
    gain.gain.exponentialRampToValueAtTime(SILENT, t + length / multiple);
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start(t);
    osc.stop(t + length + 0.05);
  }
}

const E5 = 659.25;
const G5 = 783.99;
const C6 = 1046.5;
/** A round starts a little after now, so its first note isn't cut. */
const LEAD_S = 0.02;

export const RINGTONE_EVERY_MS = 2400;
export const WAITING_EVERY_MS = 6000;
export const RINGBACK_EVERY_MS = 3000;

/** One round of the ringtone's motif. */
export function ringtoneRound(ctx: AudioContext): void {
  const t = ctx.currentTime + LEAD_S;
  for (const [f, at] of [[E5, 0], [G5, 0.14], [C6, 0.28], [G5, 0.5], [C6, 0.64]]) tone(ctx, f, t + at);
}

/** The soft single tone that rings while the user is already in a call. */
export function waitingRound(ctx: AudioContext): void {
  tone(ctx, G5, ctx.currentTime + LEAD_S, 0.06, 0.5);
}

/** One round of ringback: two short bursts of 400 Hz and 450 Hz together. */
export function ringbackRound(ctx: AudioContext): void {
  const start = ctx.currentTime + LEAD_S;
  for (const t of [start, start + 0.6]) {
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(0, t);
    gain.gain.linearRampToValueAtTime(0.05, t + 0.03);
    gain.gain.setValueAtTime(0.05, t + 0.37);
    gain.gain.linearRampToValueAtTime(0, t + 0.4);
    gain.connect(ctx.destination);
    for (const f of [400, 450]) {
      const osc = ctx.createOscillator();
      osc.type = 'sine';
      osc.frequency.value = f;
      osc.connect(gain);
      osc.start(t);
      osc.stop(t + 0.42);
    }
  }
}

const A5 = 880;
const D5 = 587.33;

/** Muting falls (A5 then D5), unmuting rises. */
export function playChime(chime: Chime): void {
  const ctx = audio();
  if (!ctx) return;
  const [first, second] = chime.kind === 'mute' ? [A5, D5] : [D5, A5];
  const t = ctx.currentTime + 0.01;
  tone(ctx, first, t, chime.peak, 0.25);
  tone(ctx, second, t + 0.08, chime.peak, 0.3);
}

/** Plays a round now and then every `everyMs` until the returned function is called. */
export function loop(round: (ctx: AudioContext) => void, everyMs: number): () => void {
  const play = () => {
    const ctx = audio();
    if (!ctx) return;
    try {
      round(ctx);
    } catch (e) {
      console.warn('corvane: call sound:', e);
    }
  };
  play();
  const timer = setInterval(play, everyMs);
  return () => clearInterval(timer);
}
