import { describe, expect, it } from 'vitest';
import { candidates, candidateText, reportedPerson, summary } from '$lib/sheets/report';
import { verificationText } from '$lib/sheets/scanner';
import { parseStatus } from '$lib/sheets/verification.svelte';
import { parseProfile } from '$lib/sheets/profile.svelte';
import type { Chat, Message } from '$lib/types';

const chat: Chat = { chat: 'd:kat', kind: 'direct', title: 'kat.x', handle: 'kat.x', peer: 'K' };
const msg = (id: string, extra: Partial<Message> = {}): Message =>
  ({ id, ts: 0, from: 'K', from_handle: 'kat.x', body: id, reportable: true, ...extra });

describe('report', () => {
  it('reports the starting message\'s sender, else the contact', () => {
    expect(reportedPerson(chat, null)).toEqual({ id: 'K', handle: 'kat.x' });
    expect(reportedPerson(chat, msg('m', { from: 'B', from_handle: 'bo.y' }))).toEqual({ id: 'B', handle: 'bo.y' });
  });

  it.each([
    ['not reportable', msg('a', { reportable: false })],
    ['from someone else', msg('a', { from: 'B' })],
    ['own', msg('a', { outgoing: true })],
    ['without an id', msg('', {})],
  ])('leaves out a message that is %s', (_why, m) => {
    expect(candidates([m, msg('ok')], { id: 'K', handle: 'kat.x' }).map((c) => c.id)).toEqual(['ok']);
  });

  it('offers nothing for a person without an ID', () => {
    expect(candidates([msg('a', { from: '' })], { id: '', handle: '' })).toEqual([]);
  });

  it.each([
    [[], false, 'Sharing no messages, only the reason, with your server only.'],
    [[msg('a')], true, 'Sharing 1 message, with your server and theirs.'],
    [[msg('a'), msg('b', { files: [{ name: 'x.pdf' }] })], false,
      'Sharing 2 messages, with your server only. Their files go too: the admin can open those, and only those.'],
  ] as [Message[], boolean, string][])('sums up %#', (ticked, forward, text) => {
    expect(summary(ticked, forward)).toBe(text);
  });

  it('names the files after the body', () => {
    expect(candidateText(msg('a', { body: '', files: [{ name: 'x.pdf' }] }))).toBe('📎 x.pdf');
    expect(candidateText(msg('a', { body: 'see', files: [{ name: 'x' }, { name: 'y' }] }))).toBe('see 📎 x, 📎 y');
  });
});

describe('answers', () => {
  it.each([
    [[{ rawValue: 'https://x' }, { rawValue: ' \tqd:abc \n' }], 'qd:abc'],
    [[{ rawValue: 'QD:abc' }, { rawValue: 7 }, {}], null],
    [[], null],
  ])('finds the verification text in %j', (found, text) => {
    expect(verificationText(found)).toBe(text);
  });

  it.each([
    [null, null],
    [{ state: '' }, null],
    [{ state: 'code', code: '12-34', retry: 'yes' }, { state: 'code', code: '12-34', retry: false, why: '' }],
    [{ state: 'failed', why: 'gone' }, { state: 'failed', code: '', retry: false, why: 'gone' }],
  ])('reads the status %j', (answer, status) => {
    expect(parseStatus(answer)).toEqual(status);
  });

  it('keeps only https links of a profile', () => {
    const p = parseProfile({ name: ' Kat ', links: [{ url: 'javascript:alert(1)', domain: 'x' }, { url: 'https://a.b/c', domain: 'a.b' }, null] });
    expect(p).toEqual({ name: 'Kat', bio: '', links: [{ url: 'https://a.b/c', domain: 'a.b' }], hasPicture: false, version: 0 });
    expect(parseProfile(null)).toBeNull();
  });
});
