// The Welcome screen in the built page with a stand-in bridge: sign-up with the recovery words,
// a device link that resumes and polls, recovery and import, and the way back to an account.
import { test, expect } from './fixture';
import type { Page } from '@playwright/test';

const WORDS = 'acid bean coal dune echo fern gulf hive iris jade kelp lamp';
const LINK = { handle: 'kat.chat.example', code: 'QX7R-M2KD', qr: '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10" fill="#000"/></svg>' };

const named = (page: Page, name: string) => page.evaluate((n) => fake.named(n), name);

// Page time is faked and, once held, moves only when a test moves it, so timing rules don't depend on speed.
const T0 = new Date('2026-01-01T00:00:00Z');
const fakeClock = (page: Page) => page.clock.install({ time: T0 });
const holdClock = (page: Page) => page.clock.pauseAt(new Date(T0.getTime() + 3_600_000));

test('me null opens Welcome; an account is created, its words shown once, then the Shell', async ({ openApp }) => {
  const page = await openApp((words: string) => {
    fake.on('me', () => null);
    fake.on('register', (a) => ({ handle: `${a.name}.chat.example`, id: 'a1b2', recovery_words: words }));
  }, WORDS);

  await expect(page.getByRole('heading', { name: 'Corvane' })).toBeVisible();
  await expect(page.getByText('No password, no phone number: your devices sign you in.')).toBeVisible();
  await page.getByRole('button', { name: /Create an account/ }).click();
  await expect(page.getByRole('heading', { name: 'Create an account' })).toBeVisible();

  const create = page.getByRole('button', { name: 'Create account' });
  await page.getByLabel('Homeserver').fill('chat.example');
  await expect(create).toBeDisabled();
  await expect(page.getByText("You'll be @name.chat.example")).toBeVisible();
  await page.getByLabel('Name').pressSequentially('Kat');
  await expect(page.getByText("You'll be @kat.chat.example")).toBeVisible();
  await create.click();

  await expect(page.getByRole('heading', { name: 'Write down your recovery code' })).toBeVisible();
  await expect(page.getByText(/^You're @kat\.chat\.example\. These words are your recovery code/)).toBeVisible();
  expect(await named(page, 'register')).toEqual([{ server: 'https://chat.example', name: 'kat', invite: '' }]);
  const items = page.getByRole('listitem');
  await expect(items).toHaveCount(12);
  const expected = WORDS.split(' ').map((w, i) => `${i + 1} ${w}`);
  expect((await items.allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim())).toEqual(expected);
  await expect(page.getByRole('button', { name: 'Back' })).toHaveCount(0);

  await page.getByRole('button', { name: "I've written them down" }).click();
  await expect(page.getByRole('heading', { name: 'Chats' })).toBeVisible();
  await expect(page.getByText('acid')).toHaveCount(0);
  await expect(page.getByText('Write down your recovery code')).toHaveCount(0);
});

test('while register runs it says it is reaching the server; a failure shows its own text and keeps the fields', async ({ openApp }) => {
  const page = await openApp(() => {
    fake.on('me', () => null);
    fake.on('register', () => new Promise((_, reject) => {
      (window as any).failRegister = () => reject(new Error('that name is taken'));
    }));
  });
  await page.getByRole('button', { name: /Create an account/ }).click();
  await page.getByLabel('Homeserver').fill('http://127.0.0.1:8080/base');
  await page.getByLabel('Name').fill('kat');
  await page.getByLabel('Invite code').fill('  Inv-1 ');
  await expect(page.getByText("You'll be @kat.127.0.0.1:8080")).toBeVisible();
  await page.getByRole('button', { name: 'Create account' }).click();

  await expect(page.getByRole('status')).toHaveText('Reaching 127.0.0.1:8080...');
  await expect(page.getByRole('button', { name: 'Cancel' })).toBeEnabled();
  await expect(page.getByRole('button', { name: 'Create account' })).toHaveCount(0);
  await page.evaluate(() => (window as any).failRegister());
  await expect(page.getByRole('alert')).toHaveText('that name is taken');
  await expect(page.getByRole('status')).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'Create account' })).toBeEnabled();
  await expect(page.getByLabel('Name')).toHaveValue('kat');
  expect(await named(page, 'register')).toEqual([{ server: 'http://127.0.0.1:8080/base', name: 'kat', invite: '  Inv-1 ' }]);

  // Back clears the error; the start step has none.
  await page.getByRole('button', { name: 'Back' }).click();
  await expect(page.getByRole('heading', { name: 'Corvane' })).toBeVisible();
  await expect(page.getByRole('alert')).toHaveCount(0);
});

