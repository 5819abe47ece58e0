import { describe, expect, it } from 'vitest';
import { fitted, shrinkWith, PICTURE_MAX } from '$lib/sheets/grouppicture';

describe('group picture shrinking', () => {
  it.each([
    [1000, 500, 512, { width: 512, height: 256 }],
    [300, 1001, 384, { width: 115, height: 384 }],
    [100, 50, 512, { width: 100, height: 50 }], // never enlarged
    [5000, 3, 192, { width: 192, height: 1 }],
  ])('%ix%i at %i', (w, h, side, expected) => {
    expect(fitted(w, h, side)).toEqual(expected);
  });

  it('tries each size with WebP and JPEG at 0.85 then 0.7, and takes the first of the asked kind that fits', async () => {
    const tried: string[] = [];
    const result = await shrinkWith(2000, 1000, async (w, h, mime, q) => {
      tried.push(`${w}x${h} ${mime} ${q}`);
      // this web view writes no WebP (it answers PNG), and only the 256 px JPEG at 0.7 is small enough
      const type = mime === 'image/webp' ? 'image/png' : mime;
      const size = w === 256 && q === 0.7 ? PICTURE_MAX : PICTURE_MAX + 1;
      return new Blob([new Uint8Array(size)], { type });
    });
    expect(tried).toEqual([
      '512x256 image/webp 0.85', '512x256 image/jpeg 0.85', '512x256 image/webp 0.7', '512x256 image/jpeg 0.7',
      '384x192 image/webp 0.85', '384x192 image/jpeg 0.85', '384x192 image/webp 0.7', '384x192 image/jpeg 0.7',
      '256x128 image/webp 0.85', '256x128 image/jpeg 0.85', '256x128 image/webp 0.7', '256x128 image/jpeg 0.7',
    ]);
    expect(result?.type).toBe('image/jpeg');
    expect(result?.size).toBe(PICTURE_MAX);
  });

  it('answers nothing when no result fits', async () => {
    let calls = 0;
    const result = await shrinkWith(600, 600, async (_w, _h, mime) => {
      calls++;
      return calls % 3 === 0 ? null : new Blob([new Uint8Array(PICTURE_MAX + 1)], { type: mime });
    });
    expect(result).toBeNull();
    expect(calls).toBe(16);
  });
});
