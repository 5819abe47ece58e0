// The call interface in the built page, with a stand-in for the native side that keeps one call
// view: `call_view` answers it, and each call command answers it too, after replacing it with
// the view the test named for that command (or failing with the text it named). A test changes
// what the other side does by replacing `window.view` in the page.
import { test, expect } from './fixture';
import type { Page } from '@playwright/test';

const KAT = 'kat.chat.example';
const BO = 'bo.chat.example';
const CY = 'cy.chat.example';

const direct = (key: string, handle: string, over: Record<string, unknown> = {}) => ({
  chat: key, kind: 'direct', title: handle, handle, state: 'contact', chat_ready: true, unread: 0,
  peer: `${key}-id`, left: false, send_receipts: null, ...over,
});
const group = (key: string, title: string, people: number) => ({
  chat: key, kind: 'group', title, handle: null, state: 'contact', chat_ready: true, unread: 0, left: false,
  send_receipts: null, group: { people, admin: true },
});
const CHATS = [
  direct('d:kat', KAT, { profile_name: 'Kat' }),
  direct('d:bo', BO, { nickname: 'Bobby' }),
  group('g:band', 'Band', 3),
  group('g:ten', 'Ten', 10),
  group('g:big', 'Big', 11),
];

const COMMANDS = ['call_start', 'call_answer', 'call_join', 'call_decline', 'call_hangup', 'call_mute'];

interface Setup {
  chats: unknown[];
  view: unknown;
  /** The view each command leaves behind. */
  next: Record<string, unknown>;
  /** Commands that fail, with their failure text. */
  fails: Record<string, string>;
  /** Commands whose answer waits for window.release(). */
  hold: string[];
  levels: unknown;
  prefs: unknown;
  commands: string[];
}

function setup(arg: Setup) {
  const w = window as any;
  w.view = arg.view;
  w.next = arg.next;
  w.fails = arg.fails;
  w.levels = arg.levels;
  if (arg.prefs) localStorage.setItem('corvane.prefs', JSON.stringify(arg.prefs));
  fake.on('me', () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'chat.example' }));
  fake.on('chats', () => arg.chats);
  fake.on('history_page', () => ({ messages: [], start: 0, total: 0 }));
  fake.on('dnd', () => false);
  const held: (() => void)[] = [];
  // While window.holdViews is set, call_view answers the view as it was when asked, once released.
  fake.on('call_view', async () => {
    const view = w.view;
    if (w.holdViews) await new Promise<void>((go) => held.push(go));
    return view;
  });
  fake.on('call_levels', () => {
    if (w.fails.call_levels) throw new Error(w.fails.call_levels);
    return w.levels;
  });
  w.release = () => held.splice(0).forEach((go) => go());
  for (const name of arg.commands) {
    fake.on(name, async () => {
      if (arg.hold.includes(name)) await new Promise<void>((go) => held.push(go));
      if (w.fails[name]) throw new Error(w.fails[name]);
      if (w.next[name] !== undefined) w.view = w.next[name];
      return w.view;
    });
  }
}

const NO_CALL = { call: null, rings: [], ongoing: [] };

async function openCalls(page: Page, openApp: any, over: Partial<Setup> = {}) {
  await openApp(setup, {
    chats: CHATS, view: NO_CALL, next: {}, fails: {}, hold: [], levels: { me: false, people: [], latency: {} },
    prefs: null, commands: COMMANDS, ...over,
  });
  await expect(page.locator('button[data-chat="d:kat"]')).toBeVisible();
}

const now = () => Math.floor(Date.now() / 1000);

/** A call as the core describes it; by default an active direct call with Kat. */
function call(over: Record<string, unknown> = {}) {
  return {
    chat: 'd:kat', call: 'c1', direct: true, outgoing: false, state: 'active', started: now() - 10,
    connected_at: now() - 5, muted: false, people: [KAT], reconnecting: [], connected: 1, muted_people: [], ...over,
  };
}
const inCall = (over: Record<string, unknown> = {}, rest: Record<string, unknown> = {}) =>
  ({ call: call(over), rings: [], ongoing: [], ...rest });
