// The root screen: the account check on start, then the welcome screen or the shell.
import { test, expect } from './fixture';

test('the name with waiting dots shows while the account check runs, then the shell opens', async ({ openApp }) => {
  const page = await openApp(() => {
    fake.on('me', () => new Promise((resolve) => {
      (window as any).releaseMe = () => resolve({ handle: 'kat.chat.example', id: 'kat-id', server: 'https://chat.example' });
    }));
    fake.on('chats', () => []);
  });
  await expect(page.getByText('Corvane...')).toBeVisible();
  await page.evaluate(() => (window as any).releaseMe());
  await expect(page.getByText('Corvane...')).toBeHidden();
  await expect.poll(() => page.evaluate(() => fake.named('chats').length)).toBeGreaterThan(0);
  await expect(page.getByRole('button', { name: 'Create an account' })).toHaveCount(0);
});

for (const [label, answer] of [
  ['no account', 'null'],
  ['a failed check', 'fail'],
  ['an answer without a handle', 'bad'],
] as const) {
  test(`${label} opens the welcome screen, not an error`, async ({ openApp }) => {
    const page = await openApp((how) => {
      fake.on('me', () => {
        if (how === 'fail') throw new Error('Error: not signed in');
        return how === 'bad' ? { id: 'x' } : null;
      });
    }, answer);
    await expect(page.getByRole('button', { name: /Create an account/ })).toBeVisible();
    await expect(page.getByText('not signed in')).toHaveCount(0);
    expect(await page.evaluate(() => fake.named('chats').length)).toBe(0);
  });
}

for (const [label, stored, text, mono] of [
  ['chosen fonts', { font: 'Inter', mono: 'JetBrains Mono' }, 'Inter', 'JetBrains Mono'],
  ['the system fonts', { font: 'System', mono: 'System' }, 'system-ui', 'ui-monospace'],
  ['a font not in the list', { font: 'Comic Sans', mono: 'Courier' }, 'Host Grotesk', 'Commit Mono'],
] as const) {
  test(`the layout applies ${label}`, async ({ openApp }) => {
    const page = await openApp((s) => {
      localStorage.setItem('corvane.prefs', JSON.stringify(s));
      fake.on('me', () => null);
    }, stored);
    await expect(page.getByRole('button', { name: /Create an account/ })).toBeVisible();
    const vars = await page.evaluate(() => {
      const s = getComputedStyle(document.documentElement);
      return { text: s.getPropertyValue('--font-text'), mono: s.getPropertyValue('--font-mono'),
        body: getComputedStyle(document.body).fontFamily };
    });
    expect(vars.text.replace(/'/g, '')).toMatch(new RegExp(`^${text}\\b`));
    expect(vars.mono.replace(/'/g, '')).toMatch(new RegExp(`^${mono}\\b`));
    expect(vars.body.replace(/["']/g, '')).toMatch(new RegExp(`^${text}\\b`));
  });
}

test('buttons get whole-pixel widths', async ({ openApp }) => {
  const page = await openApp(() => fake.on('me', () => null));
  await expect(page.getByRole('button', { name: /Create an account/ })).toBeVisible();
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.className = 'btn';
    b.id = 'odd';
    b.textContent = 'Adding il';
    document.body.appendChild(b);
  });
  await expect.poll(() => page.evaluate(() => {
    const w = document.getElementById('odd')!.getBoundingClientRect().width;
    return w === Math.round(w);
  })).toBe(true);
});

test('a profile that is there but did not open shows why and what to do, never the welcome screen', async ({ openApp }) => {
  const page = await openApp(() => {
    fake.on('me', () => null);
    fake.on('open_error', () => ({
      error: "can't read /home/kat/profile/state.json: this profile is encrypted, and its key isn't available",
      folder: '/home/kat/profile',
    }));
  });
  await expect(page.getByRole('heading', { name: "Corvane couldn't open your account" })).toBeVisible();
  await expect(page.getByRole('alert')).toHaveText(/this profile is encrypted, and its key isn't available/);
  await expect(page.getByText('/home/kat/profile', { exact: true })).toBeVisible();
  await expect(page.getByText(/Unlock your keychain/)).toBeVisible();
  await expect(page.getByRole('button', { name: /Create an account/ })).toHaveCount(0);
  expect(await page.evaluate(() => fake.named('chats').length)).toBe(0);

  await page.getByRole('button', { name: 'Try again' }).click();
  await expect.poll(() => page.evaluate(() => fake.named('relaunch').length)).toBe(1);
});

test('a failed question for the reason opens the welcome screen', async ({ openApp }) => {
  const page = await openApp(() => {
    fake.on('me', () => { throw new Error('Corvane is still starting'); });
    fake.on('open_error', () => { throw new Error('Corvane is still starting'); });
  });
  await expect(page.getByRole('button', { name: /Create an account/ })).toBeVisible();
});
