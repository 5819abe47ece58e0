import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Chat } from '$lib/types';
import { chimeFor, nextRingTone } from '$lib/call/cues';
import {
  callChatName, callerName, connectionsText, countText, duration, hangUpLabel, latencyTone, ownStatus, personStatus,
  stateLine,
} from '$lib/call/format';
import { EMPTY_LEVELS, LEVELS_GAP_MS, LevelPoller, readLevels } from '$lib/call/levels.svelte';
import { tone } from '$lib/call/sounds';
import { currentCall, rings, type Call } from '$lib/call/view';
import { gainOf, placePopover, settleGain, withGain } from '$lib/call/volume';

const call = (over: Partial<Call> = {}): Call => ({
  chat: 'g:1', id: 'c1', direct: false, outgoing: false, state: 'active', connectedAt: 1000, muted: false,
  people: ['kat.chat.example'], mutedPeople: [], reconnecting: [], ...over,
});

describe('call duration', () => {
  it.each([
    [0, '0:00'],
    [5.9, '0:05'],
    [65, '1:05'],
    [599, '9:59'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [36000 + 61, '10:01:01'],
    // a clock behind the core's counts as the start
    [-4, '0:00'],
    [Number.NaN, '0:00'],
  ])('%d s reads %s', (s, want) => expect(duration(s)).toBe(want));
});

describe('the head of the call bar', () => {
  it.each([
    ['ringing while calling', call({ state: 'calling', connectedAt: null }), { text: 'ringing', dots: true, tone: '' }],
    ['connecting with dots', call({ state: 'connecting', connectedAt: null }), { text: 'connecting', dots: true, tone: '' }],
    ['active: the time since connecting, in the ok colour', call(), { text: '1:05', dots: false, tone: 'ok' }],
    ['another state keeps the time, uncoloured', call({ state: 'ending' }), { text: '1:05', dots: false, tone: '' }],
    ['no connection yet, nothing', call({ state: 'ending', connectedAt: null }), { text: '', dots: false, tone: '' }],
  ])('%s', (_n, c, want) => expect(stateLine(c, 1_065_000)).toEqual(want));

  it.each([
    [call({ direct: true }), 'SFrame + MLS · direct allowed'],
    [call(), 'SFrame + MLS · relayed'],
  ])('connections: %#', (c, want) => expect(connectionsText(c)).toBe(want));

  it.each([
    ['direct', call({ direct: true, people: ['a', 'b'] }), 'Hang up'],
    ['group with nobody', call({ people: [] }), 'Hang up'],
    ['group with one other', call({ people: ['a'] }), 'Hang up'],
    ['group with two others', call({ people: ['a', 'b'] }), 'Leave call'],
  ])('leaving a %s call', (_n, c, want) => expect(hangUpLabel(c)).toBe(want));

  it.each([
    [[], '1 of 10'],
    [['a', 'b'], '3 of 10'],
  ])('count with %j', (people, want) => expect(countText(call({ people }))).toBe(want));
});

describe('statuses on the tiles', () => {
  it.each([
    [true, true, { text: 'Muted', tone: 'danger' }],
    [false, true, { text: 'Speaking', tone: 'ok' }],
    [false, false, { text: 'Mic on', tone: '' }],
  ])('own tile, muted %s speaking %s', (muted, speaking, want) => expect(ownStatus(muted, speaking)).toEqual(want));

  it.each([
    ['reconnecting wins over muted', call({ reconnecting: ['k'], mutedPeople: ['k'] }), { text: 'Reconnecting…', tone: 'away' }],
    ['muted', call({ mutedPeople: ['k'] }), { text: 'Muted', tone: 'danger' }],
    ['connected while active', call(), { text: 'Connected', tone: 'ok' }],
    ['joining before that', call({ state: 'connecting' }), { text: 'Joining', tone: '' }],
  ])('%s', (_n, c, want) => expect(personStatus('k', c)).toEqual(want));

  it.each([
    [20, 'ok'],
    [149, 'ok'],
    [150, 'away'],
    [299, 'away'],
    [300, 'danger'],
  ])('a round trip of %d ms is %s', (ms, want) => expect(latencyTone(ms)).toBe(want));
});

describe('names in calls', () => {
  const contacts = [
    { chat: 'd:k', kind: 'direct', title: 'kat.chat.example', handle: 'kat.chat.example', nickname: 'Kitty', profile_name: 'Kat' },
    { chat: 'd:b', kind: 'direct', title: 'bo.chat.example', handle: 'bo.chat.example', nickname: '  ', profile_name: 'Bo B' },
  ] as Chat[];
  it.each([
    ['kat.chat.example', 'Kitty'],
    ['bo.chat.example', 'Bo B'],
    ['cy.chat.example', 'cy'],
    ['plain', 'plain'],
  ])('%s is %s', (handle, want) => expect(callerName(handle, contacts)).toBe(want));

  it.each([
    ['nickname', { nickname: 'Kitty', profile_name: 'Kat', handle: 'kat.x', title: 'T' }, 'Kitty'],
    ['profile name', { profile_name: 'Kat', handle: 'kat.x', title: 'T' }, 'Kat'],
    ['first label of the handle', { handle: 'kat.chat.example', title: 'T' }, 'kat'],
    ['title of a group', { kind: 'group', handle: null, title: 'Band' }, 'Band'],
  ])('chat by %s', (_n, over, want) =>
    expect(callChatName({ chat: 'c', kind: 'direct', ...over } as Chat)).toBe(want));
});

describe('reading the call view', () => {
  it('takes only well-formed members', () => {
    const view = {
      call: { chat: 'd:k', call: 'c1', state: 'active', connected_at: 'soon', muted: 'yes', people: ['k', 3, ''], reconnecting: null },
      rings: [{ chat: 'd:b', call: 'r1', from: 'bo' }, null, { call: 'r2' }, 'x'],
    };
    expect(currentCall(view as never)).toEqual({
      chat: 'd:k', id: 'c1', direct: false, outgoing: false, state: 'active', connectedAt: null, muted: false,
      people: ['k'], mutedPeople: [], reconnecting: [],
    });
    expect(rings(view as never)).toEqual([{ chat: 'd:b', id: 'r1', from: 'bo' }]);
  });

  it.each([null, {}, { call: null, rings: 'no' }, { call: [] }])('no call in %j', (view) => {
    expect(currentCall(view as never)).toBeNull();
    expect(rings(view as never)).toEqual([]);
  });
});

describe('volumes', () => {
  it.each([
    [1.5, { 'kat.x': 1.5 }, 1.5],
    [1.004, {}, 1],
    [0.996, {}, 1],
    [1.006, { 'kat.x': 1.01 }, 1.01],
    [0.333, { 'kat.x': 0.33 }, 0.33],
    [2.5, { 'kat.x': 2 }, 2],
    [-1, { 'kat.x': 0 }, 0],
    [Number.NaN, {}, 1],
    [Number.POSITIVE_INFINITY, {}, 1],
  ])('setting %d stores %j and sends %d', (gain, stored, sent) => {
    expect(withGain({ 'kat.x': 0.5, 'bo.x': 1.2 }, 'kat.x', gain)).toEqual({ volumes: { 'bo.x': 1.2, ...stored }, gain: sent });
  });

  it('leaves the record it was given alone', () => {
    const volumes = { 'kat.x': 0.5 };
    withGain(volumes, 'kat.x', 1);
    expect(volumes).toEqual({ 'kat.x': 0.5 });
  });

  it.each([
    [{ 'kat.x': 1.5 }, 'kat.x', 1.5],
    [{}, 'kat.x', 1],
    [{}, 'constructor', 1],
    [{ 'kat.x': 'loud' }, 'kat.x', 1],
  ])('gain of %j for %s', (volumes, handle, want) => expect(gainOf(volumes as never, handle)).toBe(want));

  it('keeps the number in hundredths', () => expect(settleGain(1.234)).toBe(1.23));

  it.each([
    ['where the pointer is', [300, 200], 1200, 800, { left: 300, top: 200 }],
    ['pushed in from the right and bottom', [1190, 790], 1200, 800, { left: 932, top: 660 }],
    ['pushed in from the left and top', [2, 3], 1200, 800, { left: 8, top: 8 }],
    ['a window too small keeps the top-left margin', [50, 50], 200, 100, { left: 8, top: 8 }],
  ])('popover %s', (_n, [x, y], w, h, want) => expect(placePopover(x, y, w, h)).toEqual(want));
});

describe('chimes between two views', () => {
  const a = call({ people: ['k', 'b'] });
  it.each([
    ['own mute', a, call({ ...a, muted: true }), { kind: 'mute', peak: 0.09 }],
    ['own unmute', call({ ...a, muted: true }), a, { kind: 'unmute', peak: 0.09 }],
    ['own change wins over another person\'s', call({ ...a, mutedPeople: ['k'] }), call({ ...a, muted: true }), { kind: 'mute', peak: 0.09 }],
    ['someone else mutes', a, call({ ...a, mutedPeople: ['k'] }), { kind: 'mute', peak: 0.05 }],
    ['someone else unmutes', call({ ...a, mutedPeople: ['k'] }), a, { kind: 'unmute', peak: 0.05 }],
    ['muting wins over unmuting', call({ ...a, mutedPeople: ['k'] }), call({ ...a, mutedPeople: ['b'] }), { kind: 'mute', peak: 0.05 }],
    ['someone joining muted is no chime', a, call({ ...a, people: ['k', 'b', 'n'], mutedPeople: ['n'] }), null],
    ['someone leaving muted is no chime', call({ ...a, mutedPeople: ['b'] }), call({ ...a, people: ['k'] }), null],
    ['nothing changed', a, call({ ...a }), null],
    ['a new call', a, call({ ...a, id: 'c2', muted: true }), null],
    ['the call ending', a, null, null],
    ['a call starting muted', null, call({ muted: true }), null],
  ])('%s', (_n, before, now, want) => expect(chimeFor(before, now)).toEqual(want));
});

describe('ringtone choice', () => {
  it.each([
    ['a ring without a call plays the motif', null, true, false, 'motif'],
    ['a ring during a call plays the waiting tone', null, true, true, 'waiting'],
    ['the call ending while it rings keeps the waiting tone', 'waiting', true, false, 'waiting'],
    ['a call starting while it rings keeps the motif', 'motif', true, true, 'motif'],
    ['no ring, no tone', 'motif', false, false, null],
  ] as const)('%s', (_n, before, ringing, current, want) => expect(nextRingTone(before, ringing, current)).toBe(want));
});

describe('a tone', () => {
  it('is three partials that rise in 8 ms, die away sooner the higher they are, and stop after the tone', () => {
    const events: unknown[] = [];
    const param = (who: string) => ({
      value: 0,
      setValueAtTime: (v: number, t: number) => events.push([who, 'set', v, t]),
      linearRampToValueAtTime: (v: number, t: number) => events.push([who, 'rise', v, t]),
      exponentialRampToValueAtTime: (v: number, t: number) => events.push([who, 'fall', v, t]),
    });
    let n = 0;
    const ctx = {
      destination: {},
      createGain: () => ({ gain: param(`g${n}`), connect: () => {} }),
      createOscillator: () => {
        const osc = {
          type: '',
          frequency: param(`o${++n}`),
          connect: () => {},
          start: (t: number) => events.push([`o${n}`, 'start', osc.frequency.value, t]),
          stop: (t: number) => events.push([`o${n}`, 'stop', t]),
        };
        return osc;
      },
    };
    tone(ctx as unknown as AudioContext, 440, 10, 0.1, 0.4);
    const round = (e: unknown) => (e as (string | number)[]).map((x) => (typeof x === 'number' ? Math.round(x * 1e4) / 1e4 : x));
    expect(events.map(round)).toEqual([
      ['g1', 'set', 0, 10], ['g1', 'rise', 0.1, 10.008], ['g1', 'fall', 0.0001, 10.4], ['o1', 'start', 440, 10], ['o1', 'stop', 10.45],
      ['g2', 'set', 0, 10], ['g2', 'rise', 0.018, 10.008], ['g2', 'fall', 0.0001, 10.2], ['o2', 'start', 880, 10], ['o2', 'stop', 10.45],
      ['g3', 'set', 0, 10], ['g3', 'rise', 0.005, 10.008], ['g3', 'fall', 0.0001, 10.1], ['o3', 'start', 1760, 10], ['o3', 'stop', 10.45],
    ]);
  });
});

describe('level polling', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    [{ me: true, people: ['k', 4], latency: { k: 35, b: 'far' } }, { me: true, people: ['k'], latency: { k: 35 } }],
    [null, EMPTY_LEVELS],
    [{ me: 'yes', people: 'k', latency: [] }, EMPTY_LEVELS],
  ])('reads %j', (answer, want) => expect(readLevels(answer)).toEqual(want));

  it('asks again a while after each answer or failure, and stops and forgets on stop', async () => {
    const answers: ((v: unknown) => void)[] = [];
    const failures: ((e: Error) => void)[] = [];
    const ask = vi.fn(() => new Promise<unknown>((ok, fail) => { answers.push(ok); failures.push(fail); }));
    const poller = new LevelPoller(ask);
    poller.start();
    expect(ask).toHaveBeenCalledTimes(1);
    // A slow answer: nothing more is asked meanwhile.
    await vi.advanceTimersByTimeAsync(1000);
    expect(ask).toHaveBeenCalledTimes(1);
    answers[0]({ me: true, people: ['k'], latency: {} });
    await vi.advanceTimersByTimeAsync(0);
    expect(poller.levels.people).toEqual(['k']);
    await vi.advanceTimersByTimeAsync(LEVELS_GAP_MS - 1);
    expect(ask).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(ask).toHaveBeenCalledTimes(2);
    // A failure keeps the levels and asks again as well.
    failures[1](new Error('audio: gone'));
    await vi.advanceTimersByTimeAsync(LEVELS_GAP_MS);
    expect(ask).toHaveBeenCalledTimes(3);
    expect(poller.levels.people).toEqual(['k']);
    // Stopped while a question is out: its answer is dropped and nothing more is asked.
    poller.stop();
    expect(poller.levels).toEqual(EMPTY_LEVELS);
    answers[2]({ me: true, people: ['b'], latency: {} });
    await vi.advanceTimersByTimeAsync(1000);
    expect(poller.levels).toEqual(EMPTY_LEVELS);
    expect(ask).toHaveBeenCalledTimes(3);
  });
});