const ringing = (chat: string, from: string, rest: Record<string, unknown> = {}) =>
  ({ call: null, rings: [{ chat, call: 'r1', from, ts: now() }], ongoing: [], ...rest });

const named = (page: Page, name: string) => page.evaluate((n) => fake.named(n), name);
const setView = (page: Page, view: unknown) => page.evaluate((v) => { (window as any).view = v; }, view);
const bar = (page: Page) => page.getByRole('region', { name: 'Call', exact: true });
/** A ring reaches the page as a "call" update, which makes it read the call view again. */
const callUpdate = (page: Page) =>
  page.evaluate(() => fake.emit('corvane://updates', [{ kind: 'call', chat: 'd:kat', state: 'ringing' }]));
/** Stops the page's clock, so its timers fire only as the test moves the clock on. */
const pauseClock = (page: Page) => page.clock.pauseAt(Date.now() + 5_000);
const tile = (page: Page, handle: string) => bar(page).locator(`[data-handle="${handle}"]`);
const button = (scope: Page | ReturnType<Page['locator']>, name: string) =>
  scope.getByRole('button', { name, exact: true });
const openChat = (page: Page, key: string) => page.locator(`button[data-chat="${key}"]`).click();

// ---- Ringing in --------------------------------------------------------------------------

test('a call ringing in shows who calls; Answer sends call_answer and the bar takes over', async ({ page, openApp }) => {
  await openCalls(page, openApp, {
    view: ringing('d:kat', KAT),
    next: { call_answer: inCall({ state: 'connecting', connected_at: null, people: [KAT], connected: 0 }) },
  });
  const alert = page.getByRole('alert', { name: 'Incoming call' });
  await expect(alert).toContainText('Kat');
  await expect(alert).toContainText('Incoming call');
  await expect(alert).toContainText(`@${KAT}`);
  await expect(alert).not.toContainText('calling');
  const chatsBefore = (await named(page, 'chats')).length;
  await button(alert, 'Answer').click();
  await expect(alert).toHaveCount(0);
  expect(await named(page, 'call_answer')).toEqual([{ chat: 'd:kat' }]);
  await expect(bar(page)).toContainText('connecting');
  await expect(tile(page, KAT)).toContainText('Joining');
  // The answer went to the Shell, which reads the chat list again.
  await expect.poll(async () => (await named(page, 'chats')).length).toBeGreaterThan(chatsBefore);
});

test('Decline sends call_decline for the ringing chat; a group ring names the group', async ({ page, openApp }) => {
  await openCalls(page, openApp, { view: ringing('g:band', BO), next: { call_decline: NO_CALL } });
  const alert = page.getByRole('alert', { name: 'Incoming call' });
  await expect(alert).toContainText('Bobby');
  await expect(alert).toContainText(`@${BO} · calling Band`);
  await button(alert, 'Decline').click();
  await expect(alert).toHaveCount(0);
  expect(await named(page, 'call_decline')).toEqual([{ chat: 'g:band' }]);
  expect(await named(page, 'call_answer')).toEqual([]);
});

test('a ring answered on another device goes once the call view stops listing it', async ({ page, openApp }) => {
  await openCalls(page, openApp, { view: ringing('d:kat', KAT) });
  const alert = page.getByRole('alert', { name: 'Incoming call' });
  await expect(alert).toBeVisible();
  await setView(page, NO_CALL);
  await expect(alert).toHaveCount(0);
  expect(await named(page, 'call_answer')).toEqual([]);
});

