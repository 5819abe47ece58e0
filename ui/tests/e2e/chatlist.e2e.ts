// The chat list column in the built page, with a stand-in for the native side: order and search,
// badges, opening chats by click and keyboard, the offline banner, message notifications, adding
// someone and making an invite code.
import { test, expect } from './fixture';
import type { Page } from '@playwright/test';

type Setup = { chats: any[] };

function setup(arg: Setup) {
  const w = window as any;
  w.chatList = arg.chats;
  fake.on('me', () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'https://chat.example' }));
  fake.on('chats', () => w.chatList);
  fake.on('history_page', () => ({ messages: [], start: 0, total: 0 }));
  fake.on('drafts', () => ({}));
  fake.on('my_presence', () => ({ state: 'online', status: '' }));
  fake.on('accounts', () => [{ index: 0, active: true, me: { handle: 'ana.chat.example' }, unread: 0 }]);
  fake.on('dnd', () => false);
}

const now = () => Math.floor(Date.now() / 1000);
const row = (page: Page, chat: string) => page.locator(`button[data-chat="${chat}"]`);
const order = (page: Page) =>
  page.locator('button[data-chat]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-chat')));
const chatsLoads = (page: Page) => page.evaluate(() => fake.named('chats').length);

function direct(key: string, handle: string, over: Record<string, unknown> = {}) {
  return {
    chat: key, kind: 'direct', title: handle, handle, state: 'contact', chat_ready: true, unread: 0,
    peer: key + '-id', left: false, ...over,
  };
}

const t = now();
const sample = [
  direct('d:bob', 'bob.chat.example', { last: { ts: t - 60, body: 'newest' } }),
  direct('d:kat', 'kat.chat.example', { profile_name: 'Kat', last: { ts: t - 3600, body: 'older' } }),
  direct('d:zed', 'zed.chat.example', { state: 'pending-in', chat_ready: false }),
  { chat: 'g:b', kind: 'group', title: 'Bouldering', chat_ready: true, unread: 0 },
  { chat: 'g:a', kind: 'group', title: 'Alpine', chat_ready: true, unread: 0 },
];

test('an incoming request sorts first, then newest, then chats without messages by title', async ({ page, openApp }) => {
  await openApp(setup, { chats: sample });
  await expect(row(page, 'd:zed')).toBeVisible();
  expect(await order(page)).toEqual(['d:zed', 'd:bob', 'd:kat', 'g:a', 'g:b']);
  await expect(row(page, 'd:zed')).toContainText('Wants to add you');
  await expect(row(page, 'g:a')).toContainText('No messages yet');
  await expect(row(page, 'd:kat')).toContainText('Kat');
});

test('search keeps matching titles, with or without "@" and in any case', async ({ page, openApp }) => {
  await openApp(setup, { chats: sample });
  const search = page.getByRole('textbox', { name: 'Search people and chats' });
  await search.fill('@Kat');
  await expect.poll(() => order(page)).toEqual(['d:kat']);
  await search.fill('nobody here');
  await expect(page.getByText('No chats match.')).toBeVisible();
  await page.getByRole('button', { name: 'Clear search' }).click();
  await expect.poll(() => order(page)).toHaveLength(5);
  await search.fill('alp');
  await search.press('Escape');
  await expect(search).toHaveValue('');
  await expect(search).not.toBeFocused();
});

test('an empty list invites to add someone', async ({ page, openApp }) => {
  await openApp(setup, { chats: [] });
  await expect(page.getByText('Nobody yet. Add someone, or make an invite code.')).toBeVisible();
  await expect(page.getByText('No chat open')).toBeVisible();
});

