import { describe, expect, it } from 'vitest';
import {
  chooseVariant,
  codeName,
  emojiImage,
  isCustomEmoji,
  quickReactions,
  readRecent,
  readTone,
  searchRoots,
  splitEmoji,
  withRecent,
  type EmojiEntry,
  type EmojiTable,
  type ImageSet,
} from '../../src/lib/emoji';

// A small set standing in for the generated one, holding the shapes that matter.
const set: ImageSet = {
  images: new Set([
    '1f44d', '1f44d-1f3fb', '2764', '2764-fe0f-200d-1f525', '1f1fa-1f1f8', '1f1e9-1f1ea',
    '1f468', '1f469', '1f467', '1f468-200d-1f469-200d-1f467', '1f3f3-fe0f-200d-1f308',
    '1f3f3', '1f308', 'f0001', 'a9', '1f600',
  ]),
  shortcodes: new Set(['blobcat']),
};

describe('image of an emoji', () => {
  it.each<[string, string, string | null]>([
    ['single code point', '👍', '/emoji/1f44d.webp'],
    ['with a skin tone', '👍🏻', '/emoji/1f44d-1f3fb.webp'],
    ['selector dropped when the set lacks it', '❤️', '/emoji/2764.webp'],
    ['selector kept where the name has it', '❤️‍🔥', '/emoji/2764-fe0f-200d-1f525.webp'],
    ['selector put after the first code point', '❤‍🔥', '/emoji/2764-fe0f-200d-1f525.webp'],
    ['selector added to a bare flag sequence', '🏳‍🌈', '/emoji/1f3f3-fe0f-200d-1f308.webp'],
    ['flag', '🇺🇸', '/emoji/1f1fa-1f1f8.webp'],
    ['private-use image', '\u{f0001}', '/emoji/f0001.webp'],
    ['unknown sequence', '🦄', null],
    ['only a selector', '\ufe0f', null],
    ['empty', '', null],
    ['known shortcode', ':blobcat:', '/emoji/s/blobcat.webp'],
    ['unknown shortcode', ':smile:', null],
    ['upper case is no shortcode', ':Blobcat:', null],
  ])('%s', (_name, text, want) => {
    expect(emojiImage(text, set)).toBe(want);
  });

  it('names code points in lower-case hexadecimal', () => {
    expect(codeName('👨‍👩‍👧')).toBe('1f468-200d-1f469-200d-1f467');
    expect(codeName('©️')).toBe('a9-fe0f');
  });
});

type P = [kind: 'text' | 'emoji', text: string];
const pieces = (text: string, shortcodes = true): P[] =>
  splitEmoji(text, { shortcodes }, set).map((p) => [p.kind, p.text]);

describe('emoji in text', () => {
  it.each<[string, string, P[]]>([
    ['plain text', 'hello', [['text', 'hello']]],
    ['emoji between words', 'a👍b', [['text', 'a'], ['emoji', '👍'], ['text', 'b']]],
    ['the longest run with an image wins', '👍🏻!', [['emoji', '👍🏻'], ['text', '!']]],
    ['two flags side by side', '🇺🇸🇩🇪', [['emoji', '🇺🇸'], ['emoji', '🇩🇪']]],
    ['a lone regional indicator is text', '🇺x', [['text', '🇺x']]],
    ['family as one image', '👨‍👩‍👧', [['emoji', '👨‍👩‍👧']]],
    // the set lacks the four-person family: its people are drawn one by one
    ['family without an image falls apart', '👨‍👩‍👧‍👧',
      [['emoji', '👨‍👩‍👧'], ['text', '\u200d'], ['emoji', '👧']]],
    ['pictographic without an image is text', '🦄', [['text', '🦄']]],
    ['selector after an emoji belongs to it', '❤️ ok', [['emoji', '❤️'], ['text', ' ok']]],
    ['text-style pictographs count', '© 2026', [['emoji', '©'], ['text', ' 2026']]],
    ['digits never start an emoji', '1️⃣', [['text', '1️⃣']]],
    ['private-use start', 'x\u{f0001}', [['text', 'x'], ['emoji', '\u{f0001}']]],
    ['known shortcode', 'hi :blobcat: there', [['text', 'hi '], ['emoji', ':blobcat:'], ['text', ' there']]],
    ['unknown shortcode stays text', 'at 12:30:45 :smile:', [['text', 'at 12:30:45 :smile:']]],
    ['a failed shortcode does not hide the next', ':x:blobcat:', [['text', ':x'], ['emoji', ':blobcat:']]],
    ['shortcode after an emoji', '😀:blobcat:', [['emoji', '😀'], ['emoji', ':blobcat:']]],
  ])('%s', (_name, text, want) => {
    expect(pieces(text)).toEqual(want);
  });

  it('runs never reach past 12 code points', () => {
    const long = '👨' + '\u200d👨'.repeat(6); // 13 code points, none joined in the set
    const thirteen: ImageSet = { images: new Set(['1f468', codeName(long)]), shortcodes: new Set() };
    const got = splitEmoji(long, {}, thirteen).filter((p) => p.kind === 'emoji');
    expect(got).toHaveLength(7);
  });

  it('leaves shortcodes as text when asked to', () => {
    expect(pieces(':blobcat: 👍', false)).toEqual([['text', ':blobcat: '], ['emoji', '👍']]);
  });

  it('gives every emoji the path of its image', () => {
    expect(splitEmoji('👍🏻', {}, set)).toEqual([{ kind: 'emoji', text: '👍🏻', src: '/emoji/1f44d-1f3fb.webp' }]);
  });
});

