import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { firstUrl, LinkPreviewer, readPreview, urlHost } from '$lib/composer/linkpreview';

describe('firstUrl', () => {
  it.each<[string, string | null]>([
    ['no link here', null],
    ['http://plain.example is not offered', null],
    ['see https://a.example/page', 'https://a.example/page'],
    ['(https://a.example/c).', 'https://a.example/c'],
    ['https://a.example/c).', 'https://a.example/c'],
    ['ends "https://a.example/x?!\'"*_~`', 'https://a.example/x'],
    ['[https://a.example/y]', 'https://a.example/y'],
    ['<https://a.example/z>', 'https://a.example/z'],
    ['https://a.example/a?b=1&c=2#top next', 'https://a.example/a?b=1&c=2#top'],
    ['first https://one.example then https://two.example', 'https://one.example'],
    ['line\nhttps://n.example/\tx', 'https://n.example/'],
    ['https://', 'https://'],
  ])('%j -> %j', (text, url) => {
    expect(firstUrl(text)).toBe(url);
  });
});

describe('readPreview', () => {
  it.each<[string, unknown, unknown]>([
    ['null', null, null],
    ['a list', [], null],
    ['a text', 'x', null],
    ['full', { url: 'https://u', title: 'T', desc: 'D', image: { mime: 'image/png', data: 'AAAA' } },
      { url: 'https://u', title: 'T', desc: 'D', image: { mime: 'image/png', data: 'AAAA' } }],
    ['missing members', {}, { url: 'https://asked', title: '', desc: '', image: null }],
    ['a picture of another type is left out',
      { title: 'T', image: { mime: 'image/svg+xml', data: 'AAAA' } },
      { url: 'https://asked', title: 'T', desc: '', image: null }],
    ['data that is not base64 is left out',
      { title: 'T', image: { mime: 'image/png', data: 'AA"A' } },
      { url: 'https://asked', title: 'T', desc: '', image: null }],
    ['members of the wrong type read as empty', { title: 5, desc: {}, url: 3 },
      { url: 'https://asked', title: '', desc: '', image: null }],
  ])('%s', (_, answer, expected) => {
    expect(readPreview(answer, 'https://asked')).toEqual(expected);
  });

  it('names the host', () => {
    expect(urlHost('https://news.example:8443/a')).toBe('news.example:8443');
  });
});

describe('LinkPreviewer', () => {
  let asked: string[];
  let answers: Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>;
  let previewer: LinkPreviewer;

  beforeEach(() => {
    vi.useFakeTimers();
    asked = [];
    answers = new Map();
    previewer = new LinkPreviewer((url) => {
      asked.push(url);
      return new Promise((resolve, reject) => answers.set(url, { resolve, reject }));
    });
  });
  afterEach(() => vi.useRealTimers());

  const answer = async (url: string, value: unknown) => {
    answers.get(url)!.resolve(value);
    await vi.advanceTimersByTimeAsync(0);
  };

  it('fetches once the text has been still for 600 ms, and shows the answer', async () => {
    previewer.update('look https://a.example/p', true);
    vi.advanceTimersByTime(599);
    previewer.update('look https://a.example/p ok', true);
    vi.advanceTimersByTime(599);
    expect(asked).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(asked).toEqual(['https://a.example/p']);
    expect(previewer.state.fetching).toBe('https://a.example/p');
    await answer('https://a.example/p', { title: 'A page' });
    expect(previewer.state.fetching).toBe('');
    expect(previewer.state.preview?.title).toBe('A page');
    // More typing around the same link fetches nothing again.
    previewer.update('look https://a.example/p ok then', true);
    vi.advanceTimersByTime(5_000);
    expect(asked).toHaveLength(1);
    expect(previewer.previewFor('look https://a.example/p ok then')?.title).toBe('A page');
  });

  it.each([
    ['previews not allowed', 'https://a.example/p', false],
    ['a link of 8 characters or fewer', 'https://', true],
    ['no link', 'just words', true],
  ])('%s starts nothing', (_, text, allowed) => {
    previewer.update(text, allowed);
    vi.advanceTimersByTime(5_000);
    expect(asked).toEqual([]);
  });

  it('a link of 9 characters is fetched', () => {
    previewer.update('https://a', true);
    vi.advanceTimersByTime(600);
    expect(asked).toEqual(['https://a']);
  });

  it('drops the shown preview when the text names another link, and fetches that one', async () => {
    previewer.update('https://a.example/1', true);
    vi.advanceTimersByTime(600);
    await answer('https://a.example/1', { title: 'One' });
    previewer.update('https://b.example/2', true);
    expect(previewer.state.preview).toBeNull();
    vi.advanceTimersByTime(600);
    expect(asked).toEqual(['https://a.example/1', 'https://b.example/2']);
  });

  it('ignores an answer whose link is no longer the text\'s first link', async () => {
    previewer.update('https://a.example/1', true);
    vi.advanceTimersByTime(600);
    previewer.update('nothing now', true);
    expect(previewer.state.fetching).toBe('');
    await answer('https://a.example/1', { title: 'Late' });
    expect(previewer.state.preview).toBeNull();
    // The same link typed again is fetched again, since the first fetch was given up.
    previewer.update('https://a.example/1', true);
    vi.advanceTimersByTime(600);
    expect(asked).toEqual(['https://a.example/1', 'https://a.example/1']);
  });

  it('a failed fetch shows nothing and leaves the composer usable', async () => {
    previewer.update('https://a.example/1', true);
    vi.advanceTimersByTime(600);
    answers.get('https://a.example/1')!.reject(new Error('no answer'));
    await vi.advanceTimersByTimeAsync(0);
    expect(previewer.state).toEqual({ preview: null, shownUrl: '', fetching: '' });
  });

  it('after "Send without a preview" the same link never comes back', async () => {
    previewer.update('https://a.example/1', true);
    vi.advanceTimersByTime(600);
    await answer('https://a.example/1', { title: 'One' });
    previewer.dismiss();
    expect(previewer.state.preview).toBeNull();
    previewer.update('so https://a.example/1 again', true);
    previewer.update('so https://a.example/1 again!', true);
    vi.advanceTimersByTime(5_000);
    expect(asked).toHaveLength(1);
    expect(previewer.previewFor('so https://a.example/1 again!')).toBeNull();
  });

  it('dismissing while fetching drops the fetch and its link', async () => {
    previewer.update('https://a.example/1', true);
    vi.advanceTimersByTime(600);
    previewer.dismiss();
    await answer('https://a.example/1', { title: 'One' });
    expect(previewer.state.preview).toBeNull();
    previewer.update('https://a.example/1 ', true);
    vi.advanceTimersByTime(600);
    expect(asked).toHaveLength(1);
  });

  it('sends the preview only while the text still holds its link', async () => {
    previewer.update('https://a.example/1', true);
    vi.advanceTimersByTime(600);
    await answer('https://a.example/1', { title: 'One' });
    expect(previewer.previewFor('https://a.example/1')).not.toBeNull();
    expect(previewer.previewFor('the link is gone')).toBeNull();
  });
});
