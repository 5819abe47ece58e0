import { describe, expect, it } from 'vitest';
import { admitFiles, bytesToBase64, MAX_FILE_BYTES, readBase64, TOO_MANY } from '$lib/composer/files';

const file = (name: string, size = 10) => ({ name, size });
const many = (n: number) => Array.from({ length: n }, (_, i) => file(`f${i}.txt`));

describe('admitFiles', () => {
  it('takes files up to ten and refuses the eleventh with one line', () => {
    const first = admitFiles([], many(10));
    expect(first.files).toHaveLength(10);
    expect(first.errors).toEqual([]);
    const more = admitFiles(first.files, [file('x.txt'), file('y.txt')]);
    expect(more.files).toEqual(first.files);
    expect(more.errors).toEqual([TOO_MANY]);
    expect(TOO_MANY).toBe('At most 10 files at a time.');
  });

  it.each([
    [MAX_FILE_BYTES, true, []],
    [MAX_FILE_BYTES + 1, false, ['big.bin is 67 MB: files can be at most 64 MiB.']],
    [65 * 1024 * 1024, false, ['big.bin is 68 MB: files can be at most 64 MiB.']],
    [Number.NaN, false, ['big.bin is 0 bytes: files can be at most 64 MiB.']],
  ])('a file of %d bytes is taken: %s', (size, taken, errors) => {
    const out = admitFiles([], [file('big.bin', size)]);
    expect(out.files.length).toBe(taken ? 1 : 0);
    expect(out.errors).toEqual(errors);
  });

  it('refuses a large file and still takes the small ones beside it', () => {
    const out = admitFiles(many(8), [file('big.bin', MAX_FILE_BYTES + 1), file('a'), file('b'), file('c')]);
    expect(out.files.map((f) => f.name).slice(8)).toEqual(['a', 'b']);
    expect(out.errors).toEqual(['big.bin is 67 MB: files can be at most 64 MiB.', TOO_MANY]);
  });
});

describe('reading files as base64', () => {
  it.each([0, 1, 2, 3, 24_575, 24_576, 24_577, 100_000])('%d bytes match the standard encoding', (n) => {
    const bytes = new Uint8Array(n);
    for (let i = 0; i < n; i++) bytes[i] = (i * 131 + 7) & 0xff;
    let binary = '';
    for (const b of bytes) binary += String.fromCharCode(b);
    expect(bytesToBase64(bytes)).toBe(btoa(binary));
  });

  it('reads a blob', async () => {
    await expect(readBase64(new Blob(['hello']))).resolves.toBe('aGVsbG8=');
  });
});
