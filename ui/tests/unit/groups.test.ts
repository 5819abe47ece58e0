import { describe, expect, it } from 'vitest';
import type { Chat } from '$lib/types';
import { addable, leaveQuestion, metaChange, readMembers, recreatedText, searchContacts } from '$lib/sheets/groups';

const chat = (over: Partial<Chat>): Chat => ({ chat: 'g:a', kind: 'group', title: 'Alpine', topic: 'Ridges', ...over });
const contact = (key: string, handle: string): Chat => ({ chat: key, kind: 'direct', title: handle, handle, state: 'contact' });

describe('readMembers', () => {
  it('keeps members with an ID once and reads the rest with care', () => {
    const answer = [
      { id: 'a', handle: 'ana.x', admin: true, devices: 2, me: true },
      { id: 'a', handle: 'again.x' },
      { handle: 'no-id.x' },
      null,
      { id: 'b', handle: 7, admin: 'yes', devices: -3 },
      { id: 'c', handle: 'cat.x', devices: 2.7 },
    ];
    expect(readMembers(answer)).toEqual([
      { id: 'a', handle: 'ana.x', admin: true, devices: 2, me: true },
      { id: 'b', handle: '', admin: false, devices: 0, me: false },
      { id: 'c', handle: 'cat.x', admin: false, devices: 2, me: false },
    ]);
    expect(readMembers({ id: 'a' })).toEqual([]);
  });
});

describe('metaChange', () => {
  it.each([
    ['nothing changed', 'Alpine', 'Ridges', null],
    ['only spaces added', ' Alpine ', 'Ridges  ', null],
    ['only the topic', 'Alpine', ' Scree ', { name: null, topic: 'Scree' }],
    ['only the name', 'Crag', 'Ridges', { name: 'Crag', topic: null }],
    ['both', 'Crag', '', { name: 'Crag', topic: '' }],
  ])('%s', (_, name, topic, expected) => {
    expect(metaChange(chat({}), name, topic)).toEqual(expected);
  });

  it('counts an unnamed group\'s name as empty', () => {
    expect(metaChange(chat({ title: 'Group chat' }), '', 'Ridges')).toBeNull();
    expect(metaChange(chat({ title: 'Group chat' }), 'Group chat', 'Ridges')).toEqual({ name: 'Group chat', topic: null });
  });
});

describe('who can be added and searched', () => {
  const contacts = [contact('d:bob', 'bob.chat.example'), contact('d:kat', 'Kat.chat.example'), contact('x:odd', 'odd.x')];
  it('offers the contacts whose identity is not a member', () => {
    const members = readMembers([{ id: 'bob', handle: 'bob.chat.example' }]);
    expect(addable(contacts, members).map((c) => c.chat)).toEqual(['d:kat']);
  });
  it.each([
    ['@kat', ['d:kat']],
    ['  KAT ', ['d:kat']],
    ['chat.example', ['d:bob', 'd:kat']],
    ['', ['d:bob', 'd:kat', 'x:odd']],
  ])('search %j finds %j', (search, expected) => {
    expect(searchContacts(contacts, search).map((c) => c.chat)).toEqual(expected);
  });
});

describe('texts', () => {
  it.each([
    [[], 'Re-created with everyone.'],
    [null, 'Re-created with everyone.'],
    [['@lee.far', 7, '@mo.far'], "Re-created. @lee.far, @mo.far aren't your contacts: someone who knows them can add them, and you approve."],
  ])('re-created answer %j', (answer, expected) => {
    expect(recreatedText(answer)).toBe(expected);
  });

  it('tells only an only admin who takes over', () => {
    const onlyMe = readMembers([{ id: 'a', admin: true, me: true }, { id: 'b' }]);
    const two = readMembers([{ id: 'a', admin: true, me: true }, { id: 'b', admin: true }]);
    const notMe = readMembers([{ id: 'a', me: true }, { id: 'b', admin: true }]);
    expect(leaveQuestion(onlyMe)).toBe(
      "Leave this group? You stop getting its messages. You're its only admin, so the longest-standing member becomes admin.");
    expect(leaveQuestion(two)).toBe('Leave this group? You stop getting its messages.');
    expect(leaveQuestion(notMe)).toBe('Leave this group? You stop getting its messages.');
  });
});