test.describe('giving up a sign-up', () => {
  // The stand-in answers `register` only when the test or `cancel_register` says how.
  function pending(words: string) {
    const w = window as any;
    fake.on('me', () => null);
    fake.on('register', () => new Promise((done, fail) => { w.registered = done; w.failed = fail; }));
    fake.on('cancel_register', () => {
      if (w.madeAnyway) w.registered({ handle: 'kat.chat.example', id: 'a1', recovery_words: words });
      else w.failed(new Error('fetching the server document: cancelled'));
    });
  }

  async function startSignUp(page: Page) {
    await page.getByRole('button', { name: /Create an account/ }).click();
    await page.getByLabel('Homeserver').fill('chat.example');
    await page.getByLabel('Name').fill('kat');
    await page.getByRole('button', { name: 'Create account' }).click();
    await expect(page.getByRole('status')).toHaveText('Reaching chat.example...');
  }

  test('Cancel ends the wait quietly, and the next try starts afresh', async ({ openApp }) => {
    const page = await openApp(pending, WORDS);
    await startSignUp(page);
    await page.getByRole('button', { name: 'Cancel' }).click();
    await expect(page.getByRole('button', { name: 'Create account' })).toBeEnabled();
    await expect(page.getByRole('status')).toHaveCount(0);
    await expect(page.getByRole('alert')).toHaveCount(0);
    await expect(page.getByRole('heading', { name: 'Create an account' })).toBeVisible();
    expect(await named(page, 'cancel_register')).toEqual([{}]);

    await page.getByRole('button', { name: 'Create account' }).click();
    await expect(page.getByRole('status')).toHaveText('Reaching chat.example...');
    expect(await named(page, 'register')).toHaveLength(2);
  });

  test('a cancel that comes after the server made the account still shows its words', async ({ openApp }) => {
    const page = await openApp(pending, WORDS);
    await page.evaluate(() => { (window as any).madeAnyway = true; });
    await startSignUp(page);
    await page.getByRole('button', { name: 'Cancel' }).click();
    await expect(page.getByRole('heading', { name: 'Write down your recovery code' })).toBeVisible();
  });

  test('while the core gives up, the step says so and Cancel is not offered twice', async ({ openApp }) => {
    const page = await openApp(() => {
      const w = window as any;
      fake.on('me', () => null);
      fake.on('register', () => new Promise((_, fail) => { w.failed = fail; }));
    });
    await startSignUp(page);
    await page.getByRole('button', { name: 'Cancel' }).click();
    await expect(page.getByRole('status')).toHaveText('Cancelling...');
    await expect(page.getByRole('button', { name: 'Cancel' })).toBeDisabled();
    await page.evaluate(() => (window as any).failed(new Error('cancelled')));
    await expect(page.getByRole('button', { name: 'Create account' })).toBeEnabled();
    await expect(page.getByRole('alert')).toHaveCount(0);
  });
});

