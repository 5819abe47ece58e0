// Builds Corvane's emoji set from emojibase-data (names, descriptions, groups, skin tones,
// shortcodes) and @twemoji/svg (the pictures):
//   static/emoji/{code points}.webp        one picture per image, 72 x 72 lossless WebP
//                                          (no shortcode-only pictures: static/emoji/s/ stays away)
//   src/lib/generated/emoji-names.ts       the image names, so the page knows without a request
//                                          which pictures exist (shortcode-only names: none)
//   src/lib/generated/emoji-table.ts       the picker's table, loaded on first use as its own chunk
// The conversion is skipped while src/lib/generated/emoji-stamp.json matches the package
// versions, the picture size and the list of pictures, so rebuilds stay fast. A missing
// package stops the build.
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(import.meta.url);
const uiDir = dirname(dirname(here));
const require = createRequire(here);

function need(name) {
  try {
    return require.resolve(name);
  } catch {
    console.error(`gen-emoji: the package file "${name}" is missing; run "npm ci" in ui/`);
    process.exit(1);
  }
}

const dataPath = need('emojibase-data/en/data.json');
const shortcodePath = need('emojibase-data/en/shortcodes/emojibase.json');
const basePkgPath = need('emojibase-data/package.json');
const svgPkgPath = need('@twemoji/svg/package.json');
const svgDir = dirname(svgPkgPath);
need('sharp');
const { default: sharp } = await import('sharp');

const SIZE = 72;
const outDir = join(uiDir, 'static', 'emoji');
const genDir = join(uiDir, 'src', 'lib', 'generated');
// Outside static/, so that the stamp never ships with the pictures.
const stampPath = join(genDir, 'emoji-stamp.json');

const readJson = (p) => JSON.parse(readFileSync(p, 'utf8'));
const data = readJson(dataPath);
const shortcodes = readJson(shortcodePath);
if (!Array.isArray(data) || data.length === 0) fail('emojibase-data/en/data.json holds no emoji');

const svgNames = readdirSync(svgDir)
  .filter((f) => f.endsWith('.svg'))
  .map((f) => f.slice(0, -4))
  .sort();
if (svgNames.length === 0) fail('@twemoji/svg holds no pictures');
const imageSet = new Set(svgNames);

function fail(text) {
  console.error(`gen-emoji: ${text}`);
  process.exit(1);
}

// The same three lookups the page makes: as written, without U+FE0F, and with U+FE0F after
// the first code point.
function imageFor(hex) {
  const seq = hex.toLowerCase();
  if (imageSet.has(seq)) return seq;
  const bare = seq.split('-').filter((p) => p !== 'fe0f');
  if (imageSet.has(bare.join('-'))) return bare.join('-');
  const withSelector = [bare[0], 'fe0f', ...bare.slice(1)].join('-');
  return imageSet.has(withSelector) ? withSelector : null;
}

function shortName(e) {
  const sc = shortcodes[e.hexcode];
  const first = Array.isArray(sc) ? sc[0] : sc;
  if (typeof first === 'string' && first) return first;
  return String(e.label).toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_|_$/g, '');
}

// --- categories -----------------------------------------------------------------------------

const CATEGORIES = [
  ['smileys', 'Smileys and hands'],
  ['people', 'People'],
  ['nature', 'Nature'],
  ['food', 'Food, drink, and herbs'],
  ['activities', 'Activities and clothing'],
  ['travel', 'Travel and places'],
  ['objects', 'Objects'],
  ['symbols', 'Symbols'],
  ['gender', 'Gender, sexuality, and relationships'],
  ['utilities', 'Utilities'],
  // The extra drawings of the set we once planned have no package here; the category stays.
  ['mutant', 'Mutant extras'],
];

const groupKey = new Map();
const subgroupKey = new Map();
{
  const messages = readJson(need('emojibase-data/en/messages.json'));
  for (const g of messages.groups) groupKey.set(g.order, g.key);
  for (const s of messages.subgroups) subgroupKey.set(s.order, s.key);
}

const HANDS = new Set(['hand-fingers-open', 'hand-fingers-partial', 'hand-single-finger',
  'hand-fingers-closed', 'hands', 'hand-prop']);
const UTILITY_SUBGROUPS = new Set(['arrow', 'keycap', 'alphanum', 'math', 'punctuation',
  'currency', 'geometric']);
const GENDER_SUBGROUPS = new Set(['family', 'gender']);
const PRIDE_FLAGS = new Set(['1F3F3-FE0F-200D-1F308', '1F3F3-FE0F-200D-26A7-FE0F']);
const HERBS = new Set(['1F33F']);

function categoryOf(e) {
  const group = groupKey.get(e.group);
  const sub = subgroupKey.get(e.subgroup);
  if (PRIDE_FLAGS.has(e.hexcode) || GENDER_SUBGROUPS.has(sub)) return 'gender';
  if (HERBS.has(e.hexcode)) return 'food';
  switch (group) {
    case 'smileys-emotion': return 'smileys';
    case 'people-body': return HANDS.has(sub) ? 'smileys' : 'people';
    case 'component': return 'utilities';
    case 'animals-nature': return 'nature';
    case 'food-drink': return 'food';
    case 'travel-places': return 'travel';
    case 'activities': return 'activities';
    case 'objects': return sub === 'clothing' ? 'activities' : 'objects';
    case 'symbols': return UTILITY_SUBGROUPS.has(sub) ? 'utilities' : 'symbols';
    case 'flags': return sub === 'flag' ? 'symbols' : 'travel';
    default: return 'utilities'; // the lone regional indicators have no group
  }
}