describe('custom emoji', () => {
  it.each<[string, boolean]>([
    [':blobcat:', true],
    ['\u{f0001}', true],
    ['\u{10fffd}', true],
    ['👍', false],
    ['\u{effff}', false],
  ])('%j', (text, want) => {
    expect(isCustomEmoji(text)).toBe(want);
  });
});

describe('variant choice', () => {
  // 0 base; 1..2 skin tones; 3 mixed tones (panel only); 4 a form; 5 tone with a form
  const entries: EmojiEntry[] = [
    ['b', 'b', 'base', 'default', '', 'b'],
    ['h1', 'h1', 'light', 'h1', '', 'h1'],
    ['h2', 'h2', 'medium light', 'h2', '', 'h2'],
    ['mix', 'mix', 'mixed', '', '', 'mix'],
    ['paw', 'paw', 'paw', '', 'paw', 'paw'],
    ['h2paw', 'h2paw', 'h2 paw', 'h2', 'paw', 'h2paw'],
  ];
  const root = [0, 1, 2, 3, 4, 5];
  it.each<[string, string, string, number]>([
    ['nothing stored', '', '', 0],
    ['colour only', 'h1', '', 1],
    ['colour and form together', 'h2', 'paw', 5],
    ['colour with a form the root lacks', 'h1', 'hoof', 1],
    ['form only', '', 'paw', 4],
    ['form the root lacks', '', 'hoof', 0],
    ['colour the root lacks', 'h5', '', 0],
    ['plain colours chosen back', 'default', '', 0],
  ])('%s', (_name, c, m, want) => {
    expect(chooseVariant(root, entries, { c, m })).toBe(want);
  });

  it('a root without variants always gives its base', () => {
    expect(chooseVariant([3], entries, { c: 'h1', m: 'paw' })).toBe(3);
  });
});

describe('recent list on reading', () => {
  it.each<[string, string | null, string[]]>([
    ['nothing stored', null, []],
    ['not JSON', '[👍', []],
    ['not a list', '{"a":"👍"}', []],
    ['a JSON text', '"👍"', []],
    ['keeps order, newest first', '["😀","👍"]', ['😀', '👍']],
    ['drops entries without an image and other types', '["🦄",1,null,"👍",":smile:",":blobcat:"]', ['👍', ':blobcat:']],
    ['drops repeats', '["👍","😀","👍"]', ['👍', '😀']],
  ])('%s', (_name, raw, want) => {
    expect(readRecent(raw, set)).toEqual(want);
  });

  it('keeps the first 32 of a long list', () => {
    const list = Array.from({ length: 40 }, (_, i) => String.fromCodePoint(0xf0000 + i));
    const wide: ImageSet = { images: new Set(list.map(codeName)), shortcodes: new Set() };
    expect(readRecent(JSON.stringify(list), wide)).toEqual(list.slice(0, 32));
  });

  it('puts a pick first, removing its older place and keeping 32', () => {
    const list = Array.from({ length: 32 }, (_, i) => `e${i}`);
    const next = withRecent(list, 'e5');
    expect(next[0]).toBe('e5');
    expect(next.filter((e) => e === 'e5')).toHaveLength(1);
    expect(next).toHaveLength(32);
    const fresh = withRecent(list, 'new');
    expect(fresh).toHaveLength(32);
    expect(fresh.at(-1)).toBe('e30');
  });
});

