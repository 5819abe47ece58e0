import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultPrefs, monoFontVar, readPrefs, textFontVar } from '../../src/lib/prefs.svelte';

const NOW = 1_700_000_000_000;
const read = (stored: unknown) => readPrefs(JSON.stringify(stored), NOW);

describe('reading the stored record', () => {
  it.each([
    ['nothing stored', null],
    ['text that is not JSON', '{"font": "Inter",'],
    ['a JSON list', '[1,2]'],
    ['JSON null', 'null'],
    ['a JSON number', '7'],
  ])('%s gives the defaults', (_label, text) => {
    expect(readPrefs(text, NOW)).toEqual(defaultPrefs());
  });

  it('stored members win and unknown members stay', () => {
    const p = read({ nerds: true, font: 'Inter', mono: 'System', notify: false, later: { x: 1 } });
    expect(p).toEqual({ ...defaultPrefs(), nerds: true, font: 'Inter', mono: 'System', notify: false, later: { x: 1 } });
  });

  it.each([
    ['font not in the list', { font: 'Comic Sans' }, { font: 'Host Grotesk' }],
    ['font of the wrong type', { font: 3 }, { font: 'Host Grotesk' }],
    ['font from the mono list', { font: 'JetBrains Mono' }, { font: 'Host Grotesk' }],
    ['mono not in the list', { mono: 'Courier' }, { mono: 'Commit Mono' }],
    ['mono "System" stays', { mono: 'System' }, { mono: 'System' }],
    ['muted not a list', { muted: 'd:aa' }, { muted: [] }],
    ['muted keeps only texts', { muted: ['d:aa', 4, null, 'g:bb'] }, { muted: ['d:aa', 'g:bb'] }],
    ['mutedUntil a list', { mutedUntil: [NOW + 5] }, { mutedUntil: {} }],
    ['mutedUntil null', { mutedUntil: null }, { mutedUntil: {} }],
    ['mutedUntil keeps only running numbers',
      { mutedUntil: { ended: NOW - 1, now: NOW, running: NOW + 60_000, text: String(NOW + 9), inf: null } },
      { mutedUntil: { running: NOW + 60_000 } }],
    ['notifySound not a boolean', { notifySound: 'no' }, { notifySound: true }],
    ['notifySound false stays', { notifySound: false }, { notifySound: false }],
    ['mic and speaker not texts', { mic: 3, speaker: null }, { mic: '', speaker: '' }],
    ['mic and speaker texts stay', { mic: 'hw:1', speaker: 'hw:2' }, { mic: 'hw:1', speaker: 'hw:2' }],
    ['volumes out of range or not numbers',
      { volumes: { kat: 3, ann: 1.5, bo: 0, cy: 2, dee: -0.1, eve: '1', fay: null } },
      { volumes: { ann: 1.5, bo: 0, cy: 2 } }],
    ['volumes a list', { volumes: [1] }, { volumes: {} }],
  ])('%s', (_label, stored, expected) => {
    expect(read(stored)).toEqual({ ...defaultPrefs(), ...expected });
  });

  it('a stored "__proto__" key stays a plain key', () => {
    const p = readPrefs('{"volumes": {"__proto__": {"polluted": 1}, "kat": 1}, "mutedUntil": {"__proto__": 1}}', NOW);
    expect(p.volumes).toEqual({ kat: 1 });
    expect(({} as any).polluted).toBeUndefined();
    expect(Object.getPrototypeOf(p.mutedUntil)).toBe(Object.prototype);
  });
});