test('1,000 unread show "999+" on the row and "99+" on the rail; the badge and tray get the total', async ({ page, openApp }) => {
  await openApp(setup, {
    chats: [direct('d:kat', 'kat.chat.example', { unread: 1000, last: { ts: t, body: 'lots' } }), direct('d:bob', 'bob.chat.example', { unread: 2 })],
  });
  await expect(row(page, 'd:kat').getByText('999+')).toBeVisible();
  await expect(row(page, 'd:bob').getByText('2', { exact: true })).toBeVisible();
  await expect(page.getByTestId('rail-unread')).toHaveText('99+');
  await expect.poll(() => page.evaluate(() => fake.named('tray_unread').at(-1))).toEqual({ count: 1002 });
});

test('clicking a row opens its chat and marks the row', async ({ page, openApp }) => {
  await openApp(setup, { chats: sample });
  await row(page, 'd:kat').click();
  await expect(row(page, 'd:kat')).toHaveAttribute('aria-current', 'true');
  await expect(row(page, 'd:bob')).not.toHaveAttribute('aria-current', 'true');
  // the first opening of a direct chat refreshes the contact's profile once (the chat view also
  // reads the stored card, without a refresh, for its profile sheet)
  await expect.poll(() => page.evaluate(() => fake.named('profile').filter((a) => a.id === 'd:kat-id' && a.refresh))).toEqual([
    { id: 'd:kat-id', refresh: true },
  ]);
});

test('"corvane://offline" shows the banner until the next updates arrive', async ({ page, openApp }) => {
  await openApp(setup, { chats: sample });
  await expect(row(page, 'd:bob')).toBeVisible();
  await page.evaluate(() => fake.emit('corvane://offline', 'connection refused'));
  await expect(page.getByText('No service.')).toBeVisible();
  await expect(page.getByText('Retrying')).toBeVisible();
  await page.evaluate(() => fake.emit('corvane://updates', [{ kind: 'chat-event', chat: 'g:a' }]));
  await expect(page.getByText('No service.')).toHaveCount(0);
});

test('a message while the window is unfocused raises a notification; focused on its chat it does not', async ({ page, openApp }) => {
  await openApp(setup, { chats: sample });
  await row(page, 'd:kat').click();
  await expect(row(page, 'd:kat')).toHaveAttribute('aria-current', 'true');

  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await page.evaluate(() =>
    fake.emit('corvane://updates', [{ kind: 'message', chat: 'd:kat', from: 'kat.chat.example', body: '> **see** you `there`', ts: 1 }]));
  await expect.poll(() => page.evaluate(() => fake.named('notify_show'))).toEqual([
    { title: 'Kat', body: 'see you there', chat: 'd:kat', account: null, silent: false },
  ]);

  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  const loads = await chatsLoads(page);
  await page.evaluate(() =>
    fake.emit('corvane://updates', [{ kind: 'message', chat: 'd:kat', from: 'kat.chat.example', body: 'again', ts: 2 }]));
  // the list is reloaded after every update list; by then a notification would have been asked
  await expect.poll(() => chatsLoads(page)).toBeGreaterThan(loads);
  expect(await page.evaluate(() => fake.named('notify_show').length)).toBe(1);

  // a group message while focused elsewhere names the group
  await page.evaluate(() =>
    fake.emit('corvane://updates', [{ kind: 'message', chat: 'g:a', from: 'ann.chat.example', body: 'hey', ts: 3 }]));
  await expect.poll(() => page.evaluate(() => fake.named('notify_show').at(-1)?.title)).toBe('ann in Alpine');
});

test('a list made only of typing updates does not reload the chat list', async ({ page, openApp }) => {
  await openApp(setup, { chats: sample });
  await expect(row(page, 'd:bob')).toBeVisible();
  const loads = await chatsLoads(page);
  await page.evaluate(() => fake.emit('corvane://updates', [{ kind: 'typing', chat: 'd:kat', from: 'kat', on: true }]));
  await page.evaluate(() => fake.emit('corvane://updates', [{ kind: 'account-alert', level: 'alarm', text: 'Check your recovery code' }]));
  await expect(page.getByText('Check your recovery code')).toBeVisible();
  // one reload, for the second list only
  await expect.poll(() => chatsLoads(page)).toBe(loads + 1);
  await page.evaluate(() => fake.emit('corvane://updates', [{ kind: 'account-alert', level: 'alarm', text: 'Check your recovery code' }]));
  await expect.poll(() => chatsLoads(page)).toBe(loads + 2);
  await expect(page.getByText('Check your recovery code')).toHaveCount(1);
});

