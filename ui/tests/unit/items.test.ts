import { describe, expect, it } from 'vitest';
import {
  buildItems, callWith, canCall, countIncomingAfter, headName, markerFor, opensAtMarker, readMark,
  readMarkId, replyFrom, sendMark, type Item,
} from '$lib/chat/items';
import { clock, dayLabel, fullTime, shortClock } from '$lib/chat/time';
import type { Chat, Message } from '$lib/types';

// Local times, so the day rules hold in whatever zone the machine is in.
const at = (d: number, h: number, m: number, s = 0) => new Date(2026, 2, d, h, m, s).getTime() / 1000;

const kat = (id: string, ts: number, extra: Partial<Message> = {}): Message =>
  ({ id, ts, from: 'K', from_handle: 'kat.chat.example', body: id, ...extra });
const mine = (id: string, ts: number, extra: Partial<Message> = {}): Message =>
  ({ id, ts, outgoing: true, from: 'ME', body: id, ...extra });

const shape = (items: Item[]) => items.map((i) =>
  i.kind === 'run' ? `run:${i.msgs.map((m) => m.id).join(',')}` : i.kind === 'note' ? `note:${i.msg.id}` : i.kind);

describe('items', () => {
  it.each([
    ['300 s apart share a run', [kat('a', at(3, 10, 0)), kat('b', at(3, 10, 5))], ['day', 'run:a,b']],
    ['301 s apart start two runs', [kat('a', at(3, 10, 0)), kat('b', at(3, 10, 5, 1))], ['day', 'run:a', 'run:b']],
    ['midnight breaks a run and adds a day', [kat('a', at(3, 23, 59)), kat('b', at(4, 0, 1))],
      ['day', 'run:a', 'day', 'run:b']],
    ['another sender starts a run', [kat('a', at(3, 10, 0)), mine('b', at(3, 10, 1))], ['day', 'run:a', 'run:b']],
    ['notes stand alone and break runs',
      [kat('a', at(3, 10, 0)), kat('s', at(3, 10, 1), { system: true }), kat('b', at(3, 10, 2)),
        kat('r', at(3, 10, 3), { add_who: 'ann.x' }), kat('c', at(3, 10, 4))],
      ['day', 'run:a', 'note:s', 'run:b', 'note:r', 'run:c']],
  ])('%s', (_n, messages, want) => {
    expect(shape(buildItems(messages, null))).toEqual(want);
  });

  it('puts the new-messages divider before the marked message and breaks the run there', () => {
    const ms = [kat('a', at(3, 10, 0)), kat('b', at(3, 10, 1)), kat('c', at(3, 10, 2))];
    expect(shape(buildItems(ms, 'b'))).toEqual(['day', 'run:a', 'new', 'run:b,c']);
  });

  it('keeps keys unique when the wire repeats ids or leaves them out', () => {
    const ms = [kat('a', at(3, 10, 0)), kat('x', at(3, 10, 10)), kat('x', at(3, 10, 20)),
      { ts: at(3, 10, 21), system: true, body: 'note' } as Message, kat('a', at(3, 11, 0), { id: undefined })];
    const keys = buildItems(ms, null).map((i) => i.key);
    expect(new Set(keys).size).toBe(keys.length);
    expect(keys).toEqual([`d${at(3, 10, 0)}`, 'a', 'x', 'r2', 'n3', 'r4']);
  });
});

describe('new-messages marker', () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => kat(`k${i}`, at(3, 9, i)));
  it.each([
    ['skips own, system and deleted messages',
      [kat('a', 1), kat('b', 2), mine('o', 3), kat('s', 4, { system: true }), kat('d', 5, { deleted: true }), kat('c', 6)],
      2, 'b'],
    ['none when nothing is unread', many(3), 0, null],
    ['none when the count is never reached', many(3), 5, null],
    ['a count that is not a number', many(3), Number.NaN, null],
  ])('%s', (_n, ms, unread, want) => {
    expect(markerFor(ms as Message[], unread as number)).toBe(want);
  });

  it.each([[9, true], [8, false]])('with %i unread the view opens at the divider: %s', (unread, want) => {
    const ms = many(20);
    const marker = markerFor(ms, unread);
    expect(marker).toBe(`k${20 - unread}`);
    expect(opensAtMarker(marker, unread)).toBe(want);
  });

  it('counts the incoming messages after the last one seen', () => {
    const ms = [kat('a', 1), mine('b', 2), kat('c', 3), kat('s', 4, { system: true }), kat('d', 5)];
    expect(countIncomingAfter(ms, 'b')).toBe(2);
    expect(countIncomingAfter(ms, 'd')).toBe(0);
    expect(countIncomingAfter(ms, null)).toBe(0);
  });
});

describe('read mark', () => {
  it('marks only the newest own message that has readers', () => {
    const ms = [mine('a', 1, { read_by: ['kat.x', 'ann.y'] }), mine('b', 2, { read_by: ['kat.x', 'ann.y'] }),
      mine('c', 3, { read_by: [] }), kat('d', 4)];
    expect(readMarkId(ms)).toBe('b');
    expect(readMark(ms[1], true)).toEqual({ text: 'Read by 2', title: 'Read by @kat.x, @ann.y' });
    expect(readMark(ms[1], false).text).toBe('Read');
  });
});

