import { describe, expect, it } from 'vitest';
import { replySnippet } from '$lib/composer/snippet';
import type { Message } from '$lib/types';

const msg = (m: Partial<Message>): Message => ({ ts: 1, ...m });

describe('replySnippet', () => {
  it.each<[string, Message | null, string]>([
    ['no message', null, 'a message'],
    ['deleted, even with a body', msg({ deleted: true, body: 'gone' }), 'a deleted message'],
    ['plain body', msg({ body: 'see you at 8' }), 'see you at 8'],
    ['markup markers dropped', msg({ body: '**soon**, `really`' }), 'soon, really'],
    ['underscore emphasis dropped', msg({ body: '_soon_, snake_case' }), 'soon, snake_case'],
    ['files when there is no body',
      msg({ files: [{ name: 'a.png' }, { name: 'notes.txt' }] }), '📎 a.png, 📎 notes.txt'],
    ['body wins over files', msg({ body: 'look', files: [{ name: 'a.png' }] }), 'look'],
    ['file entries without a name are skipped',
      msg({ files: [{ name: 'a.png' }, {} as never, null as never] }), '📎 a.png'],
  ])('%s', (_, m, text) => {
    expect(replySnippet(m)).toBe(text);
  });

  it('keeps exactly 80 characters and cuts longer ones with an ellipsis', () => {
    expect(replySnippet(msg({ body: 'x'.repeat(80) }))).toBe('x'.repeat(80));
    expect(replySnippet(msg({ body: 'x'.repeat(81) }))).toBe('x'.repeat(80) + '…');
  });

  it('never cuts an emoji in half', () => {
    const body = 'y'.repeat(79) + '😂😂';
    expect(replySnippet(msg({ body }))).toBe('y'.repeat(79) + '😂…');
  });
});
