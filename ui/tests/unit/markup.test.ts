import { describe, expect, it } from 'vitest';
import { parseBlocks, parseInline, plainText, type Block, type Inline } from '../../src/lib/markup';

// Compact notation for expected trees.
const t = (text: string): Inline => ({ type: 'text', text });
const b = (...children: Inline[]): Inline => ({ type: 'bold', children });
const i = (...children: Inline[]): Inline => ({ type: 'italic', children });
const s = (...children: Inline[]): Inline => ({ type: 'strike', children });
const code = (text: string): Inline => ({ type: 'code', text });
const link = (url: string): Inline => ({ type: 'link', url });
const br: Inline = { type: 'br' };
const para = (...nodes: Inline[]): Block => ({ type: 'paragraph', nodes });
const quote = (...lines: Inline[][]): Block => ({ type: 'quote', lines });
const block = (text: string): Block => ({ type: 'code', text });
const blank: Block = { type: 'blank' };

describe('inline markers', () => {
  it.each<[string, Inline[]]>([
    ['**bold**', [b(t('bold'))]],
    ['*it*', [i(t('it'))]],
    ['_it_', [i(t('it'))]],
    ['~~gone~~', [s(t('gone'))]],
    ['a **b** c', [t('a '), b(t('b')), t(' c')]],
    // italic holding a bold pair: the "**" are skipped while looking for the closing "*"
    ['*a **b** c*', [i(t('a '), b(t('b')), t(' c'))]],
    ['**a** **b**', [b(t('a')), t(' '), b(t('b'))]],
    ['**a *b* c**', [b(t('a '), i(t('b')), t(' c'))]],
    ['~~**x**~~', [s(b(t('x')))]],
    // a kind already open does not open again: the inner markers stay text
    ['*a _b_ c*', [i(t('a _b_ c'))]],
    // the blank-preceded "**" is not a closer; the next pair closes, and the inner pair is text
    ['**a **b** c**', [b(t('a **b')), t(' c**')]],
  ])('%j', (src, want) => {
    expect(parseInline(src)).toEqual(want);
  });
});

describe('opening and closing markers', () => {
  it.each<[string, string, Inline[]]>([
    ['blank after the opener', '2 * 3 * 4', [t('2 * 3 * 4')]],
    ['tab after the opener', '*\tx*', [t('*\tx*')]],
    ['opener at the end', 'end*', [t('end*')]],
    ['no closer', '**never', [t('**never')]],
    ['closer preceded by a blank is not one', '*a *', [t('*a *')]],
    ['first fitting closer wins, the blank-preceded one is passed', '*a * b*', [i(t('a * b'))]],
    ['empty content never closes', '****', [t('****')]],
    ['one character of content', '*x*', [i(t('x'))]],
    ['single tilde is text', '~a~', [t('~a~')]],
    ['underscores inside a word never open', 'snake_case_name', [t('snake_case_name')]],
    ['underscore after a digit', '1_a_', [t('1_a_')]],
    ['underscore after a non-ASCII letter', 'é_a_', [t('é_a_')]],
    ['underscore closer followed by a word character is passed', '_a_b_', [i(t('a_b'))]],
    ['underscore closer followed by a non-ASCII letter', '_a_é', [t('_a_é')]],
    ['underscore closer before punctuation', '(_a_).', [t('('), i(t('a')), t(').')]],
    ['asterisk inside a word opens', 'un*bel*ievable', [t('un'), i(t('bel')), t('ievable')]],
    ['escaped closer is skipped', '*a\\*b*', [i(t('a*b'))]],
    ['closer inside a code span is skipped', '*a `*` b*', [i(t('a '), code('*'), t(' b'))]],
    ['closer only inside a code span', '*a `b*`', [t('*a '), code('b*')]],
    ['an unclosed backtick does not hide a closer', '*a ` b*', [i(t('a ` b'))]],
    ['bold closes on the first pair', '**a**b**', [b(t('a')), t('b**')]],
    ['strike after a failed bold', '** ~~x~~', [t('** '), s(t('x'))]],
  ])('%s: %j', (_name, src, want) => {
    expect(parseInline(src)).toEqual(want);
  });
});

describe('escapes and code spans', () => {
  it.each<[string, Inline[]]>([
    ['\\*not\\*', [t('*not*')]],
    ['\\\\', [t('\\')]],
    ['\\_\\~\\`\\>', [t('_~`>')]],
    ['\\a stays', [t('\\a stays')]],
    ['trailing \\', [t('trailing \\')]],
    ['`**raw**`', [code('**raw**')]],
    ['a `b` c `d`', [t('a '), code('b'), t(' c '), code('d')]],
    ['lone ` tick', [t('lone ` tick')]],
    ['`\\*`', [code('\\*')]],
    ['\\`not code`', [t('`not code`')]],
  ])('%j', (src, want) => {
    expect(parseInline(src)).toEqual(want);
  });
});

