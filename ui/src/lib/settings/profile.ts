// The public-profile form: what a chosen picture must be, how the links text becomes links, the
// form filled from a loaded profile and the line shown after publishing.

export const PICTURE_KINDS = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'] as const;
export const PICTURE_MAX_BYTES = 1_000_000;
export const NOT_A_PICTURE = 'A profile picture is a PNG, JPEG, WebP, or GIF.';
export const PICTURE_TOO_BIG = 'A profile picture can be at most 1 MB.';

export const NAME_MAX = 64;
export const BIO_MAX = 500;

/** Why a chosen file can't be the picture, or null when it can. */
export function pictureProblem(file: { type: string; size: number }): string | null {
  if (!(PICTURE_KINDS as readonly string[]).includes(file.type)) return NOT_A_PICTURE;
  if (file.size > PICTURE_MAX_BYTES) return PICTURE_TOO_BIG;
  return null;
}

/** The links text split at any white space, empty pieces dropped. */
export function splitLinks(text: string): string[] {
  return text.split(/\s+/).filter((s) => s !== '');
}

export interface ProfileForm {
  name: string;
  bio: string;
  links: string;
  publicInvite: boolean;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The form as a loaded profile fills it: each link's url on its own line, an invite as the flag. */
export function formFromProfile(profile: unknown): ProfileForm {
  const p = profile && typeof profile === 'object' ? (profile as Record<string, unknown>) : {};
  const links = Array.isArray(p.links)
    ? p.links
        .map((l) => (l && typeof l === 'object' ? text((l as { url?: unknown }).url) : text(l)))
        .filter((u) => u !== '')
    : [];
  return { name: text(p.name), bio: text(p.bio), links: links.join('\n'), publicInvite: !!p.invite };
}

/** The info line after a publish, from the new profile. */
export function publishedText(profile: unknown): string {
  const invite = profile && typeof profile === 'object' && !!(profile as { invite?: unknown }).invite;
  return 'Published. Anyone can see it' + (invite ? ', and add you with its invite code' : '') + '.';
}
