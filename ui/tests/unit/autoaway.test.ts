import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startAutoAway, type AutoAway } from '$lib/shell/autoaway';

describe('auto-away', () => {
  let chosen = { state: 'available', status: 'climbing' };
  let setPresence: ReturnType<typeof vi.fn>;
  let away: AutoAway;

  beforeEach(() => {
    vi.useFakeTimers();
    chosen = { state: 'available', status: 'climbing' };
    setPresence = vi.fn(async () => null);
  });
  afterEach(() => {
    away.stop();
    vi.useRealTimers();
  });
  const start = () => {
    away = startAutoAway({ now: () => Date.now(), chosen: () => chosen, setPresence });
  };

  it('goes away only after more than five idle minutes, checked every 30 s', async () => {
    start();
    await vi.advanceTimersByTimeAsync(300_000);
    expect(setPresence).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(setPresence).toHaveBeenCalledTimes(1);
    expect(setPresence).toHaveBeenCalledWith({ state: 'away', status: 'climbing', auto: true });
    await vi.advanceTimersByTimeAsync(120_000);
    expect(setPresence).toHaveBeenCalledTimes(1);
    expect(away.inForce()).toBe(true);
  });

  it('input brings back the chosen presence once', async () => {
    start();
    await vi.advanceTimersByTimeAsync(330_000);
    away.input();
    away.input();
    expect(setPresence).toHaveBeenCalledTimes(2);
    expect(setPresence).toHaveBeenLastCalledWith({ state: 'available', status: 'climbing', auto: true });
    expect(away.inForce()).toBe(false);
  });

  it('input keeps it from going away', async () => {
    start();
    await vi.advanceTimersByTimeAsync(290_000);
    away.input();
    await vi.advanceTimersByTimeAsync(290_000);
    expect(setPresence).not.toHaveBeenCalled();
  });

  it.each(['away', 'busy', 'offline'])('leaves a chosen %s alone', async (state) => {
    chosen = { state, status: '' };
    start();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(setPresence).not.toHaveBeenCalled();
  });

  it('a failed away clears the mark, so the next check tries again', async () => {
    setPresence.mockRejectedValueOnce(new Error('offline'));
    start();
    await vi.advanceTimersByTimeAsync(330_000);
    expect(away.inForce()).toBe(false);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(setPresence).toHaveBeenCalledTimes(2);
    expect(away.inForce()).toBe(true);
  });

  it('a presence the user picks clears the mark without sending', async () => {
    start();
    await vi.advanceTimersByTimeAsync(330_000);
    away.clear();
    away.input();
    expect(setPresence).toHaveBeenCalledTimes(1);
  });
});