describe('links', () => {
  it.each<[string, Inline[]]>([
    ['https://a.b/c', [link('https://a.b/c')]],
    ['see https://a.b/c now', [t('see '), link('https://a.b/c'), t(' now')]],
    ['https://a.b/c).', [link('https://a.b/c'), t(').')]],
    ['(https://a.b/c)', [t('('), link('https://a.b/c'), t(')')]],
    ['https://en.x/Foo_(bar)', [link('https://en.x/Foo_(bar)')]],
    ['(https://en.x/Foo_(bar))', [t('('), link('https://en.x/Foo_(bar)'), t(')')]],
    ['https://a.b/c?!\'",;:', [link('https://a.b/c'), t('?!\'",;:')]],
    ['https://a.b\tx', [link('https://a.b'), t('\tx')]],
    ['https://', [t('https://')]],
    ['https://.', [t('https://.')]],
    ['https://x', [link('https://x')]],
    ['http://a.b/c', [t('http://a.b/c')]],
    // markers inside a link are part of its address
    ['https://a.b/*x*', [link('https://a.b/*x*')]],
    // the marker comes first: the link is found inside the bold text
    ['**https://a.b/c**', [b(link('https://a.b/c'))]],
    ['**see https://a.b/c**', [b(t('see '), link('https://a.b/c'))]],
  ])('%j', (src, want) => {
    expect(parseInline(src)).toEqual(want);
  });
});

describe('blocks', () => {
  it.each<[string, string, Block[]]>([
    ['empty body', '', []],
    ['one line', 'hi', [para(t('hi'))]],
    ['lines of a paragraph', 'a\nb', [para(t('a'), br, t('b'))]],
    ['carriage returns removed', 'a\r\nb\r', [para(t('a'), br, t('b'))]],
    ['blank line between paragraphs', 'a\n\nb', [para(t('a')), blank, para(t('b'))]],
    ['trailing line feed', 'a\n', [para(t('a')), blank]],
    ['spaces-only line stays paragraph text', 'a\n  ', [para(t('a'), br, t('  '))]],
    ['quote then paragraph', '> quote\ntext', [quote([t('quote')]), para(t('text'))]],
    ['quote without the blank', '>quote', [quote([t('quote')])]],
    ['only one blank removed', '>  two', [quote([t(' two')])]],
    ['empty quote line', '>', [quote([])]],
    ['quote lines join', '> a\n> **b**', [quote([t('a')], [b(t('b'))])]],
    ['paragraph then quote', 'a\n> b', [para(t('a')), quote([t('b')])]],
    ['blank ends a quote', '> a\n\n> b', [quote([t('a')]), blank, quote([t('b')])]],
    ['code block', '```\nx *y*\n```', [block('x *y*')]],
    ['rest of the fence line ignored', '```ts\nlet a;\n```', [block('let a;')]],
    ['closing fence with trailing blanks', '```\na\n``` \t\nb', [block('a'), para(t('b'))]],
    ['text after a closing fence reopens', '```\na\n```x\nb', [block('a\n```x\nb')]],
    ['unclosed fence takes the rest', 'p\n```\n> a\n\nb', [para(t('p')), block('> a\n\nb')]],
    ['empty code block', '```\n```', [block('')]],
    ['fence ends a paragraph and a quote', 'a\n```\nc\n```\n> q\n```\nd', [para(t('a')), block('c'), quote([t('q')]), block('d')]],
    ['code keeps blank lines and CR removal', '```\r\na\r\n\r\nb\r\n```', [block('a\n\nb')]],
    ['markup does not span lines', '**a\nb**', [para(t('**a'), br, t('b**'))]],
  ])('%s', (_name, src, want) => {
    expect(parseBlocks(src)).toEqual(want);
  });
});

