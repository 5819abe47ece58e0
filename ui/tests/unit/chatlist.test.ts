import { describe, expect, it } from 'vitest';
import type { Chat } from '$lib/types';
import {
  ageText, badgeText, emptyText, orderChats, railBadgeText, rowName, rowTime, rttText, serverHost, shownUnread, statusText,
} from '$lib/shell/chatlist';

const chat = (over: Partial<Chat>): Chat => ({ chat: over.title ?? 'x', kind: 'direct', title: 'x', ...over });
const collator = new Intl.Collator('en');

describe('orderChats', () => {
  const list = [
    chat({ chat: 'a', title: 'ann.chat.example', last: { ts: 100 } }),
    chat({ chat: 'b', title: 'bob.chat.example', last: { ts: 300 } }),
    chat({ chat: 'z', title: 'zed.other', state: 'pending-in' }),
    chat({ chat: 'k', title: 'Kat.chat.example' }),
    chat({ chat: 'c', title: 'cat.chat.example' }),
    chat({ chat: 'y', title: 'yan.other', state: 'pending-in', last: { ts: 50 } }),
  ];
  const keys = (cs: Chat[]) => cs.map((c) => c.chat);

  it('puts incoming requests first, then newest first, ties by title', () => {
    expect(keys(orderChats(list, '', collator))).toEqual(['y', 'z', 'b', 'a', 'c', 'k']);
  });

  it.each([
    ['@Kat', ['k']],
    ['  KAT ', ['k']],
    ['cat', ['c']],
    ['chat.example', ['b', 'a', 'c', 'k']],
    ['@', ['y', 'z', 'b', 'a', 'c', 'k']],
    ['nobody', []],
  ])('search %j keeps %j', (search, expected) => {
    expect(keys(orderChats(list, search, collator))).toEqual(expected);
  });

  it('survives entries with a missing title or a non-numeric time', () => {
    const odd = [chat({ chat: 'n', title: undefined as unknown as string }), chat({ chat: 't', title: 't', last: { ts: 'x' as unknown as number } })];
    expect(keys(orderChats(odd, '', collator))).toEqual(['n', 't']);
  });
});

describe('statusText', () => {
  it.each<[string, Partial<Chat>, string]>([
    ['incoming request wins over everything', { state: 'pending-in', stuck: true, last: { ts: 1, body: 'hi' } }, 'Wants to add you'],
    ['outgoing request', { state: 'pending-out' }, 'Request sent'],
    ['blocked', { state: 'blocked', last: { ts: 1, body: 'hi' } }, 'Blocked'],
    ['not ready, nothing said', { state: 'contact', chat_ready: false }, 'Setting up encryption…'],
    ['stuck group', { kind: 'group', chat_ready: true, stuck: true }, "Can't change members: re-create it"],
    ['stuck but left falls through', { kind: 'group', chat_ready: true, stuck: true, left: true }, 'No messages yet'],
    ['receipt question', { chat_ready: true, receipt_question: true, last: { ts: 1, body: 'x' } }, 'Asked for read receipts'],
    ['add request, theirs', { kind: 'group', chat_ready: true, last: { ts: 1, from_handle: 'kat.x', add_who: 'bob.y' } }, '@kat.x asked to add @bob.y'],
    ['add request, ours', { kind: 'group', chat_ready: true, last: { ts: 1, outgoing: true, add_who: 'bob.y' } }, 'You asked to add @bob.y'],
    ['deleted, ours', { chat_ready: true, last: { ts: 1, outgoing: true, deleted: true, body: 'gone' } }, 'You: Message deleted'],
    ['unsupported in a group', { kind: 'group', chat_ready: true, last: { ts: 1, unsupported: true, from_handle: 'kat.chat.example' } }, 'kat: Unsupported message'],
    ['system message unchanged', { kind: 'group', chat_ready: true, last: { ts: 1, system: true, outgoing: true, body: 'Kat joined' } }, 'Kat joined'],
    ['direct message as plain text', { chat_ready: true, last: { ts: 1, body: '> **hey** `x`' } }, 'hey x'],
    ['underscore emphasis as plain text', { chat_ready: true, last: { ts: 1, outgoing: true, body: '_italic_ snake_case' } }, 'You: italic snake_case'],
    ['not ready but has a message', { chat_ready: false, last: { ts: 1, body: 'hi' } }, 'hi'],
    ['empty group', { kind: 'group', chat_ready: true }, 'No messages yet'],
    ['empty direct chat', { chat_ready: true }, 'Say hi'],
  ])('%s', (_, over, expected) => {
    expect(statusText(chat(over))).toBe(expected);
  });
});

