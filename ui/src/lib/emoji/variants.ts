import type { EmojiEntry, EmojiTone } from './types';

const COLOUR = 3;
const FORM = 4;

// The variant of a root that the stored colour and form choose (an entry index).
export function chooseVariant(root: readonly number[], entries: readonly EmojiEntry[], tone: EmojiTone): number {
  const base = root[0];
  const { c, m } = tone;
  if (!c && !m) return base;
  const find = (colour: string, form: string) =>
    root.find((i) => entries[i]?.[COLOUR] === colour && entries[i]?.[FORM] === form);
  return (c ? find(c, m) : undefined) ??
    (c ? find(c, '') : undefined) ??
    (m ? find('', m) : undefined) ??
    base;
}