test('adding someone reloads the list and opens the new chat', async ({ page, openApp }) => {
  await openApp(setup, { chats: sample });
  await page.evaluate(() => {
    fake.on('add', (args) => {
      if (args.code !== '@kim.chat.example::abc') throw new Error('Error: no such code');
      (window as any).chatList = [
        ...(window as any).chatList,
        { chat: 'd:kim', kind: 'direct', title: 'kim.chat.example', handle: 'kim.chat.example', state: 'pending-out', chat_ready: false },
      ];
      return 'd:kim';
    });
  });
  await page.getByRole('button', { name: 'Add someone' }).first().click();
  const field = page.getByRole('textbox', { name: 'Handle or invite code' });
  await expect(field).toBeFocused();
  const addButton = page.getByRole('button', { name: 'Add', exact: true });
  await expect(addButton).toBeDisabled();

  await field.fill('@wrong');
  await addButton.click();
  await expect(page.getByText('no such code')).toBeVisible();
  await expect(page.getByText('Error: no such code')).toHaveCount(0);

  await field.fill('  @kim.chat.example::abc ');
  await addButton.click();
  await expect(row(page, 'd:kim')).toHaveAttribute('aria-current', 'true');
  await expect(row(page, 'd:kim')).toContainText('Request sent');
  await expect(field).toHaveCount(0);
  expect(await page.evaluate(() => fake.named('add'))).toEqual([{ code: '@wrong' }, { code: '@kim.chat.example::abc' }]);
});

test('an invite code is made once, shown and copied', async ({ page, openApp, context }) => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await openApp(setup, { chats: sample });
  await page.evaluate(() => fake.on('create_invite', () => '@ana.chat.example::k3y'));
  await page.getByRole('button', { name: 'More' }).click();
  await page.getByRole('menuitem', { name: 'Make an invite code' }).click();
  const notice = page.getByRole('region', { name: 'Invite code, works once' });
  await expect(notice.getByText('@ana.chat.example::k3y')).toBeVisible();
  await expect(page.getByRole('menuitem', { name: 'Make an invite code' })).toHaveCount(0);
  expect(await page.evaluate(() => fake.named('create_invite'))).toEqual([{ uses: 1, public: false }]);
  await notice.getByRole('button', { name: 'Copy' }).click();
  await expect(notice.getByRole('button', { name: 'Copied' })).toBeVisible();
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('@ana.chat.example::k3y');
  await notice.getByRole('button', { name: 'Close' }).click();
  await expect(notice).toHaveCount(0);
});

test('Ctrl-K focuses the search; Alt-Down walks the list and stops at its end', async ({ page, openApp }) => {
  await openApp(setup, { chats: sample });
  await expect(row(page, 'd:bob')).toBeVisible();
  await page.keyboard.press('Control+k');
  await expect(page.getByRole('textbox', { name: 'Search people and chats' })).toBeFocused();

  // with nothing open, the first chat of the display order opens
  await page.keyboard.press('Alt+ArrowDown');
  await expect(row(page, 'd:zed')).toHaveAttribute('aria-current', 'true');
  await page.keyboard.press('Alt+ArrowDown');
  await expect(row(page, 'd:bob')).toHaveAttribute('aria-current', 'true');
  await page.keyboard.press('Control+BracketLeft');
  await expect(row(page, 'd:zed')).toHaveAttribute('aria-current', 'true');
  for (const key of ['g:a', 'g:b']) {
    await row(page, key).click();
    await expect(row(page, key)).toHaveAttribute('aria-current', 'true');
  }
  await page.keyboard.press('Alt+ArrowDown');
  await page.keyboard.press('Control+k');
  await expect(page.getByRole('textbox', { name: 'Search people and chats' })).toBeFocused();
  await expect(row(page, 'g:b')).toHaveAttribute('aria-current', 'true');
});

