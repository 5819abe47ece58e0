// placeholder until the icon extraction lands
import { mkdirSync, writeFileSync } from 'node:fs';
mkdirSync('src/lib/generated', { recursive: true });
writeFileSync('src/lib/generated/icons.ts', 'export const icons: Record<string, string> = {};\n');
