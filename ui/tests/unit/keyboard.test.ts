import { describe, expect, it } from 'vitest';
import { neighbour, shortcut, type KeyPress } from '$lib/shell/keyboard';

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key, ctrlKey: false, metaKey: false, altKey: false, ...mods,
});

describe('shortcut', () => {
  it.each<[KeyPress, boolean, string | null]>([
    [press('k', { ctrlKey: true }), false, 'search'],
    [press('K', { ctrlKey: true, shiftKey: true }), false, 'search'],
    [press('f', { metaKey: true }), false, 'search'],
    [press('n', { ctrlKey: true }), false, 'add'],
    [press(',', { ctrlKey: true }), false, 'settings'],
    [press('[', { ctrlKey: true }), false, 'previous'],
    [press(']', { metaKey: true }), false, 'next'],
    [press('ArrowUp', { altKey: true }), false, 'previous'],
    [press('ArrowDown', { altKey: true }), false, 'next'],
    [press('ArrowDown'), false, null],
    [press('k'), false, null],
    [press('k', { ctrlKey: true, altKey: true }), false, null],
    [press('ArrowDown', { altKey: true, ctrlKey: true }), false, null],
    // a sheet or dialog is showing: only settings still works
    [press('k', { ctrlKey: true }), true, null],
    [press('ArrowDown', { altKey: true }), true, null],
    [press(',', { ctrlKey: true }), true, 'settings'],
    [press(',', { metaKey: true }), true, 'settings'],
  ])('%j blocked=%j -> %j', (e, blocked, expected) => {
    expect(shortcut(e, blocked)).toBe(expected);
  });
});

describe('neighbour', () => {
  const order = ['a', 'b', 'c'];
  it.each<[string[], string | null, -1 | 1, string | null]>([
    [order, 'b', 1, 'c'],
    [order, 'b', -1, 'a'],
    [order, 'c', 1, 'c'],
    [order, 'a', -1, 'a'],
    [order, null, 1, 'a'],
    [order, null, -1, 'a'],
    [order, 'gone', 1, 'a'],
    [[], null, 1, null],
  ])('%j from %j step %i -> %j', (o, open, step, expected) => {
    expect(neighbour(o, open, step)).toBe(expected);
  });
});
