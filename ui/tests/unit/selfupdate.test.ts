import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { displayVersion } from '../../src/lib/selfupdate/version';
import { UpdateStore, type UpdateCommands } from '../../src/lib/selfupdate/store.svelte';
import { CHECK_EVERY_MS, FIRST_CHECK_MS, startAutoChecks } from '../../src/lib/selfupdate/auto';
import { notesToShow, SEEN_VERSION_KEY } from '../../src/lib/seenversion';

describe('display version', () => {
  it.each([
    ['0.1.1-rc.6', 'Alpha-0.1.1-RC6'],
    ['1.2.0', '1.2.0'],
    ['0.1.1', 'Alpha-0.1.1'],
    ['1.0.0-rc7', '1.0.0-RC7'],
    ['2.3.4-RC.12', '2.3.4-RC12'],
    ['1.0.0-beta.2', '1.0.0-Beta2'],
    ['0.9.0-Beta3', 'Alpha-0.9.0-Beta3'],
    ['v1.2.3', '1.2.3'],
    ['v0.1.1-rc.6', 'Alpha-0.1.1-RC6'],
    ['1.2.0-alpha.1', '1.2.0-alpha.1'],
    ['1.2.0-rc', '1.2.0-rc'],
    ['1.2.0-rc.x', '1.2.0-rc.x'],
    ['10.0.0-nightly-2', '10.0.0-nightly-2'],
    // Not of the form: shown as they are.
    ['1.2', '1.2'],
    ['1.2.3.4', '1.2.3.4'],
    ['V1.2.3', 'V1.2.3'],
    ['vv1.2.3', 'vv1.2.3'],
    ['1.2.3-', '1.2.3-'],
    ['1.2.3+build', '1.2.3+build'],
    [' 1.2.3', ' 1.2.3'],
    ['nightly', 'nightly'],
    ['', ''],
    // Missing.
    [undefined, ''],
    [null, ''],
    [7, ''],
  ])('%j shows as %j', (version, shown) => {
    expect(displayVersion(version)).toBe(shown);
  });
});

