// A contact's public profile as the profile sheet shows it. The chat view of a direct chat makes
// one: it reads the stored card at once and asks the server again each time the sheet opens.

import { api, errorText, isHttpsUrl } from '$lib/native';

export interface ProfileLink {
  url: string;
  domain: string;
}

export interface PublicProfile {
  name: string;
  bio: string;
  links: ProfileLink[];
  hasPicture: boolean;
  version: number;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The profile answer as the sheet reads it; null when the person published none. */
export function parseProfile(v: unknown): PublicProfile | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const links = (Array.isArray(o.links) ? o.links : [])
    .filter((l): l is Record<string, unknown> => !!l && typeof l === 'object' && isHttpsUrl((l as { url?: unknown }).url))
    .map((l) => ({ url: l.url as string, domain: text(l.domain) }));
  return {
    name: text(o.name).trim(),
    bio: text(o.bio),
    links,
    hasPicture: o.has_avatar === true,
    version: typeof o.v === 'number' && Number.isFinite(o.v) ? o.v : 0,
  };
}

/** A link as the sheet shows it: without its "https://". */
export function shownUrl(url: string): string {
  return url.replace(/^https:\/\//i, '');
}

export class ProfileCard {
  loaded = $state(false);
  profile = $state<PublicProfile | null>(null);
  error = $state('');
  #asked = 0;
  #shown = 0;

  readonly id: string;

  constructor(id: string) {
    this.id = id;
  }

  /** Asks for the card; an answer older than one already shown is dropped. */
  async load(refresh: boolean): Promise<void> {
    const n = ++this.#asked;
    try {
      const answer = await api.profile({ id: this.id, refresh });
      if (n < this.#shown) return;
      this.#shown = n;
      this.profile = parseProfile(answer);
      this.error = '';
      this.loaded = true;
    } catch (e) {
      // Only a first load that fails shows its text; later failures keep what is shown.
      if (!this.loaded && n >= this.#shown) this.error = errorText(e);
    }
  }
}