test('a network failure reads in words, its detail beneath; an edit clears it', async ({ openApp }) => {
  const detail = 'fetching the server document: transport: Operation too slow. Less than 1 bytes/sec transferred the last 30 seconds';
  const page = await openApp((text: string) => {
    fake.on('me', () => null);
    fake.on('register', () => { throw new Error(text); });
  }, detail);
  await page.getByRole('button', { name: /Create an account/ }).click();
  await page.getByLabel('Homeserver').fill('chat.example');
  await page.getByLabel('Name').fill('kat');
  await page.getByRole('button', { name: 'Create account' }).click();

  await expect(page.getByRole('alert')).toHaveText("Couldn't reach that server. Check the address and your connection.");
  await expect(page.getByText(detail)).toBeHidden();
  await page.getByText('Details').click();
  await expect(page.getByText(detail)).toBeVisible();

  for (const [label, value] of [['Homeserver', 'chat.example.org'], ['Name', 'kat2'], ['Invite code', 'x']]) {
    await page.getByRole('button', { name: 'Create account' }).click();
    await expect(page.getByRole('alert')).toBeVisible();
    await page.getByLabel(label).fill(value);
    await expect(page.getByRole('alert')).toHaveCount(0);
    await expect(page.getByText('Details')).toHaveCount(0);
  }
});

test("the handle shown is on the server's own handle domain once it has said, for that address only", async ({ openApp }) => {
  const page = await openApp(() => {
    fake.on('me', () => null);
    fake.on('server_info', (a) => (a.server === 'http://127.0.0.1:38435' ? { name: 'hs1.test', handles: 'hs1.test' } : null));
    fake.on('register', () => new Promise(() => {}));
  });
  await page.getByRole('button', { name: /Create an account/ }).click();
  await page.getByLabel('Name').fill('Ann');
  await page.getByLabel('Homeserver').fill('http://127.0.0.1:38435');
  await expect(page.getByText("You'll be @ann.hs1.test")).toBeVisible();
  expect(await named(page, 'server_info')).toContainEqual({ server: 'http://127.0.0.1:38435' });

  // Another address shows its host until its server answers, which this one never does.
  await page.getByLabel('Homeserver').fill('http://127.0.0.1:9');
  await expect(page.getByText("You'll be @ann.127.0.0.1:9")).toBeVisible();
  await expect.poll(() => named(page, 'server_info')).toContainEqual({ server: 'http://127.0.0.1:9' });
  await expect(page.getByText("You'll be @ann.127.0.0.1:9")).toBeVisible();

  // Back on the first one, the wait names the server as it calls itself.
  await page.getByLabel('Homeserver').fill('http://127.0.0.1:38435');
  await expect(page.getByText("You'll be @ann.hs1.test")).toBeVisible();
  await page.getByRole('button', { name: 'Create account' }).click();
  await expect(page.getByRole('status')).toHaveText('Reaching hs1.test...');
});

test('a name with other characters than letters, digits and "-" is not sent', async ({ openApp }) => {
  const page = await openApp(() => { fake.on('me', () => null); });
  await page.getByRole('button', { name: /Create an account/ }).click();
  await page.getByLabel('Homeserver').fill('chat.example');
  await page.getByLabel('Name').fill('kat.x');
  await page.getByRole('button', { name: 'Create account' }).click();
  await page.getByLabel('Name').fill('kat x');
  await page.getByRole('button', { name: 'Create account' }).click();
  await expect(page.getByRole('heading', { name: 'Create an account' })).toBeVisible();
  expect(await named(page, 'register')).toEqual([]);
});

