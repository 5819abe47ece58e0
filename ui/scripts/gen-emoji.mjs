// placeholder until the emoji set lands
import { mkdirSync, writeFileSync } from 'node:fs';
mkdirSync('src/lib/generated', { recursive: true });
writeFileSync('src/lib/generated/emoji-names.ts', 'export const imageNames: string[] = [];\nexport const shortcodeNames: string[] = [];\n');
