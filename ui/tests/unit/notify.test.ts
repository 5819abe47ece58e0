import { describe, expect, it } from 'vitest';
import type { AccountEntry, Chat } from '$lib/types';
import {
  backgroundNotifications, contactRequestNotification, messageNotification, unreadTotal,
  type ActiveContext,
} from '$lib/shell/notify';

const prefs = { notify: true, notifyText: true, notifySound: true };
const ctx = (over: Partial<ActiveContext> = {}): ActiveContext => ({
  prefs, dnd: false, focused: false, open: null, isMuted: () => false, ...over,
});
const direct: Chat = { chat: 'd:1', kind: 'direct', title: 'kat.chat.example', nickname: null, profile_name: 'Kat' };
const group: Chat = { chat: 'g:1', kind: 'group', title: 'Climbing' };
const msg = (chat: string, body = 'hi **there**') => ({ kind: 'message', chat, from: 'kat.chat.example', body });

describe('messageNotification', () => {
  it.each<[string, Chat | undefined, ReturnType<typeof msg>, Partial<ActiveContext>, object | null]>([
    ['direct chat by profile name', direct, msg('d:1'), {}, { title: 'Kat', body: 'hi there', chat: 'd:1', account: null, silent: false }],
    ['nickname wins', { ...direct, nickname: 'Kitty' }, msg('d:1'), {}, { title: 'Kitty' }],
    ['handle label without a profile', { ...direct, profile_name: null }, msg('d:1'), {}, { title: 'kat' }],
    ['group names the group', { ...group, nickname: 'ignored' }, msg('g:1'), {}, { title: 'kat in Climbing' }],
    ['chat not in the list', undefined, msg('d:9'), {}, { title: 'kat' }],
    ['underscore emphasis as plain text', direct, msg('d:1', 'see _you_ there'), {}, { body: 'see you there' }],
    ['text hidden', direct, msg('d:1'), { prefs: { ...prefs, notifyText: false } }, { body: 'New message' }],
    ['sound off', direct, msg('d:1'), { prefs: { ...prefs, notifySound: false } }, { silent: true }],
    ['open but unfocused still notifies', direct, msg('d:1'), { open: 'd:1' }, { title: 'Kat' }],
    ['focused on another chat notifies', direct, msg('d:1'), { focused: true, open: 'g:1' }, { title: 'Kat' }],
    ['focused and open: none', direct, msg('d:1'), { focused: true, open: 'd:1' }, null],
    ['notifications off: none', direct, msg('d:1'), { prefs: { ...prefs, notify: false } }, null],
    ['do not disturb: none', direct, msg('d:1'), { dnd: true }, null],
    ['muted: none', direct, msg('d:1'), { isMuted: (c) => c === 'd:1' }, null],
  ])('%s', (_, chat, update, over, expected) => {
    const got = messageNotification(update, chat, ctx(over));
    if (expected === null) expect(got).toBeNull();
    else expect(got).toMatchObject(expected);
  });

  it('cuts the body at 200 characters without splitting an emoji', () => {
    const got = messageNotification(msg('d:1', 'a'.repeat(199) + '😀😀'), direct, ctx());
    expect(got?.body).toBe('a'.repeat(199) + '😀');
  });
});

describe('contactRequestNotification', () => {
  const req = { kind: 'contact-request', handle: 'bob.chat.example' };
  it.each<[Partial<ActiveContext>, object | null]>([
    [{}, { title: '@bob.chat.example', body: 'Wants to add you', chat: null, silent: false }],
    [{ prefs: { ...prefs, notifySound: false } }, { silent: true }],
    [{ focused: true }, null],
    [{ dnd: true }, null],
    [{ prefs: { ...prefs, notify: false } }, null],
  ])('%j', (over, expected) => {
    const got = contactRequestNotification(req, ctx(over));
    if (expected === null) expect(got).toBeNull();
    else expect(got).toMatchObject(expected);
  });
});

describe('backgroundNotifications', () => {
  const payload = {
    index: 1,
    handle: 'me.other.example',
    updates: [
      { kind: 'message', chat: 'd:2', from: 'ann.chat.example', body: '*hello*' },
      { kind: 'contact-request', handle: 'bob.chat.example' },
      { kind: 'call', chat: 'd:2', state: 'ringing' },
      { kind: 'call', chat: 'd:2', state: 'ended' },
      { kind: 'typing', chat: 'd:2' },
      null,
    ],
  };
  const bctx = { prefs, dnd: false, isMuted: () => false };

  it('notifies messages, requests and rings, for the other account', () => {
    expect(backgroundNotifications(payload, bctx)).toEqual([
      { title: 'ann, to @me.other.example', body: 'hello', chat: null, account: 'me.other.example', silent: false },
      { title: '@me.other.example', body: '@bob.chat.example wants to add you. Switch to this account to answer.', chat: null, account: 'me.other.example', silent: false },
      { title: '@me.other.example', body: 'Incoming call. Switch to this account to answer.', chat: null, account: 'me.other.example', silent: false },
    ]);
  });

  it.each([
    ['muted chat drops its message and ring', { ...bctx, isMuted: (c: string) => c === 'd:2' }, 1],
    ['do not disturb', { ...bctx, dnd: true }, 0],
    ['notifications off', { ...bctx, prefs: { ...prefs, notify: false } }, 0],
  ])('%s', (_, c, n) => {
    expect(backgroundNotifications(payload, c)).toHaveLength(n);
  });

  it.each([null, 'x', { handle: 5, updates: [] }, { handle: 'a', updates: 'no' }])('ignores a malformed payload %j', (p) => {
    expect(backgroundNotifications(p, bctx)).toEqual([]);
  });

  it('hides the text when asked', () => {
    const got = backgroundNotifications(payload, { ...bctx, prefs: { ...prefs, notifyText: false } });
    expect(got[0].body).toBe('New message');
  });
});

describe('unreadTotal', () => {
  const chats: Chat[] = [
    { chat: 'a', kind: 'direct', title: 'a', unread: 3 },
    { chat: 'b', kind: 'direct', title: 'b', unread: 2 },
  ];
  const accounts: AccountEntry[] = [
    { index: 0, active: true, me: null, unread: 5 },
    { index: 1, active: false, me: null, unread: 4 },
    { index: 2, active: false, me: null, unread: -1 },
  ];
  it.each<[string | null, boolean, number]>([
    [null, true, 9],
    ['a', true, 6],
    ['a', false, 9],
  ])('open %j focused %j -> %i', (open, focused, expected) => {
    expect(unreadTotal(chats, accounts, open, focused)).toBe(expected);
  });
});