// A command whose answer the test gives when it wants to.
function pending() {
  let resolve!: (v: unknown) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<unknown>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function commands(over: Partial<UpdateCommands> = {}) {
  const sent: string[] = [];
  const c: UpdateCommands = {
    check: () => (sent.push('check'), Promise.resolve(NEWER)),
    install: () => (sent.push('install'), Promise.resolve({ installed: '0.1.2' })),
    restart: () => (sent.push('restart'), new Promise(() => {})),
    relaunch: () => (sent.push('relaunch'), Promise.resolve(null)),
  };
  for (const [k, fn] of Object.entries(over) as [keyof UpdateCommands, UpdateCommands['check']][]) {
    c[k] = () => (sent.push(k), fn());
  }
  return { c, sent };
}

const NEWER = { available: true, version: '0.1.2', current: '0.1.1-rc.6', kind: 'deb', notes: null };
const SAME = { available: false, version: '0.1.1-rc.6', current: '0.1.1-rc.6', kind: 'deb', notes: null };
const fields = (s: UpdateStore) => ({ phase: s.phase, error: s.error, dismissed: s.dismissed });

describe('update check', () => {
  it.each([
    ['an update is out', NEWER, 'available'],
    ['nothing newer', SAME, 'current'],
  ])('%s', async (_label, answer, phase) => {
    const { c } = commands({ check: () => Promise.resolve(answer) });
    const s = new UpdateStore(c);
    expect(fields(s)).toEqual({ phase: 'idle', error: '', dismissed: false });
    await s.check(false);
    expect(s.phase).toBe(phase);
    expect(s.info).toEqual(answer);
  });

  it.each([
    ['asked for', true, "couldn't reach https://updates.example/latest.json: timed out"],
    ['automatic', false, ''],
  ])('a failed check %s shows %j', async (_label, asked, error) => {
    const { c } = commands({
      check: () => Promise.reject(new Error("Error: couldn't reach https://updates.example/latest.json: timed out")),
    });
    const s = new UpdateStore(c);
    await s.check(asked);
    expect(fields(s)).toEqual({ phase: 'error', error, dismissed: false });
  });

  it.each([
    ['null', null],
    ['a list', [NEWER]],
    ['a text', 'yes'],
  ])('an answer that is %s is a failure', async (_label, answer) => {
    const s = new UpdateStore(commands({ check: () => Promise.resolve(answer) }).c);
    await s.check(true);
    expect(s.phase).toBe('error');
    expect(s.error).not.toBe('');
    expect(s.info).toBeNull();
  });

  it('members of the wrong type read as missing', async () => {
    const s = new UpdateStore(commands({ check: () => Promise.resolve({ available: 'yes', version: 3, kind: null }) }).c);
    await s.check(false);
    expect(s.info).toEqual({ available: false, version: '', current: '', kind: '', notes: null });
    expect(s.phase).toBe('current');
  });

  it('a check clears the last error, and one running refuses a second', async () => {
    const first = pending();
    const { c, sent } = commands({ check: () => first.promise });
    const s = new UpdateStore(c);
    s.error = 'old';
    const running = s.check(true);
    expect(fields(s)).toEqual({ phase: 'checking', error: '', dismissed: false });
    await s.check(true);
    expect(sent).toEqual(['check']);
    first.resolve(SAME);
    await running;
    expect(s.phase).toBe('current');
    await s.check(true);
    expect(sent).toEqual(['check', 'check']);
  });

  it('a check that finds an update shows a dismissed banner again', async () => {
    const s = new UpdateStore(commands().c);
    await s.check(false);
    s.dismiss();
    expect(s.bannerShown).toBe(false);
    await s.check(false);
    expect(s.dismissed).toBe(false);
    expect(s.bannerShown).toBe(true);
  });
});

describe('installing', () => {
  it('installs, then restarts; checks are refused while installing and once installed', async () => {
    const install = pending();
    const { c, sent } = commands({ install: () => install.promise });
    const s = new UpdateStore(c);
    await s.check(false);
    s.error = 'left over';
    const installing = s.install();
    expect(fields(s)).toEqual({ phase: 'installing', error: '', dismissed: false });
    s.dismiss();
    expect(s.dismissed).toBe(false);
    await s.check(true);
    expect(s.phase).toBe('installing');
    install.resolve({ installed: '0.1.2' });
    await installing;
    expect(s.phase).toBe('ready');
    expect(sent).toEqual(['check', 'install', 'restart']);
    await s.check(true);
    expect(s.phase).toBe('ready');
    expect(sent).toEqual(['check', 'install', 'restart']);
    await s.restart();
    expect(sent).toEqual(['check', 'install', 'restart', 'relaunch']);
  });

  it('a failed install goes back to the offer with the failure and restarts nothing', async () => {
    const { c, sent } = commands({
      install: () => Promise.reject(new Error('Error: the update was cancelled at the password prompt')),
    });
    const s = new UpdateStore(c);
    await s.check(false);
    await s.install();
    expect(fields(s)).toEqual({ phase: 'available', error: 'the update was cancelled at the password prompt', dismissed: false });
    expect(sent).toEqual(['check', 'install']);
    expect(s.bannerShown).toBe(true);
  });

  it('nothing is installed unless an update is on offer', async () => {
    const { c, sent } = commands({ check: () => Promise.resolve(SAME) });
    const s = new UpdateStore(c);
    await s.install();
    await s.check(false);
    await s.install();
    expect(sent).toEqual(['check']);
    expect(s.phase).toBe('current');
  });
});

describe('automatic checks', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('run 10 s after start and every 6 hours until stopped', () => {
    const check = vi.fn();
    const stop = startAutoChecks(check);
    vi.advanceTimersByTime(FIRST_CHECK_MS - 1);
    expect(check).toHaveBeenCalledTimes(0);
    vi.advanceTimersByTime(1);
    expect(check).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(CHECK_EVERY_MS);
    expect(check).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(CHECK_EVERY_MS);
    expect(check).toHaveBeenCalledTimes(3);
    stop();
    vi.advanceTimersByTime(3 * CHECK_EVERY_MS);
    expect(check).toHaveBeenCalledTimes(3);
  });

  it('stopped before the first, none runs', () => {
    const check = vi.fn();
    startAutoChecks(check)();
    vi.advanceTimersByTime(2 * CHECK_EVERY_MS);
    expect(check).not.toHaveBeenCalled();
  });
});

describe("what's new after a start", () => {
  const notes = (v: string) => (v === '0.1.1-rc.6' ? ['One.', 'Two.'] : []);
  it.each([
    ['a first start', null, '0.1.1-rc.6', []],
    ['the same version again', '0.1.1-rc.6', '0.1.1-rc.6', []],
    ['a new version with notes', '0.1.1-rc.5', '0.1.1-rc.6', ['One.', 'Two.']],
    ['a new version without notes', '0.1.1-rc.6', '0.1.1-rc.7', []],
  ])('%s', (_label, stored, running, shown) => {
    const kept = new Map<string, string>();
    if (stored !== null) kept.set(SEEN_VERSION_KEY, stored);
    const store = { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => void kept.set(k, v) };
    expect(notesToShow(running, store, notes)).toEqual(shown);
    expect(kept.get(SEEN_VERSION_KEY)).toBe(running);
    // Shown once: the next start of the same version shows nothing.
    expect(notesToShow(running, store, notes)).toEqual([]);
  });

  it('without a readable storage nothing shows', () => {
    expect(notesToShow('0.1.1-rc.6', null, notes)).toEqual([]);
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => {} };
    expect(notesToShow('0.1.1-rc.6', broken, notes)).toEqual([]);
  });
});
