import { describe, expect, it } from 'vitest';
import {
  backupState, restoredText, strengthAdvice, strengthScore, twelveWords, uploadsLine,
} from '../../src/lib/settings/account';
import { shownSections } from '../../src/lib/settings/sections';

const WORDS = 'abandon ability able about above absent absorb abstract absurd abuse access accident';

describe('the passphrase strength', () => {
  it.each([[0, 0], [3, 3], [4, 4], [7, 4], [-2, 0], [2.5, 0], ['4', 0], [null, 0]])('answer %j scores %j', (v, score) => {
    expect(strengthScore(v)).toBe(score);
  });

  it.each([
    [0, 'Very weak. Your server could try guesses offline, so it has to be strong. The suggested six words are.'],
    [3, 'Good. Your server could try guesses offline, so it has to be strong. The suggested six words are.'],
    [4, 'Strong. Write it down: you need it to restore, unless you use your recovery code.'],
  ])('score %j advises %j', (score, text) => {
    expect(strengthAdvice(score)).toBe(text);
  });
});

describe('the backup state of the account record', () => {
  it.each([
    [{ backup: { on: true, elsewhere: false, last: 5 } }, { on: true, elsewhere: false, last: 5 }],
    [{ backup: { on: true } }, { on: true, elsewhere: false, last: null }],
    [{ backup: { on: 'yes', elsewhere: true, last: 'x' } }, { on: false, elsewhere: true, last: null }],
    [null, { on: false, elsewhere: false, last: null }],
  ])('%j', (account, state) => {
    expect(backupState(account)).toEqual(state);
  });

  it('names the last upload by its day and time, and leaves it out when unknown', () => {
    const now = new Date(2026, 11, 17, 15, 0).getTime();
    const today = new Date(2026, 11, 17, 9, 5).getTime() / 1000;
    expect(uploadsLine(today, now)).toMatch(/^This device uploads your history; last backed up today at 9:05/);
    expect(uploadsLine(null, now)).toBe('This device uploads your history.');
  });
});

describe('the recovery words', () => {
  it.each([
    ['12 words', WORDS, true],
    ['12 words and a trailing blank', `${WORDS} `, true],
    ['12 words over several blanks and lines', WORDS.replace(/ /g, ' \n '), true],
    ['11 words', WORDS.split(' ').slice(1).join(' '), false],
    ['13 words', `${WORDS} zoo`, false],
    ['nothing', '   ', false],
  ])('%s', (_label, field, ok) => {
    expect(twelveWords(field)).toBe(ok);
  });
});

it.each([[42, 'Restored 42 messages.'], [0, 'Restored.'], [null, 'Restored.']])('restoring %j says %j', (n, text) => {
  expect(restoredText(n)).toBe(text);
});

describe('the sections shown', () => {
  const ids = (account: unknown, nerds: boolean) => shownSections(account, nerds).map((s) => s.id);
  it.each([
    ['an unprotected account', { recoverable: false }, false, ['backup', 'protect', 'move', 'confirm']],
    ['a protected account', { recoverable: true }, false, ['backup', 'move', 'confirm']],
    ['a record not yet loaded', null, false, ['backup', 'move', 'confirm']],
    ['stats for nerds on', { recoverable: true }, true, ['backup', 'move', 'confirm', 'chain']],
    ['an unprotected account with stats for nerds', { recoverable: false }, true, ['backup', 'protect', 'move', 'confirm', 'chain']],
  ])('%s', (_label, account, nerds, tail) => {
    const shown = ids(account, nerds);
    expect(shown.slice(shown.indexOf('backup'))).toEqual(tail);
    expect(shown.slice(0, shown.indexOf('backup'))).toEqual(
      ['profile', 'handle', 'calls', 'app', 'notifications', 'background', 'updates', 'keys', 'diagnostics']);
  });
});
