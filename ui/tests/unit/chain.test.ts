import { describe, expect, it } from 'vitest';
import { base64urlHex, entryName, linksTo, opView, readChain, recoveryUsed } from '../../src/lib/settings/chain';

const HASH_A = 'a1'.repeat(16) + '0f'.repeat(16);
const b64 = (hex: string) => Buffer.from(hex, 'hex').toString('base64url');

describe('base64url as hex', () => {
  it.each([
    ['a 32-byte digest', b64(HASH_A), HASH_A],
    ['the url alphabet', '-_8', 'fbff'],
    ['empty', '', ''],
    ['padding', b64(HASH_A) + '=', null],
    ['the standard alphabet', '+/8', null],
    ['a length no encoding has', 'abcde', null],
  ])('%s', (_label, text, hex) => {
    expect(base64urlHex(text)).toBe(hex);
  });
});

describe('reading the chain', () => {
  it('keeps the members it knows and reads wrong ones as missing', () => {
    const chain = readChain({
      id: 'qd:own',
      entries: [
        { hash: HASH_A, prev: null, seq: 0, ts: 1000, by: 'laptop', by_recovery: false, signer: 'ab', ops: [{ op: 'add-device' }, 3],
          state: { handle: 'ann.hs1.test', home: 'hs1.test', devices: 1, recovery_uses: 0 } },
        { hash: 7, prev: 5, seq: 'one', ts: null, by_recovery: 'yes', signer: '', ops: null, state: { devices: -1, recovery_uses: 1.5 } },
        null,
        'entry',
      ],
    });
    expect(chain.id).toBe('qd:own');
    expect(chain.entries).toEqual([
      { hash: HASH_A, prev: null, seq: 0, ts: 1000, by: 'laptop', byRecovery: false, signer: 'ab', ops: [{ op: 'add-device' }],
        state: { handle: 'ann.hs1.test', home: 'hs1.test', devices: 1, recoveryUses: 0 } },
      { hash: '', prev: null, seq: null, ts: null, by: '', byRecovery: false, signer: null, ops: [],
        state: { handle: '', home: '', devices: 0, recoveryUses: 0 } },
    ]);
  });

  it.each([[null], [[]], ['chain'], [{ entries: 'x' }]])('%j reads as an empty chain', (answer) => {
    expect(readChain(answer)).toEqual({ id: '', entries: [] });
  });
});

describe('links between entries', () => {
  const entry = (hash: string, prev: string | null) => readChain({ entries: [{ hash, prev }] }).entries[0];
  it.each([
    ['its prev is the hash before', b64(HASH_A), HASH_A, true],
    ['the hash before in upper case', b64(HASH_A), HASH_A.toUpperCase(), true],
    ['another digest', b64('ff'.repeat(32)), HASH_A, false],
    ['a prev that is not base64url', 'not base64!', HASH_A, false],
    ['no prev', null, HASH_A, false],
    ['no hash before', '', '', false],
  ])('%s', (_label, prev, before, linked) => {
    expect(linksTo(entry('bb', prev), entry(before, null))).toBe(linked);
  });
});

it.each([
  [0, {}, 'Genesis'],
  [0, { by_recovery: true }, 'Genesis'],
  [3, { by_recovery: true, seq: 3 }, 'Recovery entry'],
  [2, { seq: 2 }, 'Entry 2'],
  [4, {}, 'Entry 4'],
])('entry %i %j is named %j', (index, raw, name) => {
  expect(entryName(readChain({ entries: [raw] }).entries[0], index)).toBe(name);
});

describe('operations', () => {
  const KEY = 'AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde';
  it.each([
    [{ op: 'add-device', key: KEY, name: 'work laptop' }, { label: 'Added device', tone: 'ok', text: 'work laptop AbCdEfGhIj' }],
    [{ op: 'add-device', key: KEY, name: '' }, { label: 'Added device', tone: 'ok', text: 'A device AbCdEfGhIj' }],
    [{ op: 'remove-device', key: KEY }, { label: 'Removed device', tone: 'danger', text: 'AbCdEfGhIj' }],
    [{ op: 'set-handle', handle: 'ann.example' }, { label: 'Handle', tone: 'accent', text: '@ann.example' }],
    [{ op: 'set-home', home: 'hs2.test' }, { label: 'Homeserver', tone: 'avail', text: 'hs2.test' }],
    [{ op: 'set-recovery', next: KEY }, { label: 'Next recovery key', tone: 'away', text: 'committed AbCdEfGhIj…' }],
    [{ op: 'set-colour', colour: 'red' }, { label: 'set-colour', tone: 'muted', text: '' }],
    [{ op: 'add-device', key: 5, name: null }, { label: 'Added device', tone: 'ok', text: 'A device ' }],
  ])('%j', (op, view) => {
    expect(opView(op)).toEqual(view);
  });
});

it.each([[0, 'Never'], [1, '1×'], [3, '3×']])('recovery used %i times reads %j', (n, text) => {
  expect(recoveryUsed(n)).toBe(text);
});
