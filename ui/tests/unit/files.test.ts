import { afterEach, describe, expect, it } from 'vitest';
import {
  base64Blob, cachedUrl, fileKey, loadFile, loadPreviewImage, preloadPictures, previewKey, resetFiles,
} from '$lib/files/cache';
import { cardLine, savable, savedName, type CardState } from '$lib/files/card';
import {
  blobType, fileForm, messageFiles, messagePreviews, pictureType, playType, previewHost, videoType,
} from '$lib/files/kinds';
import {
  FIT, isDrag, keyAction, keyZoom, panned, pressZoom, WheelGather, wheelFactor, zoomAbout, zoomBy, zoomLabel,
  type View,
} from '$lib/files/zoom';
import type { Message } from '$lib/types';

describe('file types', () => {
  // [name, mime, picture type, video type, blob type]
  it.each([
    ['photo.JPG', 'application/octet-stream', 'image/jpeg', null, 'image/jpeg'],
    ['photo.JPG', 'text/plain', null, null, 'application/octet-stream'],
    ['photo.jpeg', '', 'image/jpeg', null, 'image/jpeg'],
    ['a.png', 'image/png', 'image/png', null, 'image/png'],
    ['a.txt', 'image/webp', 'image/webp', null, 'image/webp'],
    ['a.gif', '', 'image/gif', null, 'image/gif'],
    ['a.WebP', '', 'image/webp', null, 'image/webp'],
    ['vector.svg', 'image/svg+xml', null, null, 'application/octet-stream'],
    ['vector.svg', '', null, null, 'application/octet-stream'],
    ['page.png', 'text/html', null, null, 'application/octet-stream'],
    ['clip.mp4', '', null, 'video/mp4', 'video/mp4'],
    ['clip.M4V', 'application/octet-stream', null, 'video/mp4', 'video/mp4'],
    ['clip.webm', '', null, 'video/webm', 'video/webm'],
    ['clip.mov', '', null, 'video/quicktime', 'video/mp4'],
    ['clip', 'video/quicktime', null, 'video/quicktime', 'video/mp4'],
    ['clip.mkv', 'video/x-matroska', null, null, 'application/octet-stream'],
    ['no-extension', '', null, null, 'application/octet-stream'],
    ['trailing.', '', null, null, 'application/octet-stream'],
    ['constructor', '', null, null, 'application/octet-stream'],
    ['x.__proto__', '', null, null, 'application/octet-stream'],
  ])('%j as %j', (name, mime, picture, video, blob) => {
    const f = { name, mime };
    expect(pictureType(f)).toBe(picture);
    expect(videoType(f)).toBe(video);
    expect(blobType(f)).toBe(blob);
    expect(fileForm(f)).toBe(picture ? 'picture' : video ? 'video' : 'file');
  });

  it('plays QuickTime as MP4 and leaves the others', () => {
    expect([playType('video/quicktime'), playType('video/webm'), playType('video/mp4')])
      .toEqual(['video/mp4', 'video/webm', 'video/mp4']);
  });
});

