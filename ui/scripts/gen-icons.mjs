// Extracts the page's icons from @carbon/icons (the 32-unit grid) into one module,
// src/lib/generated/icons.ts: {role: inner SVG markup}, all drawn on viewBox 0 0 32 32.
// A chosen file that is missing, or one drawn on another grid, fails the build by name.
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..');
const source = join(ui, 'node_modules', '@carbon', 'icons', 'svg', '32');

// role -> file name (without .svg)
export const choices = {
  'add-person': 'user--follow',
  group: 'group',
  more: 'overflow-menu--horizontal',
  'more-vertical': 'overflow-menu--vertical',
  search: 'search',
  close: 'close',
  'zoom-in': 'zoom--in',
  play: 'play',
  'zoom-out': 'zoom--out',
  attach: 'attachment',
  sent: 'checkmark',
  read: 'checkmark--outline',
  gauge: 'meter',
  device: 'laptop',
  reply: 'reply',
  react: 'face--add',
  edit: 'edit',
  trash: 'trash-can',
  flag: 'flag',
  mic: 'microphone',
  'mic-off': 'microphone--off',
  call: 'phone',
  hangup: 'phone--off',
  settings: 'settings',
  back: 'arrow--left',
  chevron: 'chevron--down',
  copy: 'copy',
  file: 'document',
  lock: 'locked',
  info: 'information',
  send: 'send',
  save: 'save',
  chats: 'chat',
  add: 'add',
  clock: 'time',
};

function inner(role, file) {
  const path = join(source, `${file}.svg`);
  if (!existsSync(path)) throw new Error(`icon "${role}": ${path} is missing`);
  const text = readFileSync(path, 'utf8');
  const open = /^\s*<svg\b([^>]*)>/.exec(text);
  if (!open || !/viewBox="0 0 32 32"/.test(open[1])) {
    throw new Error(`icon "${role}": ${path} is not drawn on the 32-unit grid`);
  }
  const end = text.lastIndexOf('</svg>');
  if (end < 0) throw new Error(`icon "${role}": ${path} is not a whole SVG`);
  return text
    .slice(open[0].length, end)
    .replace(/<title>[\s\S]*?<\/title>/g, '')
    // the set's invisible bounding boxes only pad the grid
    .replace(/<rect[^>]*data-name="&lt;Transparent Rectangle&gt;"[^>]*\/>/g, '')
    .replace(/<rect[^>]*fill="none"[^>]*\/>/g, '')
    .trim();
}

try {
  const out = {};
  for (const [role, file] of Object.entries(choices)) out[role] = inner(role, file);
  mkdirSync(join(ui, 'src', 'lib', 'generated'), { recursive: true });
  writeFileSync(
    join(ui, 'src', 'lib', 'generated', 'icons.ts'),
    '// Written by scripts/gen-icons.mjs from @carbon/icons; do not edit.\n' +
      `export const icons: Record<string, string> = ${JSON.stringify(out, null, 2)};\n`,
  );
} catch (e) {
  console.error(`gen-icons: ${e instanceof Error ? e.message : e}`);
  process.exit(1);
}