test('a pending link resumes at "Approve this device" with its code; the confirm button needs 8 characters', async ({ page, openApp }) => {
  await openApp((link) => {
    fake.on('me', () => null);
    fake.on('pending_link', () => link);
  }, LINK);

  await expect(page.getByRole('heading', { name: 'Approve this device' })).toBeVisible();
  // It tells the user what to do on the other device, naming no menu this interface lacks.
  await expect(page.getByText('On a device signed in to @kat.chat.example, approve this one: scan this there, or enter the code beside it.')).toBeVisible();
  await expect(page.getByText(/Link a new device|open More/)).toHaveCount(0);
  await expect(page.getByText(LINK.code, { exact: true })).toBeVisible();
  const qr = page.getByRole('img', { name: 'Link code as a QR code' });
  await expect(qr).toBeVisible();
  expect(await qr.getAttribute('src')).toMatch(/^data:image\/svg\+xml/);
  await expect(page.locator('svg rect')).toHaveCount(0); // drawn as an image, never as page markup
  await expect(page.getByRole('button', { name: 'Back' })).toHaveCount(0);

  const field = page.getByPlaceholder('XXXX-XXXX');
  const confirm = page.getByRole('button', { name: 'Confirm' });
  for (const [typed, enabled] of [['ABCD-EF', false], ['  ABCD-EF ', false], ['abcd-efg', true], ['ABCD-EFGH', true]] as const) {
    await field.fill(typed);
    if (enabled) await expect(confirm).toBeEnabled(); else await expect(confirm).toBeDisabled();
  }
  await field.fill('');
  await field.pressSequentially('ABCD-EFGH-123');
  await expect(field).toHaveValue('ABCD-EFGH');
  await field.fill('abcd-efgh');
  await confirm.click();
  await expect(page.getByRole('button', { name: 'Sent. Send again' })).toBeVisible();
  await expect(page.getByText('Waiting for your other device')).toBeVisible();
  expect(await named(page, 'confirm_link')).toEqual([{ code: 'abcd-efgh' }]);
});

test('the waiting step polls finish_link every 2 s only while shown; a failed poll shows and polling goes on', async ({ page, openApp }) => {
  await fakeClock(page);
  await openApp((link) => {
    let polls = 0;
    fake.on('me', () => null);
    fake.on('begin_link', () => link);
    fake.on('finish_link', () => {
      polls += 1;
      if (polls === 1) return null;
      if (polls === 2) throw new Error('Error: the homeserver is unreachable');
      return { handle: link.handle, id: 'b2', server: 'chat.example' };
    });
  }, LINK);
  await holdClock(page);

  await page.getByRole('button', { name: /Sign in with another device/ }).click();
  await page.getByLabel('Homeserver').fill('Chat.Example');
  await page.getByLabel('Your handle').fill('Kat.Chat.Example');
  await page.clock.runFor(6000);
  expect(await named(page, 'finish_link')).toEqual([]);          // not polled before waiting

  await page.getByRole('button', { name: 'Continue' }).click();
  await expect(page.getByRole('heading', { name: 'Approve this device' })).toBeVisible();
  expect(await named(page, 'begin_link')).toEqual([{ server: 'https://Chat.Example', handle: 'kat.chat.example' }]);

  await page.clock.runFor(1900);
  expect(await named(page, 'finish_link')).toHaveLength(0);
  await page.clock.runFor(100);
  await expect.poll(() => named(page, 'finish_link').then((c) => c.length)).toBe(1);
  await expect(page.getByRole('heading', { name: 'Approve this device' })).toBeVisible();

  await page.clock.runFor(2000);
  await expect(page.getByRole('alert')).toHaveText('the homeserver is unreachable');
  await page.clock.runFor(2000);
  await expect(page.getByRole('heading', { name: 'Chats' })).toBeVisible();
  await page.clock.runFor(10000);
  expect(await named(page, 'finish_link')).toHaveLength(3);
});

test('Cancel ends the link and its polling; Copy code reads Copied for 1.5 s', async ({ page, openApp }) => {
  await fakeClock(page);
  await openApp((link) => {
    fake.on('me', () => null);
    fake.on('pending_link', () => link);
    Object.defineProperty(navigator, 'clipboard', {
      value: { writeText: async (t: string) => { (window as any).copied = t; } },
    });
  }, LINK);
  await expect(page.getByRole('heading', { name: 'Approve this device' })).toBeVisible();
  await holdClock(page);

  await page.getByRole('button', { name: 'Copy code' }).click();
  await expect(page.getByRole('button', { name: 'Copied' })).toBeVisible();
  expect(await page.evaluate(() => (window as any).copied)).toBe(LINK.code);
  await page.clock.runFor(1400);
  await expect(page.getByRole('button', { name: 'Copied' })).toBeVisible();
  await page.clock.runFor(200);
  await expect(page.getByRole('button', { name: 'Copy code' })).toBeVisible();

  await page.getByRole('button', { name: 'Cancel' }).click();
  await expect(page.getByRole('heading', { name: 'Corvane' })).toBeVisible();
  const before = (await named(page, 'finish_link')).length;
  await page.clock.runFor(10000);
  expect(await named(page, 'finish_link')).toHaveLength(before);
  expect(await named(page, 'cancel_link')).toHaveLength(1);
});