test.describe('presence and accounts', () => {
  function accountsSetup(arg: Setup) {
    const w = window as any;
    w.chatList = arg.chats;
    fake.on('me', () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'https://chat.example' }));
    fake.on('chats', () => w.chatList);
    fake.on('my_presence', () => ({ state: 'online', status: 'at the crag' }));
    fake.on('profile', (a) => (a.id === 'me' ? { id: 'me-id', name: 'Ana', v: 1, has_avatar: false } : null));
    fake.on('accounts', () => [
      { index: 0, active: true, me: { handle: 'ana.chat.example' }, unread: 0 },
      { index: 1, active: false, me: { handle: 'ana.work.example' }, unread: 120 },
      { index: 2, active: false, me: null, unread: 0 },
    ]);
  }

  test('picking a presence sends it; a failure restores the old one and says why', async ({ page, openApp }) => {
    await openApp(accountsSetup, { chats: [] });
    await page.getByRole('button', { name: 'Your presence and status' }).click();
    const group = page.getByRole('radiogroup', { name: 'Your presence' });
    await expect(group.getByRole('radio', { name: /Online/ })).toHaveAttribute('aria-checked', 'true');
    await group.getByRole('radio', { name: /Busy/ }).click();
    await expect(group.getByRole('radio', { name: /Busy/ })).toHaveAttribute('aria-checked', 'true');
    expect(await page.evaluate(() => fake.named('set_presence'))).toEqual([
      { state: 'busy', status: 'at the crag', auto: false },
    ]);

    await page.evaluate(() => fake.on('set_presence', () => { throw new Error('Error: not signed in'); }));
    await group.getByRole('radio', { name: /Appear offline/ }).click();
    await expect(page.getByText("Couldn't set your presence: not signed in")).toBeVisible();
    await expect(group.getByRole('radio', { name: /Busy/ })).toHaveAttribute('aria-checked', 'true');
  });

  test('do not disturb: a change the shell refuses goes back to the shell\'s state and says why', async ({ page, openApp }) => {
    await openApp(accountsSetup, { chats: [] });
    // The shell's own switch, as `dnd` reads it and a successful `set_dnd` changes it.
    await page.evaluate(() => {
      const w = window as any;
      w.dndOn = false;
      fake.on('dnd', () => w.dndOn);
      fake.on('set_dnd', (a) => { w.dndOn = a.on; });
    });
    await page.getByRole('button', { name: 'Your presence and status' }).click();
    const dnd = page.getByRole('menuitemcheckbox', { name: /Do not disturb/ });
    await expect(dnd).toHaveAttribute('aria-checked', 'false');
    await dnd.click();
    await expect(dnd).toHaveAttribute('aria-checked', 'true');
    await expect(dnd).toContainText('On: no notifications or ringing');
    expect(await page.evaluate(() => fake.named('set_dnd'))).toEqual([{ on: true }]);

    await page.evaluate(() => fake.on('set_dnd', () => {
      throw new Error("Error: couldn't save the setting: Read-only file system");
    }));
    const asked = await page.evaluate(() => fake.named('dnd').length);
    await dnd.click();
    await expect(page.getByRole('alert')).toHaveText("couldn't save the setting: Read-only file system");
    await expect(dnd).toHaveAttribute('aria-checked', 'true');
    await expect(dnd).toContainText('On: no notifications or ringing');
    expect(await page.evaluate(() => fake.named('dnd').length)).toBe(asked + 1);
    expect(await page.evaluate(() => fake.named('set_dnd'))).toEqual([{ on: true }, { on: false }]);

    // The next change that takes clears the error.
    await page.evaluate(() => fake.on('set_dnd', (a) => { (window as any).dndOn = a.on; }));
    await dnd.click();
    await expect(dnd).toHaveAttribute('aria-checked', 'false');
    await expect(page.getByRole('alert')).toHaveCount(0);
  });

  test('the status form sends the trimmed text with the chosen presence', async ({ page, openApp }) => {
    await openApp(accountsSetup, { chats: [] });
    await page.getByRole('button', { name: 'Your presence and status' }).click();
    const field = page.getByRole('textbox', { name: 'Status message, for contacts' });
    await expect(field).toHaveValue('at the crag');
    await expect(page.getByRole('button', { name: 'Set', exact: true })).toHaveCount(0);
    await field.fill('  home  ');
    await page.getByRole('button', { name: 'Set', exact: true }).click();
    await expect.poll(() => page.evaluate(() => fake.named('set_presence'))).toEqual([
      { state: 'online', status: 'home', auto: false },
    ]);
  });

  test('other accounts show their unread; only inactive ones can be removed, after a confirmation', async ({ page, openApp }) => {
    await openApp(accountsSetup, { chats: [] });
    await expect(page.getByLabel('Unread on your other accounts')).toHaveText('99+');
    await page.getByRole('button', { name: 'Your presence and status' }).click();
    await expect(page.getByText('@ana.work.example')).toBeVisible();
    await expect(page.getByText('Setting up')).toBeVisible();
    await expect(page.getByRole('button', { name: 'Remove @ana.chat.example from this device' })).toHaveCount(0);

    await page.evaluate(() => fake.on('remove_account', () => { throw new Error('Error: account busy'); }));
    // the remove button shows while the pointer is on the row
    await page.getByRole('button', { name: '@ana.work.example' }).hover();
    await page.getByRole('button', { name: 'Remove @ana.work.example from this device' }).click();
    await expect(page.getByText('Remove @ana.work.example from this device?')).toBeVisible();
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    await expect(page.getByText('account busy')).toBeVisible();

    await page.evaluate(() => fake.on('remove_account', () => null));
    const before = await page.evaluate(() => fake.named('accounts').length);
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    await expect(page.getByText('Remove @ana.work.example from this device?')).toHaveCount(0);
    expect(await page.evaluate(() => fake.named('remove_account'))).toEqual([{ index: 1 }, { index: 1 }]);
    await expect.poll(() => page.evaluate(() => fake.named('accounts').length)).toBeGreaterThan(before);
  });

  test('switching accounts: a failure says so and keeps this account; success reloads the page', async ({ page, openApp }) => {
    await openApp(accountsSetup, { chats: [] });
    await page.evaluate(() => fake.on('switch_account', () => { throw new Error('Error: keychain locked'); }));
    await page.getByRole('button', { name: 'Your presence and status' }).click();
    await page.getByRole('button', { name: '@ana.work.example' }).click();
    await expect(page.getByText("Couldn't switch accounts: keychain locked")).toBeVisible();

    await page.evaluate(() => fake.on('add_account', () => { throw new Error('Error: setup already running'); }));
    await page.getByRole('button', { name: 'Your presence and status' }).click();
    await page.getByRole('button', { name: 'Add an account' }).click();
    await expect(page.getByText("Couldn't add an account: setup already running")).toBeVisible();

    await page.evaluate(() => fake.on('switch_account', (a) => { sessionStorage.setItem('switched', JSON.stringify(a)); }));
    await page.getByRole('button', { name: 'Your presence and status' }).click();
    await page.getByRole('button', { name: '@ana.work.example' }).click();
    // the page reloads after the switch
    await expect.poll(() => page.evaluate(() => sessionStorage.getItem('switched'))).toBe('{"index":1}');
  });
});

