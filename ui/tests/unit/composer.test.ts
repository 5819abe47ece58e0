import { describe, expect, it, vi } from 'vitest';

vi.mock('$lib/native', () => ({ errorText: (e: unknown) => String(e), api: {} }));

import {
  isPrintableKey, newestEditable, outgoingEntry, placeholderFor, replyName, type SendCommands,
} from '$lib/composer/composer';
import type { Message } from '$lib/types';

const msg = (m: Partial<Message>): Message => ({ ts: 1, ...m });

describe('placeholderFor', () => {
  it.each([
    [{ chat_ready: true, left: true }, true, 'You left this group'],
    [{ chat_ready: true }, true, 'Add a caption'],
    [{ chat_ready: true }, false, 'Message Kat'],
    [{ chat_ready: false }, false, 'You can message once the chat is set up'],
    [{}, false, 'You can message once the chat is set up'],
  ])('%j with files %s', (chat, files, text) => {
    expect(placeholderFor(chat, 'Kat', files)).toBe(text);
  });
});

describe('newestEditable', () => {
  it.each<[string, Message[], string | null]>([
    ['nothing loaded', [], null],
    ['only theirs', [msg({ id: 'a' })], null],
    ['the newest own', [msg({ id: 'a', outgoing: true }), msg({ id: 'b', outgoing: true }), msg({ id: 'c' })], 'b'],
    ['skips deleted, system and local notes',
      [msg({ id: 'a', outgoing: true }), msg({ id: 'b', outgoing: true, deleted: true }),
        msg({ id: 'c', outgoing: true, system: true }), msg({ outgoing: true })], 'a'],
    ['skips one the hub never took, but not one still on its way',
      [msg({ id: 'a', outgoing: true, send_state: 'sending' }),
        msg({ id: 'b', outgoing: true, send_state: 'not-sent', send_error: 'x' })], 'a'],
  ])('%s', (_, list, id) => {
    expect(newestEditable(list)?.id ?? null).toBe(id);
  });
});

describe('replyName', () => {
  it.each([
    [msg({ outgoing: true }), 'direct', 'yourself'],
    [msg({ from_handle: 'kat.chat.example' }), 'direct', 'Kat Moss'],
    [msg({ from_handle: 'kat.chat.example' }), 'group', 'kat'],
    [msg({}), 'group', 'someone'],
  ] as const)('%j in a %s chat', (m, kind, name) => {
    expect(replyName(m, { kind }, 'Kat Moss')).toBe(name);
  });
});

describe('isPrintableKey', () => {
  const key = (k: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'isComposing', boolean>> = {}) =>
    ({ key: k, ctrlKey: false, metaKey: false, altKey: false, ...mods });
  it.each([
    [key('a'), true],
    [key('Ä'), true],
    [key('😀'), true],
    [key(' '), true],
    [key('Enter'), false],
    [key('ArrowUp'), false],
    [key('a', { ctrlKey: true }), false],
    [key('a', { metaKey: true }), false],
    [key('a', { altKey: true }), false],
    [key('a', { isComposing: true }), false],
  ])('%j -> %s', (e, printable) => {
    expect(isPrintableKey(e)).toBe(printable);
  });
});

describe('outgoingEntry', () => {
  const commands = () => {
    const c = { send: vi.fn(async () => null), sendFiles: vi.fn(async () => null) };
    return c as typeof c & SendCommands;
  };
  const preview = { url: 'https://a.example', title: 'A', desc: '', image: null };

  it('sends the text with the reply id and the preview', async () => {
    const c = commands();
    const entry = outgoingEntry(c, 'c1', 'hi', [], msg({ id: 'm1', body: 'hello there' }), preview);
    expect(entry).toMatchObject({ text: 'hi', reply: 'hello there' });
    await entry.send();
    expect(c.send).toHaveBeenCalledWith({ chat: 'c1', text: 'hi', reply: 'm1', preview });
    expect(c.sendFiles).not.toHaveBeenCalled();
  });

  it('a reply target without an id goes out as no reply', async () => {
    const c = commands();
    const entry = outgoingEntry(c, 'c1', 'hi', [], msg({ body: 'a note' }), null);
    expect(entry.reply).toBeNull();
    await entry.send();
    expect(c.send).toHaveBeenCalledWith({ chat: 'c1', text: 'hi', reply: null, preview: null });
  });

  it('with files sends them as base64 with the text as caption, and neither reply nor preview', async () => {
    const c = commands();
    const files = [new File(['hello'], 'a.txt', { type: 'text/plain' }), new File([new Uint8Array([1, 2])], 'b.bin')];
    const entry = outgoingEntry(c, 'c1', 'look', files, msg({ id: 'm1' }), preview);
    expect(entry).toMatchObject({ text: 'look', files: ['a.txt', 'b.bin'], reply: null });
    files.length = 0; // the bar is emptied at once; the entry keeps its own list
    await entry.send();
    expect(c.send).not.toHaveBeenCalled();
    expect(c.sendFiles).toHaveBeenCalledWith({
      chat: 'c1',
      caption: 'look',
      files: [
        { name: 'a.txt', mime: 'text/plain', data: 'aGVsbG8=' },
        { name: 'b.bin', mime: 'application/octet-stream', data: 'AQI=' },
      ],
    });
  });
});