describe('font variables', () => {
  it.each([
    ['Host Grotesk', "'Host Grotesk', 'Helvetica Neue', Helvetica, Arial, sans-serif"],
    ['Atkinson Hyperlegible Next', "'Atkinson Hyperlegible Next', 'Helvetica Neue', Helvetica, Arial, sans-serif"],
    ['System', 'system-ui, sans-serif'],
    ["x'; color: red", "'Host Grotesk', 'Helvetica Neue', Helvetica, Arial, sans-serif"],
  ])('text font %j', (font, value) => expect(textFontVar(font)).toBe(value));

  it.each([
    ['Commit Mono', "'Commit Mono', ui-monospace, 'SF Mono', Menlo, monospace"],
    ['JetBrains Mono', "'JetBrains Mono', ui-monospace, 'SF Mono', Menlo, monospace"],
    ['System', "ui-monospace, 'SF Mono', Menlo, monospace"],
  ])('mono font %j', (mono, value) => expect(monoFontVar(mono)).toBe(value));
});

// The shared record reads storage when the module loads, so each case loads it afresh.
describe('the shared record and muting', () => {
  let store: Map<string, string>;
  beforeEach(() => {
    store = new Map();
    vi.stubGlobal('localStorage', {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
    });
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    vi.resetModules();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });
  const load = () => import('../../src/lib/prefs.svelte');
  const saved = () => JSON.parse(store.get('corvane.prefs')!);

  it('a corrupt stored record gives the defaults and is overwritten at the next save', async () => {
    store.set('corvane.prefs', '{not json');
    const m = await load();
    expect(m.prefs.font).toBe('Host Grotesk');
    m.prefs.nerds = true;
    m.savePrefs();
    expect(saved()).toEqual({ ...defaultPrefs(), nerds: true });
  });

  it('a timed mute that ended while closed is gone; one still running stays', async () => {
    store.set('corvane.prefs', JSON.stringify({ mutedUntil: { a: NOW - 1000, b: NOW + 1000 } }));
    const m = await load();
    expect(m.isMuted('a')).toBe(false);
    expect(m.isMuted('b')).toBe(true);
    expect(m.mutedUntil('b')).toBe(NOW + 1000);
    expect(m.isMuted('b', NOW + 1000)).toBe(false);
    expect(m.mutedUntil('b', NOW + 1000)).toBeNull();
  });

  it('muting for an hour and then until turned back on leaves only the list entry', async () => {
    const m = await load();
    m.mute('d:aa', 3_600_000);
    expect(m.mutedUntil('d:aa')).toBe(NOW + 3_600_000);
    expect(saved().mutedUntil).toEqual({ 'd:aa': NOW + 3_600_000 });
    m.mute('d:aa');
    expect(m.mutedUntil('d:aa')).toBeNull();
    expect(m.isMuted('d:aa', NOW + 10 * 3_600_000)).toBe(true);
    expect(saved()).toMatchObject({ muted: ['d:aa'], mutedUntil: {} });
  });

  it('muting twice lists the chat once; unmuting clears both kinds and saves', async () => {
    const m = await load();
    m.mute('g:1');
    m.mute('g:1');
    m.mute('g:2', 60_000);
    expect(m.prefs.muted).toEqual(['g:1']);
    m.unmute('g:1');
    m.unmute('g:2');
    expect(m.isMuted('g:1')).toBe(false);
    expect(m.isMuted('g:2')).toBe(false);
    expect(saved()).toMatchObject({ muted: [], mutedUntil: {} });
  });

  it.each([[0], [-5], [Number.NaN], [Number.POSITIVE_INFINITY]])(
    'a duration of %s changes nothing', async (d) => {
      const m = await load();
      m.mute('d:aa', 60_000);
      m.mute('d:aa', d);
      expect(m.mutedUntil('d:aa')).toBe(NOW + 60_000);
    });

  it('a member inherited from Object is not a mute', async () => {
    const m = await load();
    expect(m.isMuted('constructor')).toBe(false);
    expect(m.mutedUntil('toString')).toBeNull();
  });

  it('a storage that refuses to save loses only the change', async () => {
    vi.stubGlobal('localStorage', { getItem: () => null, setItem: () => { throw new Error('full'); } });
    const m = await load();
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => m.mute('d:aa')).not.toThrow();
    expect(m.isMuted('d:aa')).toBe(true);
    quiet.mockRestore();
  });
});