test('a ring during a call is a call waiting, whose answer ends the call', async ({ page, openApp }) => {
  await openCalls(page, openApp, {
    view: inCall({}, { rings: [{ chat: 'd:bo', call: 'r2', from: BO, ts: now() }] }),
    next: { call_answer: inCall({ chat: 'd:bo', call: 'r2', people: [BO] }) },
  });
  const waiting = page.getByRole('alert', { name: 'Call waiting' });
  await expect(waiting).toContainText(`@${BO} is calling.`);
  await expect(waiting).toContainText("Answering ends the call you're in. Callers aren't told you're busy.");
  await expect(page.getByRole('alert', { name: 'Incoming call' })).toHaveCount(0);
  await expect(tile(page, KAT)).toBeVisible();
  await button(waiting, 'End and answer').click();
  await expect(waiting).toHaveCount(0);
  expect(await named(page, 'call_answer')).toEqual([{ chat: 'd:bo' }]);
  await expect(tile(page, BO)).toBeVisible();
  await expect(tile(page, KAT)).toHaveCount(0);
});

// ---- Calling out -------------------------------------------------------------------------

test('"Call" in a direct chat rings out: the bar shows ringing and the callee, then the answer', async ({ page, openApp }) => {
  await openCalls(page, openApp, {
    next: { call_start: inCall({ outgoing: true, state: 'calling', connected_at: null, people: [], connected: 0 }) },
  });
  await openChat(page, 'd:kat');
  await button(page, 'Call').click();
  expect(await named(page, 'call_start')).toEqual([{ chat: 'd:kat' }]);
  await expect(bar(page)).toContainText('ringing');
  await expect(bar(page)).toContainText('Kat');
  await expect(bar(page)).toContainText(`@${KAT}`);
  await expect(bar(page)).toContainText('1 of 10');
  await expect(bar(page)).not.toContainText('Nobody else is here yet');
  // A call is current: the header offers no second one.
  await expect(button(page, 'Call')).toHaveCount(0);
  // Kat answers.
  await setView(page, inCall({ outgoing: true }));
  await expect(tile(page, KAT)).toContainText('Connected');
  await expect(bar(page)).toContainText('2 of 10');
  await expect(bar(page)).not.toContainText('ringing');
});

const allowed = [
  ['a direct contact', 'd:kat', true],
  ['a group of 10', 'g:ten', true],
  ['a group of 11', 'g:big', false],
] as const;
for (const [what, key, offered] of allowed) {
  test(`"Call" is ${offered ? '' : 'not '}offered in ${what}`, async ({ page, openApp }) => {
    await openCalls(page, openApp);
    await openChat(page, key);
    await expect(page.getByRole('log', { name: 'Messages' })).toBeVisible();
    await expect(button(page, 'Call')).toHaveCount(offered ? 1 : 0);
  });
}

test('a failing call_start or call_answer shows its text without "Error: "', async ({ page, openApp }) => {
  await openCalls(page, openApp, {
    view: ringing('d:bo', BO),
    fails: { call_start: 'Error: no relay servers', call_answer: 'Error: the call is over' },
  });
  await openChat(page, 'd:kat');
  await button(page, 'Call').click();
  await expect(page.getByRole('status').getByText('no relay servers', { exact: true })).toBeVisible();
  const alert = page.getByRole('alert', { name: 'Incoming call' });
  await button(alert, 'Answer').click();
  const failed = page.getByRole('alert').filter({ hasText: 'the call is over' });
  await expect(failed).toHaveText('the call is over');
  // The ring stays, as the core still lists it; the failure can be put away.
  await expect(alert).toBeVisible();
  await failed.getByRole('button', { name: 'Dismiss' }).click();
  await expect(failed).toHaveCount(0);
});

// ---- In a call ---------------------------------------------------------------------------

const durations = [
  [65, true, '1:05', 'SFrame + MLS · direct allowed'],
  [3725, false, '1:02:05', 'SFrame + MLS · relayed'],
] as const;
for (const [seconds, isDirect, shown, how] of durations) {
  test(`${seconds} s into a call the bar shows ${shown}, and ticks on`, async ({ page, openApp }) => {
    const at = new Date('2026-03-04T10:00:00Z').getTime();
    await page.clock.setFixedTime(at);
    const view = inCall(isDirect ? {} : { chat: 'g:band', direct: false, people: [BO, CY] });
    view.call.connected_at = at / 1000 - seconds;
    await openCalls(page, openApp, { view });
    await expect(bar(page)).toContainText(shown);
    await expect(bar(page)).toContainText(how);
    await page.clock.setFixedTime(at + 60_000);
    await expect(bar(page)).toContainText(seconds === 65 ? '2:05' : '1:03:05');
  });
}