// The parser remembers where failed searches for a closing marker went, so that a line full of
// unclosed markers stays linear. This plain reference walks every search to the end; both must
// agree on lines built from the characters that matter.
function reference(s: string, open: Set<string> = new Set()): Inline[] {
  const blankAt = (k: number) => s[k] === ' ' || s[k] === '\t';
  const word = (k: number) => k >= 0 && k < s.length && (/[A-Za-z0-9]/.test(s[k]) || s.charCodeAt(k) >= 0x80);
  const esc = (k: number) => s[k] === '\\' && k + 1 < s.length && '\\*_~`>'.includes(s[k + 1]);
  const out: Inline[] = [];
  let text = '';
  const flush = () => { if (text) out.push(t(text)); text = ''; };
  let k = 0;
  while (k < s.length) {
    if (esc(k)) { text += s[k + 1]; k += 2; continue; }
    if (s[k] === '`') {
      const e = s.indexOf('`', k + 1);
      if (e < 0) { text += '`'; k++; } else { flush(); out.push(code(s.slice(k + 1, e))); k = e + 1; }
      continue;
    }
    if (s.startsWith('https://', k)) {
      let e = k;
      while (e < s.length && !blankAt(e)) e++;
      for (;;) {
        const u = s.slice(k, e);
        if ('.,:;!?\'"'.includes(u.at(-1)!)) e--;
        else if (u.endsWith(')') && u.split(')').length > u.split('(').length) e--;
        else break;
      }
      if (e - k > 8) { flush(); out.push(link(s.slice(k, e))); k = e; continue; }
    }
    const m = ['**', '~~', '*', '_'].find((x) => s.startsWith(x, k));
    if (m) {
      const kind = m === '**' ? 'bold' : m === '~~' ? 'strike' : 'italic';
      const from = k + m.length;
      let close = -1;
      if (!open.has(kind) && from < s.length && !blankAt(from) && !(m === '_' && word(k - 1))) {
        for (let j = from; j < s.length; ) {
          if (esc(j)) { j += 2; continue; }
          if (s[j] === '`' && s.indexOf('`', j + 1) >= 0) { j = s.indexOf('`', j + 1) + 1; continue; }
          if (m === '*' && s.startsWith('**', j)) { j += 2; continue; }
          if (j > from && s.startsWith(m, j) && !blankAt(j - 1) && !(m === '_' && word(j + m.length))) { close = j; break; }
          j++;
        }
      }
      if (close >= 0) {
        flush();
        const inner = s.slice(from, close);
        const children = (reference as (x: string, o: Set<string>) => Inline[])(inner, new Set(open).add(kind));
        out.push({ type: kind, children } as Inline);
        k = close + m.length;
      } else {
        text += m;
        k = from;
      }
      continue;
    }
    text += s[k];
    k++;
  }
  flush();
  return out;
}

describe('lines of many markers', () => {
  // A fixed seed: the same lines on every run.
  let seed = 20261216;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const pieces = ['*', '**', '_', '~~', '~', '`', '\\', ' ', 'a', 'é', '(', ')', '.', 'https://x.y/', 'b_c'];
  const lines = Array.from({ length: 3000 }, () =>
    Array.from({ length: 1 + Math.floor(next() * 24) }, () => pieces[Math.floor(next() * pieces.length)]).join(''));

  it('parse as the plain walk does', () => {
    for (const line of lines) expect(parseInline(line), JSON.stringify(line)).toEqual(reference(line));
  });

  it.each<[string, Inline[]]>([
    ['*a *b *c', [t('*a *b *c')]],
    ['_a _b _c_', [i(t('a _b _c'))]],
    ['*`*` *b*', [i(code('*'), t(' *b'))]],
    ['*a ** *b', [t('*a ** *b')]],
  ])('%j', (src, want) => {
    expect(parseInline(src)).toEqual(want);
  });
});

// The one-line text of the chat list, reply quotes, the reply bar and notifications: a marker
// is gone exactly when the message view formats it.
describe('plainText', () => {
  it.each<[string, string, string]>([
    ['bold', 'a **b** c', 'a b c'],
    ['italic with asterisks', 'a *b* c', 'a b c'],
    ['italic with underscores', 'a _b_ c', 'a b c'],
    ['strike', 'a ~~b~~ c', 'a b c'],
    ['code span, its markers literal', '`**x**` y', '**x** y'],
    ['nested', '*a **b** c*', 'a b c'],
    ['two bold runs', '**a** **b**', 'a b'],
    ['underscores inside a word stay', 'snake_case_name', 'snake_case_name'],
    ['an underscore pair around words of a name', 'my_var_name and _it_', 'my_var_name and it'],
    ['blanks after asterisks stay text', '2 * 3 * 4', '2 * 3 * 4'],
    ['escapes show their character', '\\*not\\* \\_this\\_', '*not* _this_'],
    ['markup never spans lines', '**across\nlines**', '**across lines**'],
    ['a link keeps its address', 'see https://a.b/c_d_e.', 'see https://a.b/c_d_e.'],
    ['quote marks go', '> quoted\nreply', 'quoted reply'],
    ['a quote mark without a blank', '>no blank', 'no blank'],
    ['a quote keeps a second blank', '>  two blanks', ' two blanks'],
    ['quoted markup', '> _so_ **sure**', 'so sure'],
    ['a code block keeps its lines', '```\nlet x = *1*\n```\nafter', 'let x = *1* after'],
    ['an unclosed code block runs to the end', '```js\na\nb', 'a b'],
    ['empty lines join as one blank', 'a\n\nb', 'a b'],
    ['a carriage return ending a line goes', 'a\r\nb', 'a b'],
    ['shortcodes stay for the emoji images', ':smile: _hi_', ':smile: hi'],
    ['empty', '', ''],
  ])('%s', (_, body, expected) => {
    expect(plainText(body)).toBe(expected);
  });
});
