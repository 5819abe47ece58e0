import { describe, expect, it } from 'vitest';
import {
  asMe, backText, codeReady, futureHandle, hostOf, isUnreachable, linkState, numberedWords, qrImage, serverNames,
  serverUrl,
  signedIn,
} from '../../src/lib/welcome/welcome';

describe('homeserver field', () => {
  it.each([
    ['chat.example', 'https://chat.example', 'chat.example'],
    ['  chat.example  ', 'https://chat.example', 'chat.example'],
    ['http://host/x', 'http://host/x', 'host'],
    ['HTTPS://Host.Example/path/y', 'HTTPS://Host.Example/path/y', 'Host.Example'],
    ['Http://h:8080', 'Http://h:8080', 'h:8080'],
    ['127.0.0.1:4000/', 'https://127.0.0.1:4000/', '127.0.0.1:4000'],
    ['', 'https://', 'chat.example'],
    ['https://', 'https://', 'chat.example'],
    ['/only/path', 'https:///only/path', 'chat.example'],
    // a scheme that is only a prefix of the word is not a scheme
    ['httpserver.example', 'https://httpserver.example', 'httpserver.example'],
  ])('%j is sent as %j and shows host %j', (field, url, host) => {
    expect(serverUrl(field)).toBe(url);
    expect(hostOf(field)).toBe(host);
  });
});

describe("the You'll be line", () => {
  it.each([
    ['Kat', 'chat.example', '@kat.chat.example'],
    ['', 'chat.example', '@name.chat.example'],
    ['kat-2', 'http://host/x', '@kat-2.host'],
    ['Kat', '', '@kat.chat.example'],
  ])('name %j on %j reads %j', (name, server, line) => {
    expect(futureHandle(name, server)).toBe(line);
  });

  it("takes the server's handle domain once known", () => {
    expect(futureHandle('Ann', 'http://127.0.0.1:38435', 'hs1.test')).toBe('@ann.hs1.test');
    expect(futureHandle('Ann', 'http://127.0.0.1:38435', null)).toBe('@ann.127.0.0.1:38435');
  });

  it.each<[unknown, object | null]>([
    [{ name: 'hs1.test', handles: 'hs1.test' }, { name: 'hs1.test', handles: 'hs1.test' }],
    [{ name: 'hs1.test' }, null],
    [{ name: '', handles: 'hs1.test' }, null],
    [{ name: 'hs1.test', handles: 7 }, null],
    [null, null],
  ])('the server names of %j', (answer, names) => {
    expect(serverNames(answer)).toEqual(names);
  });
});

describe('failures of the network', () => {
  it.each<[string, boolean]>([
    ['fetching the server document: transport: Operation too slow. Less than 1 bytes/sec', true],
    ['transport: Could not resolve host: chat.example', true],
    ['that name is taken', false],
    ['"http://x" isn\'t an HTTPS address', false],
    ['the transport: word inside a server message', false],
  ])('%j is the network: %j', (text, unreachable) => {
    expect(isUnreachable(text)).toBe(unreachable);
  });
});

describe('back to the signed-in accounts', () => {
  const me = (handle: string) => ({ handle, id: handle, server: 'x' });
  it.each([
    ['nobody signed in', [], null],
    ['one', [{ index: 0, active: false, me: me('kat.x') }], 'Back to @kat.x'],
    ['two', [{ index: 0, active: false, me: me('kat.x') }, { index: 1, active: false, me: me('bo.x') }],
      'Back to @kat.x and 1 more'],
    ['the adding entry is not counted',
      [{ index: 0, active: false, me: me('kat.x') }, { index: 1, active: true, me: null },
       { index: 2, active: false, me: me('bo.x') }, { index: 3, active: false, me: me('al.x') }],
      'Back to @kat.x and 2 more'],
    ['malformed entries are left out',
      [null, 7, { me: { handle: 3 } }, { me: { handle: '' } }, { me: me('kat.x') }], 'Back to @kat.x'],
    ['not a list', { me: me('kat.x') }, null],
  ])('%s', (_, list, text) => {
    expect(backText(signedIn(list))).toBe(text);
  });
});

describe('recovery words', () => {
  it('numbers twelve words from 1 in order', () => {
    const words = 'alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima';
    const got = numberedWords(words);
    expect(got).toHaveLength(12);
    expect(got[0]).toEqual({ n: 1, word: 'alpha' });
    expect(got[11]).toEqual({ n: 12, word: 'lima' });
  });
  it('a stray double blank does not make an empty numbered word', () => {
    expect(numberedWords('a  b ').map((w) => w.n + w.word)).toEqual(['1a', '2b']);
  });
});

describe('confirmation code', () => {
  it.each([
    ['ABCD-EF', false], ['ABCD-EFG', true], ['ABCD-EFGH', true], ['  ABCD-EF  ', false],
    ['', false], ['abcdefgh', true],
  ])('%j ready: %s', (code, ready) => {
    expect(codeReady(code)).toBe(ready);
  });
});

describe('answers from the core', () => {
  it.each([
    [{ handle: 'kat.x', code: 'AB12-CD34', qr: '<svg/>' }, { handle: 'kat.x', code: 'AB12-CD34', qr: '<svg/>' }],
    [{ handle: 'kat.x', code: 'AB12-CD34', qr: '' }, { handle: 'kat.x', code: 'AB12-CD34', qr: null }],
    [{ handle: 'kat.x', code: 'AB12-CD34' }, { handle: 'kat.x', code: 'AB12-CD34', qr: null }],
    [{ handle: 'kat.x' }, null],
    [null, null],
    ['AB12', null],
  ])('link state %j -> %j', (answer, state) => {
    expect(linkState(answer)).toEqual(state);
  });

  it.each([
    [{ handle: 'kat.x', id: 'aa', server: 'x' }, { handle: 'kat.x', id: 'aa', server: 'x' }],
    [{ handle: 'kat.x', id: 'aa' }, { handle: 'kat.x', id: 'aa', server: '' }],
    [{ handle: 'kat.x' }, null],
    [null, null],
  ])('account %j -> %j', (answer, me) => {
    expect(asMe(answer)).toEqual(me);
  });

  it('the QR drawing becomes an image address that has no character that ends it early', () => {
    const url = qrImage('<svg xmlns="http://www.w3.org/2000/svg"><script>x()</script>"\'</svg>');
    expect(url.startsWith('data:image/svg+xml;charset=utf-8,')).toBe(true);
    expect(url).not.toMatch(/[<>" #]/);
    expect(decodeURIComponent(url.split(',')[1])).toContain('<script>');
  });
});