test('Mute sends call_mute on, the own tile shows Muted and the button turns to Unmute', async ({ page, openApp }) => {
  await openCalls(page, openApp, {
    view: inCall(),
    next: { call_mute: inCall({ muted: true }) },
  });
  const own = bar(page).locator('[data-handle="ana.chat.example"]');
  await expect(own).toContainText('You');
  await expect(own).toContainText('Mic on');
  await button(bar(page), 'Mute').click();
  await expect(own).toContainText('Muted');
  expect(await named(page, 'call_mute')).toEqual([{ on: true }]);
  await page.evaluate(() => { (window as any).next.call_mute = undefined; });
  await setView(page, inCall({ muted: true }));
  await button(bar(page), 'Unmute').click();
  expect((await named(page, 'call_mute')).at(-1)).toEqual({ on: false });
});

test('another person muted, reconnecting or speaking shows on their tile', async ({ page, openApp }) => {
  await openCalls(page, openApp, {
    view: inCall({ chat: 'g:band', direct: false, people: [BO, KAT], muted_people: [BO] }),
    levels: { me: true, people: [KAT, BO], latency: { [KAT]: 150, [BO]: 40 } },
    prefs: { nerds: true },
  });
  const own = bar(page).locator('[data-handle="ana.chat.example"]');
  await expect(own).toContainText('Speaking');
  await expect(own).toHaveAttribute('data-speaking', 'true');
  await expect(tile(page, KAT)).toHaveAttribute('data-speaking', 'true');
  await expect(tile(page, KAT)).toContainText('Connected · 150 ms');
  // 150 ms is no longer good.
  const latency = tile(page, KAT).getByText('150 ms');
  expect(await latency.evaluate((el) => getComputedStyle(el).color)).toBe('rgb(250, 204, 21)');
  // Muted people are never drawn speaking.
  await expect(tile(page, BO)).toContainText('Muted · 40 ms');
  await expect(tile(page, BO)).toHaveAttribute('data-speaking', 'false');
  await setView(page, inCall({ chat: 'g:band', direct: false, people: [BO, KAT], reconnecting: [KAT] }));
  await expect(tile(page, KAT)).toContainText('Reconnecting…');
  await expect(tile(page, BO)).toContainText('Connected');
});

test('levels are asked again 150 ms after each answer or failure, and stop with the call', async ({ page, openApp }) => {
  await page.clock.install();
  await openCalls(page, openApp, {
    view: inCall(),
    next: { call_hangup: NO_CALL },
    levels: { me: false, people: [KAT], latency: {} },
  });
  await expect(tile(page, KAT)).toHaveAttribute('data-speaking', 'true');
  await page.clock.pauseAt(Date.now() + 60_000);
  const asked = async () => (await named(page, 'call_levels')).length;
  const n = await asked();
  // Steps stop short of or past each due time, never on it.
  const steps: [number, number][] = [[140, n], [20, n + 1], [125, n + 1], [30, n + 2]];
  for (const [ms, want] of steps) {
    await page.clock.runFor(ms);
    expect(await asked()).toBe(want);
  }
  // A failed question is asked again as well.
  await page.evaluate(() => { (window as any).fails.call_levels = 'audio: no call'; });
  await page.clock.runFor(160);
  await page.clock.runFor(160);
  expect(await asked()).toBe(n + 4);
  await page.evaluate(() => { (window as any).fails.call_levels = ''; });

  await button(bar(page), 'Hang up').click();
  await expect(bar(page)).toHaveCount(0);
  expect(await named(page, 'call_hangup')).toEqual([{}]);
  const after = await asked();
  await page.clock.runFor(2000);
  expect(await asked()).toBe(after);
});

