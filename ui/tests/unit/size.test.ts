import { describe, expect, it } from 'vitest';
import { sizeText } from '$lib/composer/size';

describe('sizeText', () => {
  it.each([
    [0, '0 bytes'],
    [999, '999 bytes'],
    [1_000, '1.0 KB'],
    [1_550, '1.5 KB'],
    [9_999, '9.9 KB'],
    [10_000, '10 KB'],
    [999_999, '999 KB'],
    [1_000_000, '1.0 MB'],
    [9_999_999, '9.9 MB'],
    [10_000_000, '10 MB'],
    [67_108_864, '67 MB'],
    [68_157_440, '68 MB'],
  ])('%d bytes read as %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it.each([[-1], [Number.NaN], [Number.POSITIVE_INFINITY]])('a broken size %d reads as 0 bytes', (bytes) => {
    expect(sizeText(bytes)).toBe('0 bytes');
  });
});