describe('message items', () => {
  const msg = (extra: Partial<Message>): Message => ({ id: 'm', ts: 1, ...extra });

  it('keeps usable values and nulls the rest', () => {
    const files = messageFiles(msg({
      files: [
        { index: 0, name: 'a.png', mime: 'IMAGE/PNG', size: 10 },
        { index: -1, name: 'b', size: -5 },
        { index: 1.5, name: 7 as unknown as string, mime: null as unknown as string, size: 'big' as unknown as number },
        { index: '2' as unknown as number, name: 'c', size: Number.NaN },
        null as unknown as { name: string },
        'x' as unknown as { name: string },
      ],
    }));
    expect(files).toEqual([
      { index: 0, name: 'a.png', mime: 'image/png', size: 10 },
      { index: null, name: 'b', mime: '', size: null },
      { index: null, name: '', mime: '', size: null },
      { index: null, name: 'c', mime: '', size: null },
    ]);
  });

  it.each([
    ['deleted', { deleted: true }],
    ['unsupported', { unsupported: true }],
    ['files not a list', { files: { name: 'a' } as unknown as [] }],
  ])('shows no files when %s', (_, extra) => {
    expect(messageFiles(msg({ files: [{ index: 0, name: 'a' }], ...extra }))).toEqual([]);
  });

  it('keeps only https previews', () => {
    const previews = messagePreviews(msg({
      previews: [
        { index: 2, url: 'https://a.example/x', title: 'T', desc: 'D', image: true },
        { index: 3, url: 'http://a.example/' },
        { index: 4, url: 'javascript:alert(1)' },
        { index: 5, url: 'https://' },
        { index: 6, url: 'HTTPS://b.example', image: 'yes' as unknown as boolean },
      ],
    }));
    expect(previews).toEqual([
      { index: 2, url: 'https://a.example/x', title: 'T', desc: 'D', image: true },
      { index: 6, url: 'HTTPS://b.example', title: '', desc: '', image: false },
    ]);
  });

  it.each([
    ['https://example.com/a/b', 'example.com'],
    ['https://example.com?q=1', 'example.com'],
    ['https://example.com#top', 'example.com'],
    ['https://example.com:8443/x', 'example.com:8443'],
    ['https://example.com', 'example.com'],
    ['HTTPS://Example.com/', 'Example.com'],
  ])('the host of %j is %j', (url, host) => {
    expect(previewHost(url)).toBe(host);
  });
});

describe('card line', () => {
  const base: CardState = { failure: '', saved: '', loading: false, playFailed: false, size: 17_000_000 };
  it.each<[string, Partial<CardState>, string, boolean]>([
    ['failure first', { failure: 'this file has expired', saved: 'a', loading: true, playFailed: true }, 'this file has expired', true],
    ['then saved', { saved: 'a.pdf', loading: true, playFailed: true }, 'Saved as a.pdf', false],
    ['then loading', { loading: true, playFailed: true }, 'Loading…', false],
    ['then unplayable', { playFailed: true }, "Can't play here, save it to watch · 17 MB", false],
    ['else the size', {}, '17 MB', false],
    ['no usable size', { size: null }, '', false],
    ['unplayable without a size', { size: null, playFailed: true }, "Can't play here, save it to watch", false],
  ])('%s', (_, change, text, danger) => {
    expect(cardLine({ ...base, ...change })).toEqual({ text, danger });
  });

  it.each([
    ['this file has expired', false],
    ['this file was removed', false],
    ["this file isn't on its server anymore", false],
    ['the server is down', true],
    ['', true],
  ])('save after %j: %s', (failure, can) => {
    expect(savable(failure)).toBe(can);
  });

  it.each([
    ['/home/ann/Downloads/report.pdf', 'report.pdf'],
    ['/home/ann/Downloads/', 'Downloads'],
    ['report.pdf', 'report.pdf'],
    ['/tmp/a\\b.txt', 'a\\b.txt'],
  ])('saved path %j shows as %j', (path, name) => {
    expect(savedName(path)).toBe(name);
  });
});