const leaving = [
  ['a direct call', { people: [KAT] }, 'Hang up'],
  ['a group call with one other person', { chat: 'g:band', direct: false, people: [BO] }, 'Hang up'],
  ['a group call with two others', { chat: 'g:band', direct: false, people: [BO, CY] }, 'Leave call'],
] as const;
for (const [what, over, label] of leaving) {
  test(`${what} offers "${label}", which sends call_hangup`, async ({ page, openApp }) => {
    await openCalls(page, openApp, { view: inCall(over), next: { call_hangup: NO_CALL } });
    await button(bar(page), label).click();
    await expect(bar(page)).toHaveCount(0);
    expect(await named(page, 'call_hangup')).toEqual([{}]);
  });
}

test('a call view read before a hang-up and answered after it does not bring the call back', async ({ page, openApp }) => {
  await openCalls(page, openApp, { view: inCall(), next: { call_hangup: NO_CALL } });
  await expect(tile(page, KAT)).toBeVisible();
  await page.evaluate(() => { (window as any).holdViews = true; });
  const asked = (await named(page, 'call_view')).length;
  await expect.poll(async () => (await named(page, 'call_view')).length).toBeGreaterThan(asked);
  await button(bar(page), 'Hang up').click();
  await expect(bar(page)).toHaveCount(0);
  // The old answer arrives; a turn of the page's event loop lets it be drawn, if it were taken.
  await page.evaluate(() => {
    (window as any).release();
    return new Promise((done) => setTimeout(done, 0));
  });
  expect(await bar(page).count()).toBe(0);
});

test('a group call with nobody else yet says so', async ({ page, openApp }) => {
  await openCalls(page, openApp, {
    view: inCall({ chat: 'g:band', direct: false, state: 'connecting', connected_at: null, people: [], connected: 0 }),
  });
  await expect(bar(page)).toContainText('Band');
  await expect(bar(page)).toContainText('Nobody else is here yet');
  await expect(bar(page)).toContainText('1 of 10');
});

// ---- Joining -----------------------------------------------------------------------------

test('the banner of a call going on joins it: "Joining…" while it runs, then the bar with everyone', async ({ page, openApp }) => {
  await openCalls(page, openApp, {
    view: { call: null, rings: [], ongoing: [{ chat: 'g:band', call: 'c9', people: [BO, CY], since: now() }] },
    next: { call_join: inCall({ chat: 'g:band', call: 'c9', direct: false, people: [BO, CY] }) },
    hold: ['call_join'],
  });
  await openChat(page, 'g:band');
  await expect(page.getByText('Call going on with Bobby and cy')).toBeVisible();
  await button(page, 'Join').click();
  await expect(button(page, 'Joining…')).toBeDisabled();
  expect(await named(page, 'call_join')).toEqual([{ chat: 'g:band' }]);
  await page.evaluate(() => (window as any).release());
  await expect(tile(page, BO)).toBeVisible();
  await expect(tile(page, CY)).toBeVisible();
  await expect(bar(page)).toContainText('3 of 10');
  await expect(button(bar(page), 'Leave call')).toBeVisible();
  await expect(page.getByText('Call going on')).toHaveCount(0);
});

test('joining a call while in another reads "End yours and join"', async ({ page, openApp }) => {
  await openCalls(page, openApp, {
    view: inCall({}, { ongoing: [{ chat: 'g:band', call: 'c9', people: [BO], since: now() }] }),
  });
  await openChat(page, 'g:band');
  await button(page, 'End yours and join').click();
  expect(await named(page, 'call_join')).toEqual([{ chat: 'g:band' }]);
});

test('a second person joining turns "Hang up" into "Leave call"', async ({ page, openApp }) => {
  await openCalls(page, openApp, { view: inCall({ chat: 'g:band', direct: false, people: [BO] }) });
  await expect(button(bar(page), 'Hang up')).toBeVisible();
  await setView(page, inCall({ chat: 'g:band', direct: false, people: [BO, CY] }));
  await expect(tile(page, CY)).toContainText('Connected');
  await expect(button(bar(page), 'Leave call')).toBeVisible();
  await expect(bar(page)).toContainText('3 of 10');
});