describe('stored colour and form', () => {
  it.each<[string | null, { c: string; m: string }]>([
    [null, { c: '', m: '' }],
    ['nonsense', { c: '', m: '' }],
    ['[1]', { c: '', m: '' }],
    ['{"c":"h3"}', { c: 'h3', m: '' }],
    ['{"c":"h3","m":"paw"}', { c: 'h3', m: 'paw' }],
    ['{"c":3,"m":null}', { c: '', m: '' }],
  ])('%j', (raw, want) => {
    expect(readTone(raw)).toEqual(want);
  });
});

describe('search', () => {
  const table: EmojiTable = {
    entries: [
      ['😂', 'joy', 'face with tears of joy', '', '', '1f602'],
      ['👍', 'thumbsup', 'thumbs up', 'default', '', '1f44d'],
      ['👍🏻', 'thumbsup_tone1', 'thumbs up: light skin tone', 'h1', '', '1f44d-1f3fb'],
      ['🍕', 'pizza', 'pizza', '', '', '1f355'],
      ['🧑‍🚀', 'astronaut', 'astronaut', '', '', '1f9d1-200d-1f680'],
    ],
    categories: [
      { id: 'smileys', name: 'Smileys and hands', roots: [[0], [1, 2]] },
      { id: 'food', name: 'Food, drink, and herbs', roots: [[3]] },
      { id: 'people', name: 'People', roots: [[4]] },
    ],
  };
  const bases = (q: string) => searchRoots(table, q).map((r) => table.entries[r[0]][0]);
  it.each<[string, string[]]>([
    ['JOY', ['😂']],
    [' :pizza: ', ['🍕']],
    ['thumbs up', ['👍']], // the description, matching only the base
    ['thumbs_up', []],
    ['tone1', []], // short names of variants are not searched
    ['a', ['😂', '🍕', '🧑‍🚀']], // category order
  ])('%j', (q, want) => {
    expect(bases(q)).toEqual(want);
  });

  it('turns blanks into underscores for short names', () => {
    const t2: EmojiTable = { entries: [['🔥', 'fire_flame', 'hot', '', '', '1f525']], categories: [{ id: 'x', name: 'X', roots: [[0]] }] };
    expect(searchRoots(t2, 'fire flame')).toEqual([[0]]);
  });

  it('gives at most 240 results', () => {
    const entries: EmojiEntry[] = Array.from({ length: 300 }, (_, i) => [`e${i}`, `n${i}`, `cat ${i}`, '', '', `x${i}`]);
    const big: EmojiTable = { entries, categories: [{ id: 'a', name: 'A', roots: entries.map((_, i) => [i]) }] };
    const got = searchRoots(big, 'cat');
    expect(got).toHaveLength(240);
    expect(got[239]).toEqual([239]);
  });
});

describe('the generated set', () => {
  it('offers the quick reactions it has pictures for, in order', () => {
    const quick = quickReactions();
    expect(quick.length).toBeGreaterThan(10);
    expect(quick[0]).toBe('🥰');
    expect(quick.every((e) => emojiImage(e) !== null)).toBe(true);
  });

  it('knows no shortcode-only pictures', () => {
    expect(emojiImage(':smile:')).toBeNull();
  });

  it('holds the common sequences', () => {
    expect(emojiImage('🏳️‍🌈')).toBe('/emoji/1f3f3-fe0f-200d-1f308.webp');
    expect(emojiImage('❤️')).toBe('/emoji/2764.webp');
  });
});