describe('file cache', () => {
  afterEach(() => resetFiles());

  const PNG = 'iVBORw0KGgo=';

  it('turns base64 into a blob of the given type and refuses what is not base64', async () => {
    const blob = base64Blob('aGVsbG8=', 'image/png');
    expect(blob.type).toBe('image/png');
    expect(new TextDecoder().decode(await blob.arrayBuffer())).toBe('hello');
    for (const bad of ['a', 'not base64!', '<svg>', 42, null]) expect(() => base64Blob(bad, 'image/png')).toThrow();
  });

  it('fetches a file once, shares the request and keeps the URL under its key', async () => {
    const asked: unknown[] = [];
    let answer!: (v: unknown) => void;
    resetFiles({ file: (a) => { asked.push(a); return new Promise((done) => { answer = done; }); } });
    const f = { index: 2, name: 'p.JPG', mime: 'application/octet-stream' };
    const one = loadFile('c', 'm', f);
    const two = loadFile('c', 'm', f);
    expect(cachedUrl(fileKey('c', 'm', 2))).toBeNull();
    answer({ data: PNG, mime: 'text/html', name: 'p.JPG' });
    const [a, b] = await Promise.all([one, two]);
    expect(a).toBe(b);
    expect(a).toMatch(/^blob:/);
    expect(cachedUrl('c/m/2')).toBe(a);
    expect(await loadFile('c', 'm', f)).toBe(a);
    expect(asked).toEqual([{ chat: 'c', msg: 'm', index: 2 }]);
  });

  it('forgets a failure so the next asking tries again', async () => {
    let n = 0;
    resetFiles({ file: async () => { if (n++ === 0) throw new Error('offline'); return { data: PNG }; } });
    const f = { index: 0, name: 'a.png', mime: '' };
    await expect(loadFile('c', 'm', f)).rejects.toThrow('offline');
    expect(cachedUrl('c/m/0')).toBeNull();
    await expect(loadFile('c', 'm', f)).resolves.toMatch(/^blob:/);
    expect(n).toBe(2);
  });

  it('gives no URL to bytes of a type the page does not draw', async () => {
    resetFiles({ file: async () => ({ data: PNG }) });
    await expect(loadFile('c', 'm', { index: 0, name: 'a.pdf', mime: 'application/pdf' })).rejects.toThrow();
    expect(cachedUrl('c/m/0')).toBeNull();
  });

  it('takes preview pictures of the picture types only, under their own key', async () => {
    const answers: Record<number, unknown> = {
      0: { data: PNG, mime: 'image/png' }, 1: { data: PNG, mime: 'image/svg+xml' }, 2: { data: '<b>', mime: 'image/png' },
    };
    resetFiles({ preview: async ({ index }) => answers[index] });
    await expect(loadPreviewImage('c', 'm', 0)).resolves.toMatch(/^blob:/);
    await expect(loadPreviewImage('c', 'm', 1)).rejects.toThrow();
    await expect(loadPreviewImage('c', 'm', 2)).rejects.toThrow();
    expect(cachedUrl(previewKey('c', 'm', 0))).toMatch(/^blob:/);
    expect(previewKey('c', 'm', 0)).toBe('preview/c/m/0');
    expect(cachedUrl('c/m/0')).toBeNull();
  });

  it('preloads the small pictures of the last 30 messages only', async () => {
    const asked: string[] = [];
    resetFiles({ file: async ({ msg, index }) => { asked.push(`${msg}/${index}`); return { data: PNG }; } });
    const messages: Message[] = [];
    for (let i = 0; i < 32; i++) messages.push({ id: `m${i}`, ts: i, files: [{ index: 0, name: 'a.png', size: 100 }] });
    messages[31].files = [
      { index: 0, name: 'big.png', size: 4_194_305 },
      { index: 1, name: 'edge.png', size: 4_194_304 },
      { index: 2, name: 'doc.pdf', size: 10 },
      { index: 3, name: 'clip.webm', size: 10 },
      { index: -1, name: 'bad.png', size: 10 },
      { index: 4, name: 'nosize.png' },
    ];
    messages[30].deleted = true;
    messages[29].id = undefined;
    await preloadPictures('c', messages);
    expect(asked).toEqual([...Array.from({ length: 27 }, (_, i) => `m${i + 2}/0`), 'm31/1']);
  });
});

