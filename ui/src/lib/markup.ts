// Message markup: bodies travel as plain text, and the page turns the few markers people type
// (**bold**, *italic*, _italic_, ~~strike~~, `code`, ``` blocks, > quotes, https links) into a
// tree of nodes that the display builds from text. Markup never spans lines.

export type Inline =
  | { type: 'text'; text: string }
  | { type: 'bold'; children: Inline[] }
  | { type: 'italic'; children: Inline[] }
  | { type: 'strike'; children: Inline[] }
  | { type: 'code'; text: string }
  | { type: 'link'; url: string }
  | { type: 'br' };

export type Block =
  | { type: 'paragraph'; nodes: Inline[] } // its lines separated by 'br' nodes
  | { type: 'quote'; lines: Inline[][] }
  | { type: 'code'; text: string }
  | { type: 'blank' };

type Kind = 'bold' | 'italic' | 'strike';

const FENCE = '```';

export function parseBlocks(body: string): Block[] {
  const blocks: Block[] = [];
  if (!body) return blocks;
  const lines = body.split('\n').map((l) => (l.endsWith('\r') ? l.slice(0, -1) : l));
  let para: Inline[] | null = null;
  let quote: Inline[][] | null = null;
  const close = () => {
    para = null;
    quote = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line.startsWith(FENCE)) {
      close();
      const code: string[] = [];
      i++;
      while (i < lines.length && lines[i].replace(/[ \t]+$/, '') !== FENCE) code.push(lines[i++]);
      blocks.push({ type: 'code', text: code.join('\n') });
    } else if (line.startsWith('>')) {
      para = null;
      const text = line.startsWith('> ') ? line.slice(2) : line.slice(1);
      if (!quote) {
        quote = [];
        blocks.push({ type: 'quote', lines: quote });
      }
      quote.push(parseInline(text));
    } else if (line === '') {
      close();
      blocks.push({ type: 'blank' });
    } else {
      quote = null;
      if (!para) {
        para = [];
        blocks.push({ type: 'paragraph', nodes: para });
      } else {
        para.push({ type: 'br' });
      }
      para.push(...parseInline(line));
    }
  }
  return blocks;
}

const ESCAPABLE = '\\*_~`>';
const MARKERS: [string, Kind][] = [
  ['**', 'bold'],
  ['~~', 'strike'],
  ['*', 'italic'],
  ['_', 'italic'],
];
const TRAILING = '.,:;!?\'"';

const isBlank = (c: string | undefined) => c === ' ' || c === '\t';
// Letters and digits of any script: every character from U+0080 on counts, so an underscore
// inside a word of any language never opens italics.
const isWord = (c: string | undefined) =>
  c !== undefined && (/[A-Za-z0-9]/.test(c) || c.charCodeAt(0) >= 0x80);

// The end of a link starting at `at` (which holds "https://"), or -1 when too short to be one.
function linkEnd(s: string, at: number): number {
  let end = at;
  let opening = 0;
  let closing = 0;
  while (end < s.length && !isBlank(s[end])) {
    if (s[end] === '(') opening++;
    else if (s[end] === ')') closing++;
    end++;
  }
  for (;;) {
    const last = s[end - 1];
    if (TRAILING.includes(last)) {
      end--;
    } else if (last === ')' && closing > opening) {
      closing--;
      end--;
    } else {
      break;
    }
  }
  return end - at > 8 ? end : -1;
}

// Positions a failed search for a marker went through. The search is a walk that depends only
// on where it stands, so a later search for the same marker that reaches one of them fails too;
// this keeps a line full of unclosed markers from costing a walk to its end per marker.
type Dead = Map<string, Uint8Array>;

// Where the closing marker for one opened at `from` (just past the opening marker) lies.
function findClose(s: string, from: number, marker: string, dead: Dead): number {
  let seen = dead.get(marker);
  if (!seen) dead.set(marker, (seen = new Uint8Array(s.length + 1)));
  const walked: number[] = [];
  let i = from;
  while (i < s.length) {
    if (seen[i]) break;
    walked.push(i);
    const c = s[i];
    if (c === '\\' && i + 1 < s.length && ESCAPABLE.includes(s[i + 1])) {
      i += 2;
      continue;
    }
    if (c === '`') {
      const end = s.indexOf('`', i + 1);
      if (end >= 0) {
        i = end + 1;
        continue;
      }
    }
    if (marker === '*' && s.startsWith('**', i)) {
      i += 2;
      continue;
    }
    if (
      i >= from + 1 &&
      s.startsWith(marker, i) &&
      !isBlank(s[i - 1]) &&
      !(marker === '_' && isWord(s[i + marker.length]))
    ) {
      return i;
    }
    i++;
  }
  for (const w of walked) seen[w] = 1;
  return -1;
}

export function parseInline(s: string, open: ReadonlySet<Kind> = new Set()): Inline[] {
  const out: Inline[] = [];
  const dead: Dead = new Map();
  let text = '';
  const flush = () => {
    if (text) out.push({ type: 'text', text });
    text = '';
  };
  let i = 0;
  while (i < s.length) {
    const c = s[i];
    if (c === '\\' && i + 1 < s.length && ESCAPABLE.includes(s[i + 1])) {
      text += s[i + 1];
      i += 2;
      continue;
    }
    if (c === '`') {
      const end = s.indexOf('`', i + 1);
      if (end < 0) {
        text += c;
        i++;
      } else {
        flush();
        out.push({ type: 'code', text: s.slice(i + 1, end) });
        i = end + 1;
      }
      continue;
    }
    if (s.startsWith('https://', i)) {
      const end = linkEnd(s, i);
      if (end > 0) {
        flush();
        out.push({ type: 'link', url: s.slice(i, end) });
        i = end;
        continue;
      }
    }
    const hit = MARKERS.find(([m]) => s.startsWith(m, i));
    if (hit) {
      const [marker, kind] = hit;
      const after = i + marker.length;
      const opens =
        !open.has(kind) &&
        after < s.length &&
        !isBlank(s[after]) &&
        !(marker === '_' && isWord(s[i - 1]));
      const end = opens ? findClose(s, after, marker, dead) : -1;
      if (end >= 0) {
        flush();
        const inner = new Set(open).add(kind);
        out.push({ type: kind, children: parseInline(s.slice(after, end), inner) });
        i = end + marker.length;
      } else {
        text += marker;
        i = after;
      }
      continue;
    }
    text += c;
    i++;
  }
  flush();
  return out;
}

// What a run of inline nodes reads as without its formatting; a line break is a blank.
function inlineText(nodes: Inline[]): string {
  let out = '';
  for (const node of nodes) {
    if (node.type === 'text' || node.type === 'code') out += node.text;
    else if (node.type === 'link') out += node.url;
    else if (node.type === 'br') out += ' ';
    else out += inlineText(node.children);
  }
  return out;
}

/**
 * A body as one line of plain text, for the places too small for formatting (the chat list,
 * reply quotes, the reply bar, notifications). It reads what the message view shows, so a
 * marker shows here exactly when it shows there: the markers that format go, quote marks go,
 * and the lines are joined with single blanks.
 */
export function plainText(body: string): string {
  const lines: string[] = [];
  for (const block of parseBlocks(body)) {
    if (block.type === 'paragraph') lines.push(inlineText(block.nodes));
    else if (block.type === 'quote') for (const line of block.lines) lines.push(inlineText(line));
    else if (block.type === 'code') lines.push(...block.text.split('\n'));
  }
  return lines.join(' ');
}