test('a notification click opens its chat, loading the list again when the chat is new', async ({ page, openApp }) => {
  await openApp(setup, { chats: sample });
  await expect(row(page, 'd:bob')).toBeVisible();
  await page.evaluate(() => {
    (window as any).chatList = [...(window as any).chatList, { chat: 'd:new', kind: 'direct', title: 'new.chat.example', state: 'pending-in' }];
    fake.on('notify_take', () => ({ chat: 'd:new', account: null }));
    fake.emit('corvane://notify-click', null);
  });
  await expect(row(page, 'd:new')).toHaveAttribute('aria-current', 'true');
});

test("another account's updates notify with its handle and refresh the account list", async ({ page, openApp }) => {
  await openApp(setup, { chats: sample });
  await expect(row(page, 'd:bob')).toBeVisible();
  const before = await page.evaluate(() => fake.named('accounts').length);
  await page.evaluate(() => fake.emit('corvane://background', {
    index: 1, handle: 'ana.work.example',
    updates: [{ kind: 'message', chat: 'd:x', from: 'lee.work.example', body: 'standup?' }, { kind: 'call', chat: 'd:x', state: 'ringing' }],
  }));
  await expect.poll(() => page.evaluate(() => fake.named('notify_show'))).toEqual([
    { title: 'lee, to @ana.work.example', body: 'standup?', chat: null, account: 'ana.work.example', silent: false },
    { title: '@ana.work.example', body: 'Incoming call. Switch to this account to answer.', chat: null, account: 'ana.work.example', silent: false },
  ]);
  await expect.poll(() => page.evaluate(() => fake.named('accounts').length)).toBeGreaterThan(before);
});

