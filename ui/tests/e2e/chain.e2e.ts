// The identity chain section of the settings screen against the stand-in bridge: shown only with
// the stats for nerds on, read when the screen opens, each entry on the time line with its kind,
// operations and signer, a broken link called out, the bytes of an entry on a click, a failure
// in words, and an empty chain.
import type { Page } from '@playwright/test';
import { test, expect } from './fixture';

const ME = { handle: 'ann.hs1.test', id: 'qd:own', server: 'https://hs1.test' };
const hex = (byte: string) => byte.repeat(32);
const b64 = (h: string) => Buffer.from(h, 'hex').toString('base64url');
const KEY_LAPTOP = b64(hex('11'));
const KEY_PHONE = b64(hex('22'));
const KEY_OLD = b64(hex('33'));
const NEXT = b64(hex('44'));
const state = (over: Record<string, unknown> = {}) =>
  ({ handle: 'ann.hs1.test', home: 'hs1.test', devices: 1, recovery_uses: 0, ...over });

// Entry 2 names a digest that is not entry 1's hash.
const CHAIN = {
  id: 'qd:own',
  entries: [
    { hash: hex('a0'), prev: null, seq: 0, ts: 1_700_000_000, by: 'laptop', by_recovery: false, signer: hex('11'),
      ops: [{ op: 'add-device', key: KEY_LAPTOP, name: 'laptop' }], state: state() },
    { hash: hex('a1'), prev: b64(hex('a0')), seq: 1, ts: 1_700_000_100, by: 'laptop', by_recovery: false, signer: hex('11'),
      ops: [{ op: 'add-device', key: KEY_PHONE, name: '' }, { op: 'remove-device', key: KEY_OLD }], state: state({ devices: 2 }) },
    { hash: hex('a2'), prev: b64(hex('ee')), seq: 2, ts: 1_700_000_200, by: 'a device', by_recovery: false, signer: hex('22'),
      ops: [{ op: 'set-handle', handle: 'ann.example' }, { op: 'set-home', home: 'hs2.test' }],
      state: state({ devices: 2, handle: 'ann.example', home: 'hs2.test' }) },
    { hash: hex('a3'), prev: b64(hex('a2')), seq: 3, ts: 1_700_000_300, by: 'recovery key', by_recovery: true, signer: hex('55'),
      ops: [{ op: 'set-recovery', next: NEXT }, { op: 'later-kind' }],
      state: state({ devices: 2, handle: 'ann.example', home: 'hs2.test', recovery_uses: 1 }) },
  ],
};

interface Arg {
  me: typeof ME;
  nerds: boolean;
  // The `own_chain` answer, or {fail: text}, or 'wait' (until window.answerChain(answer)).
  chain: unknown;
}

function setup(arg: Arg) {
  const w = window as any;
  w.chain = arg.chain;
  if (!sessionStorage.getItem('seeded')) {
    sessionStorage.setItem('seeded', '1');
    localStorage.setItem('corvane.prefs', JSON.stringify({ nerds: arg.nerds }));
  }
  fake.on('me', () => arg.me);
  fake.on('chats', () => []);
  fake.on('profile', () => ({ name: 'Ann', links: [], has_avatar: false, v: 1 }));
  fake.on('account', () => ({ recoverable: true, backup: { on: false, elsewhere: false } }));
  fake.on('call_settings', () => ({ direct: false }));
  fake.on('audio_devices', () => ({ inputs: [], outputs: [] }));
  fake.on('audio_meter', () => 0);
  fake.on('update_check', () => ({ available: false, version: '', current: '', kind: 'deb', notes: null }));
  fake.on('own_chain', () => {
    const c = w.chain;
    if (c === 'wait') return new Promise((done) => (w.answerChain = done));
    if (c && typeof c === 'object' && 'fail' in c) throw new Error(c.fail);
    return c;
  });
}

const named = (page: Page, name: string) => page.evaluate((n) => fake.named(n), name);
const screen = (page: Page) => page.getByRole('dialog', { name: 'Settings' });
const region = (page: Page) => screen(page).getByRole('region', { name: 'Identity chain', exact: true });
const entries = (page: Page) => region(page).getByRole('list', { name: 'Chain entries' }).locator(':scope > li');

async function start(page: Page, openApp: any, arg: Partial<Arg> = {}) {
  await openApp(setup, { me: ME, nerds: true, chain: CHAIN, ...arg });
  await expect(page.getByRole('heading', { name: 'Chats' })).toBeVisible();
  expect(await named(page, 'own_chain')).toEqual([]);
  await page.getByRole('navigation', { name: 'Corvane' }).getByRole('button', { name: 'Settings' }).click();
  await expect(screen(page)).toBeVisible();
}

