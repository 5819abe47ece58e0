// A group picture as `group_picture` takes it. The core refuses pictures over 262,144 bytes, so
// a larger file is drawn smaller and encoded again until one result fits.
import { bytesToBase64 } from '$lib/composer/files';

export const PICTURE_MAX = 262_144;
export const NOT_A_PICTURE = 'A group picture is a PNG, JPEG, WebP, or GIF.';
export const TOO_BIG = "Couldn't make that picture small enough. Try a smaller one.";

const KINDS = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'];
const SIDES = [512, 384, 256, 192];
const ENCODINGS: readonly [string, number][] = [
  ['image/webp', 0.85],
  ['image/jpeg', 0.85],
  ['image/webp', 0.7],
  ['image/jpeg', 0.7],
];

export interface GroupPicture {
  mime: string;
  data: string;
}

/** The drawn size for a longer side of `side`: never enlarged, sides rounded. */
export function fitted(width: number, height: number, side: number): { width: number; height: number } {
  const scale = Math.min(1, side / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

/** Draws the picture at each size and encoding in turn; the first that fits is the answer. */
export type Encoder = (width: number, height: number, mime: string, quality: number) => Promise<Blob | null>;

export async function shrinkWith(width: number, height: number, encode: Encoder): Promise<Blob | null> {
  for (const side of SIDES) {
    const size = fitted(width, height, side);
    for (const [mime, quality] of ENCODINGS) {
      const blob = await encode(size.width, size.height, mime, quality);
      // A web view that can't write a kind hands back a PNG instead; only the asked kind counts.
      if (blob && blob.type === mime && blob.size <= PICTURE_MAX) return blob;
    }
  }
  return null;
}

async function encodeFile(file: Blob): Promise<Blob | null> {
  let image: ImageBitmap;
  try {
    image = await createImageBitmap(file);
  } catch {
    throw new Error(NOT_A_PICTURE);
  }
  try {
    const canvas = document.createElement('canvas');
    const draw = canvas.getContext('2d');
    if (!draw) throw new Error(TOO_BIG);
    return await shrinkWith(image.width, image.height, (w, h, mime, quality) => {
      canvas.width = w;
      canvas.height = h;
      draw.clearRect(0, 0, w, h);
      draw.drawImage(image, 0, 0, w, h);
      return new Promise((done) => canvas.toBlob(done, mime, quality));
    });
  } finally {
    image.close();
  }
}

/** The picture to send for a chosen file; rejects with the text to show. */
export async function groupPicture(file: Blob): Promise<GroupPicture> {
  if (!KINDS.includes(file.type)) throw new Error(NOT_A_PICTURE);
  const blob = file.size <= PICTURE_MAX ? file : await encodeFile(file);
  if (!blob) throw new Error(TOO_BIG);
  return { mime: blob.type, data: bytesToBase64(new Uint8Array(await blob.arrayBuffer())) };
}