test('rows show pictures, presence dots and calls as the call view tells', async ({ page, openApp }) => {
  await openApp((arg: Setup) => {
    const w = window as any;
    w.chatList = arg.chats;
    fake.on('me', () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'https://chat.example' }));
    fake.on('chats', () => w.chatList);
    fake.on('avatar', (a) => (a.id === 'd:kat-id' ? 'data:image/png;base64,iVBORw0KGgo=' : 'javascript:alert(1)'));
    fake.on('call_view', () => ({ call: { chat: 'd:kat', state: 'active', connected: 1 }, rings: [], ongoing: [{ chat: 'g:a' }] }));
  }, {
    chats: [
      direct('d:kat', 'kat.chat.example', { has_avatar: true, profile_v: 3, presence: { state: 'busy' }, last: { ts: t, body: 'x' } }),
      direct('d:bob', 'bob.chat.example', { has_avatar: true, profile_v: 1, presence: { state: 'offline' } }),
      direct('d:req', 'req.chat.example', { state: 'pending-in', presence: { state: 'online' } }),
      { chat: 'g:a', kind: 'group', title: 'Alpine', chat_ready: true },
    ],
  });
  const kat = row(page, 'd:kat');
  await expect(kat.locator('img')).toHaveAttribute('src', 'data:image/png;base64,iVBORw0KGgo=');
  await expect(kat.locator('[title="Busy"]')).toHaveCount(1);
  await expect(kat.getByText('In a call')).toBeVisible();
  await expect(kat.getByRole('img', { name: 'Call going on' })).toBeVisible();
  await expect(row(page, 'g:a').getByRole('img', { name: 'Call going on' })).toBeVisible();
  await expect(row(page, 'g:a').getByText('In a call')).toHaveCount(0);
  // an answer that is not a picture is not drawn; the letter shows instead
  await expect(row(page, 'd:bob').locator('img')).toHaveCount(0);
  await expect(row(page, 'd:bob').getByText('B', { exact: true })).toBeVisible();
  await expect(row(page, 'd:bob').locator('[title="Offline"]')).toHaveCount(0);
  // no presence dot before someone is a contact
  await expect(row(page, 'd:req').locator('[title="Online"]')).toHaveCount(0);

  // reloading the list doesn't fetch the same picture again
  await page.evaluate(() => fake.emit('corvane://updates', [{ kind: 'chat-event', chat: 'g:a' }]));
  await expect.poll(() => page.evaluate(() => fake.named('chats').length)).toBeGreaterThan(1);
  expect(await page.evaluate(() => fake.named('avatar').filter((a) => a.id === 'd:kat-id').length)).toBe(1);
});