describe('rowName', () => {
  it.each<[Partial<Chat>, { name: string; domain: string }]>([
    [{ nickname: 'Kitty', profile_name: 'Kat', handle: 'kat.chat.example' }, { name: 'Kitty', domain: '' }],
    [{ nickname: null, profile_name: 'Kat', handle: 'kat.chat.example' }, { name: 'Kat', domain: '' }],
    [{ handle: 'kat.chat.example' }, { name: 'kat', domain: 'chat.example' }],
    [{ handle: 'localhost' }, { name: 'localhost', domain: '' }],
    [{ kind: 'group', title: 'Climbing' }, { name: 'Climbing', domain: '' }],
  ])('%j', (over, expected) => {
    expect(rowName(chat(over))).toEqual(expected);
  });
});

describe('rowTime', () => {
  const now = new Date(2026, 5, 17, 15, 30); // a Wednesday
  const sec = (d: Date) => d.getTime() / 1000;
  it.each([
    ['earlier today', new Date(2026, 5, 17, 9, 5), '9:05 AM'],
    ['yesterday', new Date(2026, 5, 16, 23, 59), 'Tue'],
    ['six days back', new Date(2026, 5, 11, 16, 0), 'Thu'],
    ['eight days back', new Date(2026, 5, 9, 12, 0), 'Jun 9'],
    ['in the future on another day', new Date(2026, 5, 20, 12, 0), 'Jun 20'],
  ])('%s', (_, at, expected) => {
    expect(rowTime(sec(at), now, 'en-US')).toBe(expected);
  });
  it('has no text without a time', () => {
    expect(rowTime(0, now, 'en-US')).toBe('');
  });
});

describe('badges and counts', () => {
  it.each([
    [5, '5', '5'],
    [99, '99', '99'],
    [100, '100', '99+'],
    [999, '999', '99+'],
    [1000, '999+', '99+'],
  ])('%i unread', (n, row, rail) => {
    expect(badgeText(n)).toBe(row);
    expect(railBadgeText(n)).toBe(rail);
  });

  it.each<[string | null, boolean, unknown, number]>([
    ['a', true, 4, 0],
    ['a', false, 4, 4],
    ['b', true, 4, 4],
    [null, true, 4, 4],
    [null, false, -3, 0],
    [null, false, 'lots', 0],
  ])('open %j focused %j unread %j shows %i', (open, focused, unread, expected) => {
    expect(shownUnread(chat({ chat: 'a', unread: unread as number }), open, focused)).toBe(expected);
  });

  it.each([
    ['', 'Nobody yet. Add someone, or make an invite code.'],
    ['  ', 'Nobody yet. Add someone, or make an invite code.'],
    ['kat', 'No chats match.'],
  ])('empty text for search %j', (search, expected) => {
    expect(emptyText(search)).toBe(expected);
  });
});

describe('statistics texts', () => {
  it.each([
    [0, '0s'], [59_999, '59s'], [60_000, '1m'], [3_599_999, '59m'], [3_600_000, '1h 0m'], [3_600_000 * 26 + 61_000, '26h 1m'], [-5, '0s'],
  ])('age %i -> %j', (ms, expected) => {
    expect(ageText(ms)).toBe(expected);
  });
  it.each([
    ['https://chat.example', 'chat.example'],
    ['https://chat.example:8443/api/v1', 'chat.example:8443'],
    ['http://127.0.0.1:9000/', '127.0.0.1:9000'],
    ['chat.example', 'chat.example'],
  ])('host of %j', (server, expected) => {
    expect(serverHost(server)).toBe(expected);
  });
  it.each<[number | null, boolean, string]>([[41.6, true, '42 ms'], [null, true, '— ms'], [null, false, '—'], [NaN, true, '— ms']])(
    'rtt %j', (rtt, unit, expected) => {
      expect(rttText(rtt, unit)).toBe(expected);
    });
});
