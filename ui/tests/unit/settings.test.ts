import { describe, expect, it, vi } from 'vitest';
import {
  NOT_A_PICTURE, PICTURE_TOO_BIG, formFromProfile, pictureProblem, publishedText, splitLinks,
} from '../../src/lib/settings/profile';
import { checkLines, domainOf, wantsRecords } from '../../src/lib/settings/handle';
import { deviceList, deviceOptions, meterLevel, meterStep } from '../../src/lib/settings/audio';
import { SEEN_VERSION_KEY, takeSeenVersion } from '../../src/lib/seenversion';

describe('a chosen profile picture', () => {
  it.each([
    ['a PNG at the limit', 'image/png', 1_000_000, null],
    ['a JPEG', 'image/jpeg', 10, null],
    ['a WebP', 'image/webp', 10, null],
    ['a GIF', 'image/gif', 10, null],
    ['one byte over', 'image/png', 1_000_001, PICTURE_TOO_BIG],
    ['a BMP', 'image/bmp', 10, NOT_A_PICTURE],
    ['an SVG', 'image/svg+xml', 10, NOT_A_PICTURE],
    ['no type at all', '', 10, NOT_A_PICTURE],
    ['a big BMP: the kind is told first', 'image/bmp', 5_000_000, NOT_A_PICTURE],
  ])('%s', (_label, type, size, problem) => {
    expect(pictureProblem({ type, size })).toBe(problem);
  });
});

describe('the links text', () => {
  it.each([
    ['one per line', 'https://a.example\nhttps://b.example', ['https://a.example', 'https://b.example']],
    ['two blanks on one line', 'https://a.example  https://b.example', ['https://a.example', 'https://b.example']],
    ['blank lines and tabs', '\n\thttps://a.example\n\n  \n', ['https://a.example']],
    ['nothing', '   \n', []],
  ])('%s', (_label, text, links) => {
    expect(splitLinks(text)).toEqual(links);
  });
});

describe('the form from a loaded profile', () => {
  it('takes each link url on its own line and an invite as the flag', () => {
    expect(formFromProfile({
      name: 'Ana', bio: 'Hi', invite: 'code',
      links: [{ url: 'https://a.example', domain: 'a.example' }, { url: 'https://b.example/x' }, { domain: 'c' }],
    })).toEqual({ name: 'Ana', bio: 'Hi', links: 'https://a.example\nhttps://b.example/x', publicInvite: true });
  });

  it.each([null, 5, {}, { name: 3, links: 'x', invite: null }])('%j gives an empty form', (p) => {
    expect(formFromProfile(p)).toEqual({ name: '', bio: '', links: '', publicInvite: false });
  });
});

describe('the line after publishing', () => {
  it.each([
    [{ invite: 'k3y' }, 'Published. Anyone can see it, and add you with its invite code.'],
    [{ invite: null }, 'Published. Anyone can see it.'],
    [null, 'Published. Anyone can see it.'],
  ])('%j', (p, line) => {
    expect(publishedText(p)).toBe(line);
  });
});

describe('the domain of the handle field', () => {
  it.each([
    ['@Example.org.', 'example.org', true],
    ['  kat.example  ', 'kat.example', true],
    ['word', 'word', false],
    ['@', '', false],
  ])('%j', (field, domain, asks) => {
    expect(domainOf(field)).toBe(domain);
    expect(wantsRecords(domainOf(field))).toBe(asks);
  });
});

describe('what a handle check says', () => {
  const server = 'https://chat.example';
  it.each([
    ['by DNS at the same home', { handle: 'kat.example', source: 'dns', home: server, problem: null },
      { ok: true, lines: ['kat.example points at you, by its DNS record.'] }],
    ['by file at another home', { handle: 'kat.example', source: 'https', home: 'https://else.example' },
      { ok: true, lines: ['kat.example points at you, by its file.',
        'Its home is https://else.example, but yours is https://chat.example: the home is only a hint, so this still works.'] }],
    ['a problem', { handle: 'kat.example', source: 'dns', problem: 'no record at kat.example' },
      { ok: false, lines: ['no record at kat.example'] }],
  ])('%s', (_label, answer, result) => {
    expect(checkLines(answer, server)).toEqual(result);
  });
});

describe('the device selects', () => {
  const devices = deviceList([
    { id: 'usb', name: 'USB headset', default: false },
    { id: 'hda', name: 'Built-in audio', default: true },
    { id: '', name: 'broken' },
    'junk',
  ]);

  it('start with the system default naming the default device, then the devices by name', () => {
    expect(deviceOptions(devices, '')).toEqual({
      options: [
        { value: '', label: 'System default (Built-in audio)' },
        { value: 'hda', label: 'Built-in audio' },
        { value: 'usb', label: 'USB headset' },
      ],
      missing: false,
    });
  });

  it('add a stored device that is unplugged, and say so', () => {
    const { options, missing } = deviceOptions(devices, 'bt-1');
    expect(options.at(-1)).toEqual({ value: 'bt-1', label: 'bt-1 (not connected)' });
    expect(missing).toBe(true);
  });

  it('name no default when none is marked', () => {
    expect(deviceOptions([], '').options).toEqual([{ value: '', label: 'System default' }]);
  });
});

describe('the level meter', () => {
  it.each([
    ['rises by half the difference', 0.2, 0.6, 0.4],
    ['falls by 0.15 of it', 0.6, 0.2, 0.54],
    ['snaps to 0 below 0.005', 0.005, 0, 0],
    ['stays put at its target', 0.3, 0.3, 0.3],
  ])('%s', (_label, shown, target, next) => {
    expect(meterStep(shown, target)).toBeCloseTo(next, 10);
  });

  it.each([[0.5, 0.5], [1.7, 1], [-1, 0], ['0.5', 0], [NaN, 0], [null, 0]])('answer %j reads %j', (v, level) => {
    expect(meterLevel(v)).toBe(level);
  });
});

describe('the version last started', () => {
  function store(initial: Record<string, string> = {}) {
    const m = new Map(Object.entries(initial));
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m };
  }

  it('answers the stored version and keeps the running one', () => {
    const s = store({ [SEEN_VERSION_KEY]: '0.1.1-rc.5' });
    expect(takeSeenVersion('0.1.1-rc.6', s)).toBe('0.1.1-rc.5');
    expect(s.m.get(SEEN_VERSION_KEY)).toBe('0.1.1-rc.6');
    expect(takeSeenVersion('0.1.1-rc.6', s)).toBe('0.1.1-rc.6');
  });

  it('answers null on a first start, and a storage that refuses loses nothing else', () => {
    expect(takeSeenVersion('1.0.0', store())).toBeNull();
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    const refusing = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('full'); } };
    expect(takeSeenVersion('1.0.0', refusing)).toBeNull();
    expect(quiet).toHaveBeenCalledOnce();
    quiet.mockRestore();
  });
});
