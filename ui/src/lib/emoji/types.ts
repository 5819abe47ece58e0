// One emoji of the picker's table: [text, short name, description, colour, form, image name].
// Colour and form are empty for an emoji without variants; a root's base with variants has the
// colour "default".
export type EmojiEntry = [string, string, string, string, string, string];

// A picker section: each root lists the entry indices of one emoji's variants, the base first.
export interface EmojiCategory {
  id: string;
  name: string;
  roots: number[][];
}

// The stored colour and form (each empty when none is chosen).
export interface EmojiTone {
  c: string;
  m: string;
}