describe('send mark', () => {
  // The wire's members come unchecked: a wrong type must not show a state or break the list.
  const wire = (extra: Record<string, unknown>) => extra as Partial<Message>;
  it.each([
    ['own, sending', mine('a', 1, { send_state: 'sending' }), { state: 'sending', text: 'Sending' }],
    ['own, not sent with the reason', mine('a', 1, { send_state: 'not-sent', send_error: ' the hub refused it ' }),
      { state: 'not-sent', text: 'Not sent: the hub refused it' }],
    ['own, not sent without a reason', mine('a', 1, { send_state: 'not-sent', send_error: '' }),
      { state: 'not-sent', text: 'Not sent' }],
    ['own, not sent, the reason not a text', mine('a', 1, wire({ send_state: 'not-sent', send_error: 42 })),
      { state: 'not-sent', text: 'Not sent' }],
    ['own, sent', mine('a', 1, { send_state: 'sent', send_error: 'stale' }), null],
    ['own, from a core without the member', mine('a', 1), null],
    ['own, a state this page does not know', mine('a', 1, { send_state: 'queued' }), null],
    ['own, the state not a text', mine('a', 1, wire({ send_state: ['sending'] })), null],
    ["someone else's never shows one", kat('a', 1, { send_state: 'sending' }), null],
    ["someone else's, not sent", kat('a', 1, { send_state: 'not-sent', send_error: 'x' }), null],
  ])('%s', (_n, m, want) => {
    expect(sendMark(m)).toEqual(want);
  });
});

describe('names', () => {
  const direct = { chat: 'd:K', kind: 'direct', title: 'kat.chat.example', handle: 'kat.chat.example',
    profile_name: 'Kat' } as Chat;
  const group = { chat: 'g', kind: 'group', title: 'Band', state: 'contact', chat_ready: true,
    group: { people: 3 } } as Chat;
  const contacts = [{ ...direct, nickname: 'Kitty' } as Chat];

  it.each([
    ['own', mine('a', 1), group, { name: 'You', handle: '', domain: '' }],
    ['direct chat uses the chat name', kat('a', 1), direct, { name: 'Kat', handle: '', domain: '' }],
    ['group member who is a contact', kat('a', 1), group, { name: 'Kitty', handle: '@kat.chat.example', domain: '' }],
    ['group member who is not', kat('a', 1, { from_handle: 'bo.chat.example' }), group,
      { name: 'bo', handle: '', domain: '.chat.example' }],
  ])('run head: %s', (_n, m, chat, want) => {
    expect(headName(m, chat, contacts)).toEqual(want);
  });

  it('names a reply target that is not loaded "A message"', () => {
    expect(replyFrom(undefined, group, contacts)).toBe('A message');
    expect(replyFrom(mine('a', 1), group, contacts)).toBe('You');
  });

  it.each([
    [[], ''],
    [['kat.chat.example'], ' with Kitty'],
    [['kat.chat.example', 'bo.x'], ' with Kitty and bo'],
    [['bo.x', 'kat.chat.example', 'cy.x'], ' with bo and 2 others'],
  ])('call banner %j', (people, want) => {
    expect(callWith(people, contacts)).toBe(want);
  });

  it.each([
    ['direct contact', direct, { state: 'contact', chat_ready: true }, false, true],
    ['group of 10', group, { group: { people: 10 } }, false, true],
    ['group of 11', group, { group: { people: 11 } }, false, false],
    ['while a call is current', direct, { state: 'contact', chat_ready: true }, true, false],
    ['not ready', direct, { state: 'contact', chat_ready: false }, false, false],
    ['left group', group, { left: true }, false, false],
    ['pending request', direct, { state: 'pending-in', chat_ready: true }, false, false],
  ])('Call offered: %s', (_n, base, extra, current, want) => {
    expect(canCall({ ...base, ...extra } as Chat, current)).toBe(want);
  });
});

describe('day label', () => {
  const now = new Date(2026, 2, 4, 0, 30).getTime();
  it.each([
    [at(4, 0, 0), 'Today'],
    [at(3, 23, 59), 'Yesterday'],
    [at(3, 0, 0), 'Yesterday'],
  ])('%i', (ts, want) => expect(dayLabel(ts, now)).toBe(want));
  it('older days carry the weekday', () => {
    const label = dayLabel(at(2, 12, 0), now);
    expect(label).toBe(new Date(2026, 2, 2).toLocaleDateString(undefined, { weekday: 'long', month: 'long', day: 'numeric' }));
  });
});

describe('clock texts', () => {
  it('the later messages of a run show the time without the day period', () => {
    const ts = at(3, 15, 7);
    const full = clock(ts);
    const short = shortClock(ts);
    expect(short).toMatch(/07/);
    expect(short).not.toMatch(/AM|PM/i);
    expect(full.startsWith(short) || full.includes(short)).toBe(true);
  });

  it.each([at(3, 0, 5), at(3, 12, 0), at(3, 23, 59, 59), at(31, 9, 1)])('read as the locale reads %s', (ts) => {
    const d = new Date(ts * 1000);
    expect(clock(ts)).toBe(d.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' }));
    expect(fullTime(ts)).toBe(d.toLocaleString());
  });
});
