import { afterEach, describe, expect, it, vi } from 'vitest';
import { avatarColour, colourIndex, dotSize, forgetPictures, initial, loadPicture, usablePicture } from '$lib/picture';

// The colour of a handle must be the same on every device and in every release, so the hash is
// checked against values worked out by hand.
function reference(h: string): number {
  let v = 7n;
  for (const ch of h) for (const unit of ch.split('')) v = (v * 31n + BigInt(unit.charCodeAt(0))) % 4294967296n;
  return Number(v % 8n);
}

describe('colour', () => {
  it.each([
    ['', 7],   // nothing hashed: 7
    ['a', 2],  // 7*31 + 97 = 314
    ['ab', 0], // 314*31 + 98 = 9832
  ])('index of %j is %i', (h, expected) => {
    expect(colourIndex(h)).toBe(expected);
  });

  it.each([
    ['kat.chat.example'], ['@kat.chat.example'], ['a-very-long-handle-that-wraps-the-32-bit-value.example'], ['ünï.çødé'],
  ])('matches the 32-bit reference for %j', (h) => {
    expect(colourIndex(h)).toBe(reference(h.replace(/^@/, '')));
  });

  it('ignores a leading @ and gives one of the eight colours', () => {
    expect(avatarColour('@kat.x')).toBe(avatarColour('kat.x'));
    expect(colourIndex('b')).toBe((7 * 31 + 98) % 8);
  });
});

describe('initial and dot', () => {
  it.each([
    ['kat.x', 'K'], ['@bob', 'B'], ['ß', 'SS'], ['😀x', '😀'], ['', ''],
  ])('initial of %j is %j', (h, expected) => {
    expect(initial(h)).toBe(expected);
  });

  it.each([[20, 8], [36, 8], [40, 8], [44, 8], [45, 10], [64, 12], [100, 20]])('size %i -> dot %i', (size, d) => {
    expect(dotSize(size)).toBe(d);
  });
});

describe('picture cache', () => {
  afterEach(() => forgetPictures());
  const png = 'data:image/png;base64,iVBORw0KGgo=';

  it('fetches once per id and version', async () => {
    const fetch = vi.fn(async () => png);
    await Promise.all([loadPicture('aa', 1, fetch), loadPicture('aa', 1, fetch)]);
    expect(await loadPicture('aa', 1, fetch)).toBe(png);
    expect(fetch).toHaveBeenCalledTimes(1);
    await loadPicture('aa', 2, fetch);
    await loadPicture('bb', 1, fetch);
    expect(fetch).toHaveBeenCalledTimes(3);
  });

  it('logs a failure and tries again next time', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const fetch = vi.fn().mockRejectedValueOnce(new Error('offline')).mockResolvedValueOnce(png);
    expect(await loadPicture('aa', 1, fetch)).toBeNull();
    expect(warn).toHaveBeenCalledWith('profile picture:', 'offline');
    expect(await loadPicture('aa', 1, fetch)).toBe(png);
    warn.mockRestore();
  });

  it.each([
    [png, png],
    ['data:image/jpeg;base64,/9j/4AAQ', 'data:image/jpeg;base64,/9j/4AAQ'],
    ['data:image/svg+xml;base64,PHN2Zz4=', null],
    ['https://evil.example/x.png', null],
    ['data:image/png;base64,AAA"onerror="x', null],
    [null, null],
    [42, null],
  ])('uses %j as %j', (answer, expected) => {
    expect(usablePicture(answer)).toBe(expected);
  });
});