test('the entries show in order with their kinds, operations, signers and devices', async ({ page, openApp }) => {
  await start(page, openApp);
  const s = region(page);
  await expect(screen(page).getByRole('navigation', { name: 'Settings sections' })
    .getByRole('button', { name: 'Identity chain' })).toBeVisible();
  await expect(entries(page)).toHaveCount(4);
  expect(await named(page, 'own_chain')).toEqual([{}]);

  await expect(s.getByText('qd:own', { exact: true })).toBeVisible();
  const summary = s.locator('dl.summary');
  await expect(summary.locator('dt')).toHaveText(['Handle', 'Home', 'Devices', 'Recovery used']);
  await expect(summary.locator('dd')).toHaveText(['@ann.example', 'hs2.test', '2', '1×']);

  await expect(entries(page).locator('.name')).toHaveText(['Genesis', 'Entry 1', 'Entry 2', 'Recovery entry']);
  expect(await entries(page).locator('.dot').evaluateAll((dots) => dots.map((d) => d.getAttribute('title')))).toEqual([
    'Signed by a device', 'Signed by a device', 'Signed by a device', 'Signed with the recovery key',
  ]);
  const ops = (i: number) => entries(page).nth(i).locator('.op');
  await expect(ops(0)).toHaveText([`Added device laptop ${KEY_LAPTOP.slice(0, 10)}`]);
  await expect(ops(1)).toHaveText([`Added device A device ${KEY_PHONE.slice(0, 10)}`, `Removed device ${KEY_OLD.slice(0, 10)}`]);
  await expect(ops(2)).toHaveText(['Handle @ann.example', 'Homeserver hs2.test']);
  await expect(ops(3)).toHaveText([`Next recovery key committed ${NEXT.slice(0, 10)}…`, 'later-kind']);
  await expect(entries(page).nth(0)).toContainText(`by laptop · ${hex('a0').slice(0, 12)}`);
  await expect(entries(page).nth(2)).toContainText('by a device');
  await expect(entries(page).nth(3).locator('.by-recovery')).toHaveText('recovery key');

  // Only entry 2 fails to link to the one before it.
  await expect(s.getByText("doesn't link to the entry before")).toHaveCount(1);
  await expect(entries(page).nth(2).getByText("doesn't link to the entry before")).toBeVisible();
  await expect(entries(page).locator('.link.broken')).toHaveCount(1);
  await expect(entries(page).locator('.link')).toHaveCount(3);
});

test('clicking an entry shows its bytes, and clicking again hides them', async ({ page, openApp }) => {
  await start(page, openApp);
  const second = entries(page).nth(1);
  await second.getByRole('button').click();
  const details = second.locator('dl.details');
  await expect(details.locator('dt')).toHaveText(['hash', 'prev', 'key', 'ops']);
  await expect(details.locator('dd')).toHaveText([
    hex('a1'), hex('a0'), hex('11'), JSON.stringify(CHAIN.entries[1].ops, null, 2),
  ]);
  // The genesis has no previous entry.
  await entries(page).nth(0).getByRole('button').click();
  await expect(entries(page).nth(0).locator('dl.details dt')).toHaveText(['hash', 'key', 'ops']);
  await second.getByRole('button').click();
  await expect(details).toHaveCount(0);
});

test('while it is read it says so, a failure shows in words, and Read it again reads it', async ({ page, openApp }) => {
  await start(page, openApp, { chain: 'wait' });
  const s = region(page);
  await expect(s.getByText(/^Reading your chain/)).toBeVisible();
  await expect(s.getByRole('button', { name: 'Read it again' })).toBeDisabled();
  await page.evaluate(() => (window as any).answerChain(Promise.reject(new Error('Error: chain/qd:own: the server answered 503'))));
  await expect(s.getByText('chain/qd:own: the server answered 503', { exact: true })).toBeVisible();
  await expect(entries(page)).toHaveCount(0);

  await page.evaluate((c) => fake.on('own_chain', () => c), CHAIN);
  await s.getByRole('button', { name: 'Read it again' }).click();
  await expect(entries(page)).toHaveCount(4);
  await expect(s.getByText('chain/qd:own: the server answered 503')).toHaveCount(0);
  expect(await named(page, 'own_chain')).toHaveLength(2);
});

test('an empty chain shows the identifier and no entries', async ({ page, openApp }) => {
  await start(page, openApp, { chain: { id: 'qd:own', entries: [] } });
  const s = region(page);
  await expect(s.getByText('Your chain has no entries.')).toBeVisible();
  await expect(s.getByText('qd:own', { exact: true })).toBeVisible();
  await expect(entries(page)).toHaveCount(0);
  await expect(s.locator('dl.summary')).toHaveCount(0);
});

test('without the stats for nerds there is no chain section until they are turned on', async ({ page, openApp }) => {
  await start(page, openApp, { nerds: false });
  const nav = screen(page).getByRole('navigation', { name: 'Settings sections' });
  await expect(nav.getByRole('button', { name: 'Confirm changes' })).toBeVisible();
  await expect(nav.getByRole('button', { name: 'Identity chain' })).toHaveCount(0);
  await expect(region(page)).toHaveCount(0);
  expect(await named(page, 'own_chain')).toEqual([]);

  await screen(page).getByRole('region', { name: 'Appearance' }).getByLabel('Stats for nerds').check();
  await expect(nav.getByRole('button', { name: 'Identity chain' })).toBeVisible();
  await expect(entries(page)).toHaveCount(4);
});