describe('zoom', () => {
  const close = (v: View, w: View) => {
    expect(v.zoom).toBeCloseTo(w.zoom, 9);
    expect(v.x).toBeCloseTo(w.x, 9);
    expect(v.y).toBeCloseTo(w.y, 9);
  };

  it('keeps the point under the pointer where it was', () => {
    // A point p of the picture shows at offset + zoom × p.
    const shown = (v: View, px: number, py: number) => [v.x + v.zoom * px, v.y + v.zoom * py];
    const cases: [View, number, number, number][] = [
      [FIT, 2, 100, -50], [{ zoom: 2, x: 30, y: -10 }, 3, -80, 40], [{ zoom: 4, x: -200, y: 90 }, 1.3, 10, 10],
    ];
    for (const [v, z, ux, uy] of cases) {
      const p = [(ux - v.x) / v.zoom, (uy - v.y) / v.zoom];
      const next = zoomAbout(v, z, ux, uy);
      expect(next.zoom).toBe(z);
      const [sx, sy] = shown(next, p[0], p[1]);
      expect(sx).toBeCloseTo(ux, 9);
      expect(sy).toBeCloseTo(uy, 9);
    }
  });

  it.each<[string, View, number, View]>([
    ['clamps above 8', { zoom: 6, x: 10, y: 10 }, 20, { zoom: 8, x: 10 * 8 / 6, y: 10 * 8 / 6 }],
    ['clamps below 1 and recentres', { zoom: 3, x: 50, y: 50 }, 0.2, FIT],
    ['zoom 1 recentres', { zoom: 3, x: 50, y: -50 }, 1, FIT],
    ['a zoom that is no number fits', { zoom: 3, x: 50, y: -50 }, Number.NaN, FIT],
  ])('%s', (_, v, z, want) => {
    close(zoomAbout(v, z), want);
  });

  it('lands exactly on the ends after steps back and forth', () => {
    let v: View = FIT;
    for (let i = 0; i < 3; i++) v = zoomBy(v, 1.5);
    for (let i = 0; i < 3; i++) v = zoomBy(v, 1 / 1.5);
    expect(v).toEqual(FIT);
    expect(zoomLabel(v.zoom)).toBe('Fit');
    for (let i = 0; i < 10; i++) v = keyZoom(v, 'in');
    expect(v.zoom).toBe(8);
    for (let i = 0; i < 10; i++) v = keyZoom(v, 'out');
    expect(v.zoom).toBe(1);
  });

  it.each([[1, 'Fit'], [1.5, '150%'], [2.25, '225%'], [1.953125, '195%'], [8, '800%']])('zoom %f reads %j', (z, text) => {
    expect(zoomLabel(z)).toBe(text);
  });

  it('zooms faster with Ctrl by four times, counting a line as 16 px', () => {
    const plain = Math.log(wheelFactor(-100, 0, false));
    const ctrl = Math.log(wheelFactor(-100, 0, true));
    expect(ctrl / plain).toBeCloseTo(4, 9);
    expect(wheelFactor(-100, 0, true)).toBeCloseTo(Math.exp(1), 9);
    expect(wheelFactor(100, 0, false)).toBeCloseTo(Math.exp(-0.25), 9);
    expect(wheelFactor(-3, 1, false)).toBeCloseTo(wheelFactor(-48, 0, false), 12);
    expect(wheelFactor(-1, 2, false, 500)).toBeCloseTo(wheelFactor(-500, 0, false), 12);
    expect(wheelFactor(Number.NaN, 0, true)).toBe(1);
  });

  it('gathers a frame of wheel events into one step at the last pointer position', () => {
    const g = new WheelGather();
    expect(g.add(wheelFactor(-40, 0, false), 5, 5)).toBe(true);
    expect(g.add(wheelFactor(-60, 0, false), 20, -10)).toBe(false);
    const v = g.apply(FIT);
    close(v, zoomAbout(FIT, Math.exp(0.25), 20, -10));
    expect(g.pending).toBe(false);
    expect(g.factor).toBe(1);
  });

  it('presses toggle between 2.5 at the point and fit', () => {
    const inside = pressZoom(FIT, 40, -20);
    close(inside, { zoom: 2.5, x: 40 - 40 * 2.5, y: -20 + 20 * 2.5 });
    expect(pressZoom(inside, 0, 0)).toEqual(FIT);
  });

  it('pans only while zoomed in, from where the press began', () => {
    expect(panned({ zoom: 2, x: 10, y: 10 }, 5, -7)).toEqual({ zoom: 2, x: 15, y: 3 });
    expect(panned(FIT, 50, 50)).toEqual(FIT);
    expect([isDrag(3, 0), isDrag(0, 4), isDrag(3, 3)]).toEqual([false, true, true]);
  });

  it.each<[string, Partial<KeyboardEvent>, ReturnType<typeof keyAction>]>([
    ['+', {}, 'in'], ['=', {}, 'in'], ['-', {}, 'out'], ['0', {}, 'fit'], ['Escape', {}, 'close'],
    ['+', { ctrlKey: true }, null], ['-', { metaKey: true }, null], ['0', { altKey: true }, null], ['a', {}, null],
  ])('key %j with %j', (key, mods, action) => {
    expect(keyAction({ key, ctrlKey: false, metaKey: false, altKey: false, ...mods })).toBe(action);
  });
});