test('with "Stats for nerds" on, the footer shows the connection and opens its panel', async ({ page, openApp }) => {
  await openApp((arg: Setup) => {
    localStorage.setItem('corvane.prefs', JSON.stringify({ nerds: true }));
    fake.on('me', () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'https://chat.example:8443/' }));
    fake.on('chats', () => arg.chats);
    fake.on('devices', () => [{ key: 'aa', name: 'Laptop', this_device: true }, { key: 'bb', name: 'Phone', this_device: false }]);
    fake.on('app_version', () => '1.4.0');
  }, { chats: sample });
  const line = page.getByRole('button', { name: 'chat.example:8443 · reconnecting · — ms' });
  await expect(line).toBeVisible();
  await line.click();
  await expect(page.getByText('2\u00a0· this: Laptop')).toBeVisible();
  await expect(page.getByText('corvane 1.4.0', { exact: true })).toBeVisible();
  await expect(page.getByText('SFrame 0x0004 · relayed by default')).toBeVisible();
  await expect(page.getByText('me-id', { exact: true })).toBeVisible();
});

test('after five idle minutes the presence turns away, and the next key brings it back', async ({ page, openApp }) => {
  await page.clock.install();
  await openApp((arg: Setup) => {
    fake.on('me', () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'https://chat.example' }));
    fake.on('chats', () => arg.chats);
    fake.on('my_presence', () => ({ state: 'available', status: 'here' }));
  }, { chats: sample });
  await expect(row(page, 'd:bob')).toBeVisible();
  await page.clock.runFor(4 * 60_000);
  expect(await page.evaluate(() => fake.named('set_presence'))).toEqual([]);
  await page.clock.runFor(90_000);
  await expect.poll(() => page.evaluate(() => fake.named('set_presence'))).toEqual([
    { state: 'away', status: 'here', auto: true },
  ]);
  await page.keyboard.press('Shift');
  await expect.poll(() => page.evaluate(() => fake.named('set_presence'))).toEqual([
    { state: 'away', status: 'here', auto: true },
    { state: 'available', status: 'here', auto: true },
  ]);
});

// Every menu closes the same way: a plain Escape, wherever the focus is inside the page.
test.describe('Escape closes the menus', () => {
  const menus = [
    { name: 'the More menu', button: 'More', shown: (p: Page) => p.getByRole('menu').filter({ hasText: 'Make an invite code' }) },
    { name: 'the presence menu', button: 'Your presence and status', shown: (p: Page) => p.getByRole('radiogroup', { name: 'Your presence' }) },
    { name: 'the chat options', button: 'Chat options', shown: (p: Page) => p.getByRole('menu', { name: 'Chat options' }) },
  ];
  for (const m of menus) {
    test(m.name, async ({ page, openApp }) => {
      await openApp(setup, { chats: sample });
      await row(page, 'd:bob').click();
      await page.getByRole('button', { name: m.button }).click();
      await expect(m.shown(page)).toBeVisible();
      await page.keyboard.press('Escape');
      await expect(m.shown(page)).toHaveCount(0);
      // Opened again, it closes with the focus inside it too, and a later Escape finds it closed.
      await page.getByRole('button', { name: m.button }).click();
      await m.shown(page).locator('button, input').first().focus();
      await page.keyboard.press('Escape');
      await expect(m.shown(page)).toHaveCount(0);
    });
  }

  test('the status field of the presence menu', async ({ page, openApp }) => {
    await openApp(setup, { chats: sample });
    await page.getByRole('button', { name: 'Your presence and status' }).click();
    const status = page.getByRole('textbox', { name: 'Status message, for contacts' });
    await status.fill('out');
    await status.press('Escape');
    await expect(status).toHaveCount(0);
    expect(await page.evaluate(() => fake.named('set_presence'))).toEqual([]);
  });
});