// ---- Volume ------------------------------------------------------------------------------

test('right-clicking a person sets their volume: shown, stored, sent, and reset', async ({ page, openApp }) => {
  await openCalls(page, openApp, { view: inCall() });
  const kat = tile(page, KAT);
  await expect(kat).toHaveAttribute('title', "Right-click for Kat's volume");
  const box = (await kat.boundingBox())!;
  await kat.click({ button: 'right', position: { x: 10, y: 10 } });
  const popover = page.getByRole('dialog', { name: "Kat's volume" });
  await expect(popover).toContainText('100%');
  await expect(popover).toContainText('Only you hear the change.');
  const placed = (await popover.boundingBox())!;
  // At the pointer (which lands on a whole pixel).
  expect(Math.abs(placed.x - (box.x + 10))).toBeLessThanOrEqual(1);
  expect(Math.abs(placed.y - (box.y + 10))).toBeLessThanOrEqual(1);
  await expect(button(popover, 'Reset')).toBeDisabled();

  await popover.getByRole('slider', { name: 'Volume' }).fill('150');
  await expect(popover).toContainText('150%');
  await expect(kat).toContainText('Connected · 150%');
  expect((await named(page, 'call_volume')).at(-1)).toEqual({ handle: KAT, gain: 1.5 });
  const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('corvane.prefs') ?? '{}').volumes);
  expect(await stored()).toEqual({ [KAT]: 1.5 });

  await button(popover, 'Reset').click();
  await expect(popover).toContainText('100%');
  await expect(kat).toHaveText(/Connected$/);
  expect((await named(page, 'call_volume')).at(-1)).toEqual({ handle: KAT, gain: 1 });
  expect(await stored()).toEqual({});

  await page.keyboard.press('Escape');
  await expect(popover).toHaveCount(0);
  await kat.click({ button: 'right' });
  await expect(popover).toBeVisible();
  await page.mouse.click(5, 400);
  await expect(popover).toHaveCount(0);
  // Someone who left has no volume to set.
  await kat.click({ button: 'right' });
  await expect(popover).toBeVisible();
  await setView(page, inCall({ people: [] }));
  await expect(popover).toHaveCount(0);
});

test('at start the page tells the native side its audio devices and stored volumes', async ({ page, openApp }) => {
  await openCalls(page, openApp, { prefs: { mic: 'usb-mic', speaker: '', volumes: { [KAT]: 0.5, [BO]: 2 } } });
  await expect.poll(() => named(page, 'audio_choose')).toEqual([{ input: 'usb-mic', output: '' }]);
  await expect.poll(async () => (await named(page, 'call_volume')).sort((a, b) => a.handle.localeCompare(b.handle)))
    .toEqual([{ handle: BO, gain: 2 }, { handle: KAT, gain: 0.5 }]);
});

// ---- Sounds ------------------------------------------------------------------------------

/** A stand-in for Web Audio that notes the contexts made and resumed and every tone started. */
function stubAudio() {
  const log = { made: 0, resumed: 0, tones: [] as number[], peaks: [] as number[] };
  class Param {
    value = 0;
    setValueAtTime() { return this; }
    linearRampToValueAtTime(v: number) { if (v > 0) log.peaks.push(v); return this; }
    exponentialRampToValueAtTime() { return this; }
  }
  class Context {
    state = 'suspended';
    currentTime = 0;
    destination = {};
    constructor() { log.made++; }
    resume() { log.resumed++; this.state = 'running'; return Promise.resolve(); }
    createOscillator() {
      const osc = { type: '', frequency: new Param(), connect() {}, start() { log.tones.push(osc.frequency.value); }, stop() {} };
      return osc;
    }
    createGain() { return { gain: new Param(), connect() {} }; }
  }
  Object.defineProperty(window, 'AudioContext', { value: Context });
  (window as any).audioLog = log;
}

const audioLog = (page: Page) => page.evaluate(() => (window as any).audioLog);
/** The fundamentals of the tones started so far: every tone starts three partials, f first. */
const notes = async (page: Page) => ((await audioLog(page)).tones as number[]).filter((_, i) => i % 3 === 0);

