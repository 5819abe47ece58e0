// The short text that stands for a message being replied to, in the reply bar, the outbox and
// the quoted reply above a message.
import type { Message } from '$lib/types';
import { plainText } from '$lib/markup';

export const SNIPPET_LIMIT = 80;

export function replySnippet(msg: Message | null | undefined): string {
  if (!msg) return 'a message';
  if (msg.deleted) return 'a deleted message';
  // Markup markers would only be noise in a one-line snippet.
  let text = typeof msg.body === 'string' && msg.body !== '' ? plainText(msg.body) : '';
  if (!text && Array.isArray(msg.files)) {
    text = msg.files
      .map((f) => (f && typeof f.name === 'string' ? f.name : ''))
      .filter((name) => name !== '')
      .map((name) => `📎 ${name}`)
      .join(', ');
  }
  // Count code points, so an emoji is never cut in half.
  const points = Array.from(text);
  return points.length > SNIPPET_LIMIT ? points.slice(0, SNIPPET_LIMIT).join('') + '…' : text;
}