const openings = [
  {
    way: /Recover my account/, title: 'Recover your account', command: 'recover', button: 'Recover account', busyLabel: 'Recovering',
    fill: { Homeserver: 'chat.example', 'Your handle': 'KAT.chat.example', 'Recovery words': WORDS },
    args: { server: 'https://chat.example', handle: 'kat.chat.example', words: WORDS },
  },
  {
    way: /Use a profile folder/, title: 'Use a profile folder', command: 'import_profile', button: 'Use this account', busyLabel: 'Signing in',
    fill: {}, args: { path: '~/.corvane/' },
  },
];

for (const o of openings) {
  test(`${o.title}: sends ${o.command}, shows "${o.busyLabel}" meanwhile and opens the Shell`, async ({ openApp }) => {
    const page = await openApp((command: string) => {
      fake.on('me', () => null);
      fake.on(command, () => new Promise((done) => {
        (window as any).finish = () => done({ handle: 'kat.chat.example', id: 'c3', server: 'chat.example' });
      }));
    }, o.command);
    await page.getByRole('button', { name: o.way }).click();
    await expect(page.getByRole('heading', { name: o.title })).toBeVisible();
    for (const [label, value] of Object.entries(o.fill)) await page.getByLabel(label).fill(value);
    await page.getByRole('button', { name: o.button }).click();
    await expect(page.getByRole('button', { name: o.busyLabel })).toBeDisabled();
    await page.evaluate(() => (window as any).finish());
    await expect(page.getByRole('heading', { name: 'Chats' })).toBeVisible();
    expect(await named(page, o.command)).toEqual([o.args]);
  });
}

test.describe('the way back from "Add an account"', () => {
  const me = (handle: string) => ({ handle, id: handle, server: 'x' });
  const cases = [
    { what: 'two signed-in accounts', list: [{ index: 0, active: false, me: me('kat.x') }, { index: 1, active: false, me: me('bo.x') }, { index: 2, active: true, me: null }], text: 'Back to @kat.x and 1 more' },
    { what: 'one', list: [{ index: 0, active: false, me: me('bo.x') }, { index: 1, active: true, me: null }], text: 'Back to @bo.x' },
  ];
  for (const c of cases) {
    test(`${c.what}: "${c.text}" cancels the adding and reloads`, async ({ openApp }) => {
      const page = await openApp((list) => {
        sessionStorage.setItem('loads', String(Number(sessionStorage.getItem('loads') ?? '0') + 1));
        fake.on('me', () => null);
        fake.on('accounts', () => list);
        fake.on('cancel_add_account', () => { sessionStorage.setItem('cancelled', 'yes'); });
      }, c.list);
      const back = page.getByRole('button', { name: c.text, exact: true });
      await expect(back).toBeVisible();
      await back.click();
      await expect.poll(() => page.evaluate(() => sessionStorage.getItem('loads'))).toBe('2');
      expect(await page.evaluate(() => sessionStorage.getItem('cancelled'))).toBe('yes');
    });
  }

  test('nobody signed in: no such button, and a failing accounts answer changes nothing', async ({ openApp }) => {
    const page = await openApp(() => {
      fake.on('me', () => null);
      fake.on('accounts', () => { throw new Error('no registry'); });
      fake.on('pending_link', () => { throw new Error('no link'); });
    });
    await expect(page.getByRole('heading', { name: 'Corvane' })).toBeVisible();
    await expect(page.getByRole('button', { name: /^Back to/ })).toHaveCount(0);
    await expect(page.getByRole('alert')).toHaveCount(0);
  });
});