test('no audio context until a sound plays; a ring untouched by anyone plays the motif, not under do-not-disturb', async ({ page, openApp }) => {
  await page.clock.install();
  await page.addInitScript(stubAudio);
  await openCalls(page, openApp);
  await pauseClock(page);
  // A key press is no sound: the window that never rings never makes the context.
  await page.keyboard.press('Shift');
  expect((await audioLog(page)).made).toBe(0);

  await setView(page, ringing('d:kat', KAT));
  await callUpdate(page);
  await expect(page.getByRole('alert', { name: 'Incoming call' })).toBeVisible();
  await expect.poll(() => notes(page)).toEqual([659.25, 783.99, 1046.5, 783.99, 1046.5]);
  expect(await audioLog(page)).toMatchObject({ made: 1, resumed: 1 });
  await page.clock.runFor(2300);
  expect(await notes(page)).toHaveLength(5);
  await page.clock.runFor(200);
  expect(await notes(page)).toHaveLength(10);

  await page.evaluate(() => fake.emit('corvane://dnd', true));
  await page.clock.runFor(5000);
  expect(await notes(page)).toHaveLength(10);
  await expect(page.getByRole('alert', { name: 'Incoming call' })).toBeVisible();
});

test('a ring during a call plays one soft tone every 6 s instead of the motif', async ({ page, openApp }) => {
  await page.clock.install();
  await page.addInitScript(stubAudio);
  await openCalls(page, openApp, { view: inCall() });
  await expect(tile(page, KAT)).toBeVisible();
  await pauseClock(page);
  await setView(page, inCall({}, { rings: [{ chat: 'd:bo', call: 'r2', from: BO, ts: now() }] }));
  await callUpdate(page);
  await expect(page.getByRole('alert', { name: 'Call waiting' })).toBeVisible();
  await expect.poll(() => notes(page)).toEqual([783.99]);
  expect((await audioLog(page)).peaks[0]).toBeCloseTo(0.06);
  await page.clock.runFor(5900);
  expect(await notes(page)).toEqual([783.99]);
  await page.clock.runFor(200);
  expect(await notes(page)).toEqual([783.99, 783.99]);
});

test('calling out plays ringback; the own mute chimes louder than another person\'s', async ({ page, openApp }) => {
  await page.clock.install();
  await page.addInitScript(stubAudio);
  await openCalls(page, openApp, {
    next: {
      call_start: inCall({ outgoing: true, state: 'calling', connected_at: null, people: [] }),
    },
  });
  await openChat(page, 'd:kat');
  await pauseClock(page);
  await button(page, 'Call').click();
  await expect(bar(page)).toContainText('ringing');
  await expect.poll(async () => (await audioLog(page)).tones).toEqual([400, 450, 400, 450]);
  await page.clock.runFor(3100);
  expect((await audioLog(page)).tones).toHaveLength(8);

  await setView(page, inCall({ outgoing: true }));
  await page.clock.runFor(1000);
  await expect(tile(page, KAT)).toContainText('Connected');
  await page.evaluate(() => { (window as any).audioLog.tones = []; (window as any).audioLog.peaks = []; });
  await page.evaluate((v) => { (window as any).next.call_mute = v; }, inCall({ outgoing: true, muted: true }));
  await button(bar(page), 'Mute').click();
  await expect.poll(() => notes(page)).toEqual([880, 587.33]);
  expect((await audioLog(page)).peaks[0]).toBeCloseTo(0.09);
  // Kat mutes: the same chime, softer.
  await page.evaluate(() => { (window as any).audioLog.tones = []; (window as any).audioLog.peaks = []; });
  await setView(page, inCall({ outgoing: true, muted: true, muted_people: [KAT] }));
  await page.clock.runFor(1000);
  await expect(tile(page, KAT)).toContainText('Muted');
  await expect.poll(() => notes(page)).toEqual([880, 587.33]);
  expect((await audioLog(page)).peaks[0]).toBeCloseTo(0.05);
});
