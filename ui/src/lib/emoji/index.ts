import { emojiImage } from './images';

export { codeName, emojiImage, imageName, isCustomEmoji, emojiSet, type ImageSet } from './images';
export { splitEmoji, type Piece } from './match';
export { chooseVariant } from './variants';
export { loadRecent, pushRecent, readRecent, withRecent, loadTone, saveTone, readTone } from './stored';
export { loadTable, searchRoots, normaliseQuery, type EmojiTable } from './table';
export type { EmojiCategory, EmojiEntry, EmojiTone } from './types';

const QUICK = ['🥰', '🤖', '🩷', '💔', '😳', '😂', '😅', '💯', '✅', '🚫', '🙃', '🥺', '🥴', '🤭'];

// The reactions offered at a tap, keeping those the set has a picture for.
export function quickReactions(): string[] {
  return QUICK.filter((e) => emojiImage(e) !== null);
}
