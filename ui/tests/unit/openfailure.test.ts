import { describe, expect, it } from 'vitest';
import { asOpenFailure, openFailureHint } from '../../src/lib/welcome/openfailure';

describe('the answer of open_error', () => {
  it.each([
    ['null', null, null],
    ['no reason', { folder: '/p' }, null],
    ['an empty reason', { error: '', folder: '/p' }, null],
    ['a reason', { error: 'bad device key', folder: '/p' }, { error: 'bad device key', folder: '/p' }],
    ['a reason without a folder', { error: 'bad device key' }, { error: 'bad device key', folder: '' }],
  ])('%s', (_label, answer, want) => {
    expect(asOpenFailure(answer)).toEqual(want);
  });
});

describe('what to do', () => {
  const general = openFailureHint('something else');
  it.each([
    ['a key the keychain gave none of', "can't read /p/state.json: this profile is encrypted, and its key isn't available", /Unlock your keychain/],
    ['another key', "can't read /p/state.json: a profile file doesn't decrypt with this profile's key", /don't match the key/],
    ['plain files under a key', "can't read /p/state.json: a profile file isn't encrypted, though this profile has a key", /don't match the key/],
    ['a newer format', 'this profile was written by a newer Corvane (format 4); update the app', /^Update Corvane/],
  ])('%s', (_label, error, want) => {
    expect(openFailureHint(error)).toMatch(want);
    expect(openFailureHint(error)).not.toBe(general);
  });
  it('says what fits any other reason', () => {
    expect(general).toMatch(/try again/);
  });
});
