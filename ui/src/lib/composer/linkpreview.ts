// The link preview offered while writing: the first https link of the text is fetched once the
// text has been still for 600 ms, once per link, and an answer is shown only if that link is
// still the text's first one. Links the user waved away stay away for the composer's life.

export const PREVIEW_DELAY_MS = 600;

export interface PreviewImage {
  mime: string;
  data: string;
}

export interface LinkPreview {
  url: string;
  title: string;
  desc: string;
  image: PreviewImage | null;
}

const TRAILING = /[.,;:!?)\]'"*_~`>]+$/;

/** The first "https://" link of a text, without the punctuation that usually follows one. */
export function firstUrl(text: string): string | null {
  const found = /https:\/\/[^\s<>]*/.exec(text);
  if (!found) return null;
  return found[0].replace(TRAILING, '');
}

/** The host a link names, for "Getting a preview of {host}". */
export function urlHost(url: string): string {
  try {
    return new URL(url).host || url.replace(/^https:\/\//, '');
  } catch {
    return url.replace(/^https:\/\//, '');
  }
}

const IMAGE_TYPES = new Set(['image/png', 'image/jpeg', 'image/webp', 'image/gif']);
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

/**
 * Checks an answer of `link_preview` before anything of it is shown or sent on. The picture is
 * kept only when it is one of the common raster types with base64 data, since it ends up in a
 * data: address.
 */
export function readPreview(answer: unknown, url: string): LinkPreview | null {
  if (!answer || typeof answer !== 'object' || Array.isArray(answer)) return null;
  const a = answer as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  let image: PreviewImage | null = null;
  const img = a.image as Record<string, unknown> | null | undefined;
  if (img && typeof img === 'object' && typeof img.mime === 'string' && typeof img.data === 'string'
      && IMAGE_TYPES.has(img.mime.toLowerCase()) && img.data.length > 0 && img.data.length % 4 === 0
      && BASE64.test(img.data)) {
    image = { mime: img.mime.toLowerCase(), data: img.data };
  }
  return { url: text(a.url) || url, title: text(a.title), desc: text(a.desc), image };
}

export function imageSource(image: PreviewImage): string {
  return `data:${image.mime};base64,${image.data}`;
}

export interface PreviewState {
  /** The preview on show, or null. */
  preview: LinkPreview | null;
  /** The link of the preview on show (the one that was asked for). */
  shownUrl: string;
  /** The link being fetched, or an empty text. */
  fetching: string;
}

export class LinkPreviewer {
  state: PreviewState = { preview: null, shownUrl: '', fetching: '' };
  private readonly dismissed = new Set<string>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private text = '';

  constructor(
    private readonly fetchPreview: (url: string) => Promise<unknown>,
    private readonly changed: (state: PreviewState) => void = () => {},
  ) {}

  /**
   * The text changed. `allowed` is false while previews are off in the settings, the chat
   * can't be written to, or an edit is in progress; then nothing is offered.
   */
  update(text: string, allowed: boolean): void {
    this.text = text;
    this.cancelTimer();
    const url = allowed ? firstUrl(text) : null;
    let next = this.state;
    if (next.preview && next.shownUrl !== url) next = { ...next, preview: null, shownUrl: '' };
    // A fetch whose link has left the text is dropped now; its answer will be ignored.
    if (next.fetching && next.fetching !== url) next = { ...next, fetching: '' };
    this.set(next);
    if (!url || url.length <= 8 || this.dismissed.has(url) || url === this.state.shownUrl
        || url === this.state.fetching) {
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      this.start(url);
    }, PREVIEW_DELAY_MS);
  }

  private start(url: string): void {
    this.set({ ...this.state, fetching: url });
    const settle = (preview: LinkPreview | null) => {
      if (this.state.fetching !== url) return;
      if (preview && firstUrl(this.text) === url) {
        this.set({ preview, shownUrl: url, fetching: '' });
      } else {
        this.set({ ...this.state, fetching: '' });
      }
    };
    let pending: Promise<unknown>;
    try {
      pending = this.fetchPreview(url);
    } catch {
      settle(null);
      return;
    }
    pending.then((answer) => settle(readPreview(answer, url)), () => settle(null));
  }

  /** "Send without a preview": neither the shown link nor the one being fetched comes back. */
  dismiss(): void {
    if (this.state.shownUrl) this.dismissed.add(this.state.shownUrl);
    if (this.state.fetching) this.dismissed.add(this.state.fetching);
    this.cancelTimer();
    this.set({ preview: null, shownUrl: '', fetching: '' });
  }

  /** After sending: the preview went with the message (or not) and is done. */
  clear(): void {
    this.cancelTimer();
    this.text = '';
    this.set({ preview: null, shownUrl: '', fetching: '' });
  }

  /** The preview to send with `text`: the one on show while the text still holds its link. */
  previewFor(text: string): LinkPreview | null {
    const { preview, shownUrl } = this.state;
    return preview && shownUrl && text.includes(shownUrl) ? preview : null;
  }

  dispose(): void {
    this.cancelTimer();
  }

  private cancelTimer(): void {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
  }

  private set(next: PreviewState): void {
    if (next === this.state) return;
    this.state = next;
    this.changed(next);
  }
}