// --- the table ------------------------------------------------------------------------------

// A skin tone of one person, or the same tone for everyone in it, is a colour the stored choice
// can pick; mixed tones are offered in the variant panel only, with no colour.
function toneColour(tone) {
  const tones = Array.isArray(tone) ? tone : [tone];
  const t = tones[0];
  if (!Number.isInteger(t) || t < 1 || t > 5 || tones.some((x) => x !== t)) return '';
  return `h${t}`;
}

const entries = [];
const roots = new Map(CATEGORIES.map(([id]) => [id, []]));
// Emoji moved into a category from a group the data sorts earlier go after its own emoji, so
// that each section (and its navigation button) starts with what it is named for.
const tails = new Map(CATEGORIES.map(([id]) => [id, []]));
const trailing = (e) => HERBS.has(e.hexcode) || groupKey.get(e.group) === 'component';
let dropped = 0;
const ordered = [...data].sort((a, b) => (a.order ?? 1e9) - (b.order ?? 1e9));
for (const e of ordered) {
  const image = imageFor(e.hexcode);
  if (!image) {
    dropped += 1 + (e.skins?.length ?? 0);
    continue;
  }
  const skins = (e.skins ?? []).map((s) => ({ s, image: imageFor(s.hexcode) }));
  const kept = skins.filter((x) => x.image);
  dropped += skins.length - kept.length;
  const root = [entries.length];
  entries.push([e.emoji, shortName(e), e.label, kept.length ? 'default' : '', '', image]);
  for (const { s, image: img } of kept) {
    root.push(entries.length);
    entries.push([s.emoji, shortName(s), s.label, toneColour(s.tone), '', img]);
  }
  (trailing(e) ? tails : roots).get(categoryOf(e)).push(root);
}

const categories = CATEGORIES.map(([id, name]) => ({ id, name, roots: [...roots.get(id), ...tails.get(id)] }));

// --- generated modules ----------------------------------------------------------------------

function writeIfChanged(path, text) {
  if (existsSync(path) && readFileSync(path, 'utf8') === text) return;
  writeFileSync(path, text);
}

mkdirSync(genDir, { recursive: true });
writeIfChanged(join(genDir, 'emoji-names.ts'),
  '// Generated by scripts/gen-emoji.mjs; do not edit.\n' +
  `export const imageNames: string[] = ${JSON.stringify(svgNames.join(' '))}.split(' ');\n` +
  '// Emoji that exist only as shortcodes: none in this set.\n' +
  'export const shortcodeNames: string[] = [];\n');
writeIfChanged(join(genDir, 'emoji-table.ts'),
  '// Generated by scripts/gen-emoji.mjs; do not edit.\n' +
  "import type { EmojiCategory, EmojiEntry } from '$lib/emoji/types';\n" +
  `export const entries: EmojiEntry[] = ${JSON.stringify(entries)};\n` +
  `export const categories: EmojiCategory[] = ${JSON.stringify(categories)};\n`);

// --- pictures -------------------------------------------------------------------------------

const version = (p) => readJson(p).version;
const stamp = JSON.stringify({
  emojibase: version(basePkgPath),
  twemoji: version(svgPkgPath),
  sharp: version(need('sharp/package.json')),
  size: SIZE,
  encoding: 'webp lossless, density 144',
  images: createHash('sha256').update(svgNames.join(' ')).digest('hex'),
});

const upToDate = existsSync(stampPath) && readFileSync(stampPath, 'utf8') === stamp &&
  svgNames.every((n) => existsSync(join(outDir, `${n}.webp`)));

if (!upToDate) {
  const started = Date.now();
  rmSync(outDir, { recursive: true, force: true });
  mkdirSync(outDir, { recursive: true });
  sharp.concurrency(1);
  const workers = Math.max(1, Math.min(4, availableParallelism() - 1));
  let next = 0;
  const failures = [];
  async function worker() {
    while (next < svgNames.length) {
      const name = svgNames[next++];
      try {
        // The pictures are drawn on a 36-unit grid; twice the default density renders them
        // at 72 px without scaling up a smaller bitmap.
        await sharp(join(svgDir, `${name}.svg`), { density: 144 })
          .resize(SIZE, SIZE, { fit: 'contain', background: { r: 0, g: 0, b: 0, alpha: 0 } })
          .webp({ lossless: true })
          .toFile(join(outDir, `${name}.webp`));
      } catch (err) {
        failures.push(`${name}: ${err.message}`);
      }
    }
  }
  await Promise.all(Array.from({ length: workers }, worker));
  if (failures.length) fail(`could not convert ${failures.length} pictures:\n  ${failures.slice(0, 10).join('\n  ')}`);
  writeFileSync(stampPath, stamp);
  console.log(`gen-emoji: ${svgNames.length} pictures in ${((Date.now() - started) / 1000).toFixed(1)} s`);
}

const rootCount = categories.reduce((n, c) => n + c.roots.length, 0);
console.log(`gen-emoji: ${entries.length} entries in ${rootCount} roots, ${categories.length} categories, ` +
  `${svgNames.length} images; ${dropped} emoji without a picture left out`);
