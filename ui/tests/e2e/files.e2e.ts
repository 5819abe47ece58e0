// Files, pictures and link previews inside messages, in the built page with a stand-in for the
// native side: the history holds the files, `file_data` answers from a table the test can fill
// while the page runs, and every `save_file` waits until the test answers it.
import { test, expect } from './fixture';
import type { Locator, Page } from '@playwright/test';
import { base, CHAT, KAT } from './people';

type Msg = Record<string, unknown>;
interface Bytes { data?: string; fail?: string }
interface Setup {
  chats: Record<string, unknown>[];
  // Each chat's messages, oldest first.
  history: Record<string, Msg[]>;
  // file_data answers by "{chat}/{message id}/{index}".
  bytes: Record<string, Bytes>;
  // preview_image answers by the same key.
  previews?: Record<string, { data: string; mime: string }>;
}

// A 400 × 300 picture in one colour, and a 2 × 2 one.
const PICTURE =
  'iVBORw0KGgoAAAANSUhEUgAAAZAAAAEsCAIAAABi1XKVAAAC90lEQVR42u3UQQ0AAAjEsJODRCQiCx2QJlWwxzJdACdEAsCwAAwLMCwAwwIwLMCwAAwLwLAAwwIwLADDAgwLwLAADAswLADDAjAswLAADAvAsADDAjAsAMMCDAvAsAAMCzAsAMMCDEsFwLAADAswLADDAjAswLAADAvAsADDAjAsAMMCDAvAsAAMCzAsAMMCMCzAsAAMC8CwAMMCMCwAwwIMC8CwAAwLMCwAwwIMSwXAsAAMCzAsAMMCMCzAsAAMC8CwAMMCMCwAwwIMC8CwAAwLMCwAwwIwLMCwAAwLwLAAwwIwLADDAgwLwLAADAswLADDAgwLwLAADAswLADDAjAswLAADAvAsADDAjAsAMMCDAvAsAAMCzAsAMMCMCzAsAAMC8CwAMMCMCwAwwIMC8CwAAwLMCwAwwIMC8CwAAwLMCwAwwIwLMCwAAwLwLAAwwIwLADDAgwLwLAADAswLADDAjAswLAADAvAsADDAjAsAMMCDAvAsAAMCzAsAMMCDAvAsAAMCzAsAMMCMCzAsAAMC8CwAMMCMCwAwwIMC8CwAAwLMCwAwwIwLMCwAAwLwLAAwwIwLADDAgwLwLAADAswLADDAgwLwLAADAswLADDAjAswLAADAvAsADDAjAsAMMCDAvAsAAMCzAsAMMCMCzAsAAMC8CwAMMCMCwAwwIMC8CwAAwLMCwAwwIMC8CwAAwLMCwAwwIwLMCwAAwLwLAAwwIwLADDAgwLwLAADAswLADDAjAswLAADAvAsADDAjAsAMMCDAvAsAAMCzAsAMMCDAvAsAAMCzAsAMMCMCzAsAAMC8CwAMMCMCwAwwIMC8CwAAwLMCwAwwIwLMCwAAwLwLAAwwIwLADDAgwLwLAAw5IAMCwAwwIMC8CwAAwLMCwAwwIwLMCwAAwLwLAAwwIwLADDAgwLwLAADAswLADDAjAswLAADAvAsADDAjAsAMMCDAvAsADDUgEwLADDAgwLwLAADAswLADDAjAswLAADAvAsIDPFnUrVJ5SAWHxAAAAAElFTkSuQmCC';
const SMALL = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR42mPQqDgBRAwQCgAk7gWhGYaOqgAAAABJRU5ErkJggg==';

function setup(arg: Setup) {
  const w = window as any;
  w.bytes = arg.bytes;
  w.saves = [];
  fake.on('me', () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'chat.example' }));
  fake.on('chats', () => arg.chats.map((c: any) => ({ ...c, last: (arg.history[c.chat] ?? []).at(-1) ?? null })));
  fake.on('history_page', ({ chat }) => {
    const all = arg.history[chat] ?? [];
    return { messages: all, start: 0, total: all.length };
  });
  fake.on('file_data', ({ chat, msg, index }) => {
    const b = w.bytes[`${chat}/${msg}/${index}`];
    if (!b) throw new Error('no such file');
    if (b.fail) throw new Error(b.fail);
    return { data: b.data, mime: 'application/octet-stream', name: 'whatever' };
  });
  fake.on('preview_image', ({ chat, msg, index }) => {
    const p = arg.previews?.[`${chat}/${msg}/${index}`];
    if (!p) throw new Error('no picture');
    return p;
  });
  fake.on('save_file', (args) => new Promise((done, fail) => w.saves.push({ args, done, fail })));
}

let clock = 0;
/** A message from Kat (or from "me") ten minutes ago, a second after the one before. */
function msg(id: string, extra: Msg, from = KAT): Msg {
  const mine = from === 'me';
  return {
    id, from: mine ? 'me-id' : 'kat-id', from_handle: mine ? 'ana.chat.example' : from, outgoing: mine,
    ts: Math.floor(Date.now() / 1000) - 600 + clock++, body: '', reactions: [], read_by: [], ...extra,
  };
}

async function openChat(page: Page, chat: string) {
  await page.locator(`button[data-chat="${chat}"]`).click();
  const log = page.getByRole('log', { name: 'Messages' });
  await expect(log).toBeVisible();
  return log;
}

/** The file_data keys asked for so far, in order. */
const fetched = (page: Page) =>
  page.evaluate(() => fake.named('file_data').map((a: any) => `${a.chat}/${a.msg}/${a.index}`));

const card = (log: Locator, name: string) => log.getByRole('group', { name, exact: true });

/** Answers the oldest waiting save_file with a path, null, or a failure. */
function answerSave(page: Page, answer: { path: string | null } | { fail: string }) {
  return page.evaluate((a) => {
    const s = (window as any).saves.shift();
    if ('fail' in a) s.fail(new Error(a.fail));
    else s.done(a.path);
  }, answer);
}

const waitingSaves = (page: Page) => page.evaluate(() => (window as any).saves.map((s: any) => s.args));

/** Real WebM bytes: a few frames of a canvas, recorded in the page. */
function recordWebm(page: Page): Promise<string> {
  return page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 48;
    const ctx = canvas.getContext('2d')!;
    const recorder = new MediaRecorder(canvas.captureStream(25), { mimeType: 'video/webm' });
    const parts: Blob[] = [];
    recorder.ondataavailable = (e) => { if (e.data.size) parts.push(e.data); };
    const stopped = new Promise((done) => { recorder.onstop = done; });
    recorder.start(100);
    let frames = 0;
    // Done after a count of drawn frames rather than a time, so a slow machine still records enough.
    await new Promise<void>((done) => {
      const draw = () => {
        ctx.fillStyle = `hsl(${(frames * 40) % 360} 80% 50%)`;
        ctx.fillRect(0, 0, 64, 48);
        if (++frames >= 20) done();
        else setTimeout(draw, 40);
      };
      draw();
    });
    recorder.stop();
    await stopped;
    const bytes = new Uint8Array(await new Blob(parts).arrayBuffer());
    let binary = '';
    for (let i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
    return btoa(binary);
  });
}

test('each file takes the form its type and size call for', async ({ page, openApp }) => {
  const history = {
    [CHAT]: [
      msg('m1', { files: [{ index: 0, name: 'photo.JPG', mime: 'application/octet-stream', size: 816 }] }),
      msg('m2', { files: [{ index: 0, name: 'photo.JPG', mime: 'text/plain', size: 816 }] }),
      msg('m3', { files: [
        { index: 0, name: 'big.png', mime: 'image/png', size: 17_000_000 },
        { index: 1, name: 'clip.webm', mime: 'video/webm', size: 17_000_000 },
      ] }),
      msg('m4', { files: [
        { index: 0, name: 'data.bin', mime: 'application/x-thing', size: 2048 },
        { index: 1, name: '<img src=x onerror=alert(1)>.txt', mime: 'text/plain', size: 5 },
        { index: 2, name: 'odd.png', mime: 'image/png', size: -4 },
      ] }),
      msg('m5', { files: [
        { index: 0, name: 'gone.png', mime: 'image/png', size: 100 },
        { index: 1, name: 'down.png', mime: '', size: 100 },
      ] }),
      msg('m6', { files: [{ index: 0, name: 'broken.webm', mime: 'video/webm', size: 12 }], body: 'last one' }),
    ],
  };
  const bytes: Record<string, Bytes> = {
    [`${CHAT}/m1/0`]: { data: PICTURE }, [`${CHAT}/m2/0`]: { data: PICTURE },
    [`${CHAT}/m3/0`]: { data: PICTURE },
    [`${CHAT}/m5/0`]: { fail: 'Error: this file has expired' }, [`${CHAT}/m5/1`]: { fail: 'the server is down' },
    [`${CHAT}/m6/0`]: { data: 'AAECAwQFBgcICQoL' },
  };
  await openApp(setup, { chats: [base], history, bytes });
  const log = await openChat(page, CHAT);
  await expect(log.getByText('last one')).toBeVisible();

  // Sent as "application/octet-stream", photo.JPG is a picture by its name; as text/plain, a file.
  const inline = log.getByRole('button', { name: 'Open photo.JPG' });
  await expect(inline.locator('img')).toHaveJSProperty('naturalWidth', 400);
  expect(await inline.locator('img').getAttribute('src')).toMatch(/^blob:/);
  await expect(card(log, 'photo.JPG')).toContainText('816 bytes');
  await expect(card(log, 'photo.JPG').getByRole('button', { name: 'Save photo.JPG' })).toBeVisible();

  // Over the auto-load limit: a card with the size; the video waits for Play.
  await expect(card(log, 'big.png')).toContainText('17 MB');
  await expect(card(log, 'big.png').getByRole('button', { name: 'Play big.png' })).toHaveCount(0);
  await expect(card(log, 'clip.webm')).toContainText('17 MB');
  await expect(card(log, 'clip.webm').getByRole('button', { name: 'Play clip.webm' })).toBeVisible();

  // Unknown types are cards; names are text; a size that is no size shows none.
  await expect(card(log, 'data.bin')).toContainText('2.0 KB');
  await expect(card(log, '<img src=x onerror=alert(1)>.txt')).toContainText('<img src=x onerror=alert(1)>.txt');
  await expect(log.locator('img[src="x"]')).toHaveCount(0);
  await expect(card(log, 'odd.png')).toBeVisible();

  // Failures show on the card, in the danger colour; gone for good, there is nothing to save.
  await expect(card(log, 'gone.png')).toContainText('this file has expired');
  await expect(card(log, 'gone.png').getByRole('button', { name: 'Save gone.png' })).toHaveCount(0);
  await expect(card(log, 'down.png')).toContainText('the server is down');
  await expect(card(log, 'down.png').getByRole('button', { name: 'Save down.png' })).toBeVisible();
  const danger = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--danger').trim());
  expect(danger).not.toBe('');
  const colour = await card(log, 'down.png').getByText('the server is down').evaluate((el) => getComputedStyle(el).color);
  const probe = await page.evaluate((c) => {
    const el = document.createElement('span');
    el.style.color = c;
    document.body.append(el);
    const v = getComputedStyle(el).color;
    el.remove();
    return v;
  }, danger);
  expect(colour).toBe(probe);

  // Bytes a video player refuses: the card says so, with the size, and offers saving.
  await expect(card(log, 'broken.webm')).toContainText("Can't play here, save it to watch · 12 bytes");
  await expect(card(log, 'broken.webm').getByRole('button', { name: 'Save broken.webm' })).toBeVisible();
  await expect(card(log, 'broken.webm').getByRole('button', { name: 'Play broken.webm' })).toHaveCount(0);

  const asked = await fetched(page);
  for (const never of ['m2/0', 'm3/0', 'm3/1', 'm4/0', 'm4/1', 'm4/2']) expect(asked).not.toContain(`${CHAT}/${never}`);

  // Play fetches the video and plays it inline, with its line and Save.
  const webm = await recordWebm(page);
  await page.evaluate(([k, data]) => { (window as any).bytes[k] = { data }; }, [`${CHAT}/m3/1`, webm]);
  await card(log, 'clip.webm').getByRole('button', { name: 'Play clip.webm' }).click();
  const player = log.locator('video[data-file="clip.webm"]');
  await expect(player).toBeVisible();
  expect(await player.getAttribute('src')).toMatch(/^blob:/);
  await expect(player).toHaveJSProperty('error', null);
  await expect.poll(() => player.evaluate((v: HTMLVideoElement) => v.currentTime > 0 || v.ended), { timeout: 30_000 })
    .toBe(true);
  await expect(log.getByRole('group', { name: 'clip.webm', exact: true })).toContainText('clip.webm · 17 MB');
  await expect(log.getByRole('button', { name: 'Save clip.webm' })).toBeVisible();
  expect((await fetched(page)).filter((k) => k === `${CHAT}/m3/1`)).toHaveLength(1);
});

test('saving shows where the file went, nothing when cancelled, and the failure otherwise', async ({ page, openApp }) => {
  const history = { [CHAT]: [msg('m1', { files: [{ index: 3, name: 'doc.pdf', mime: 'application/pdf', size: 120_000 }] })] };
  await openApp(setup, { chats: [base], history, bytes: {} });
  const log = await openChat(page, CHAT);
  const doc = card(log, 'doc.pdf');
  const save = doc.getByRole('button', { name: 'Save doc.pdf' });
  await expect(doc).toContainText('120 KB');

  await save.click();
  await expect(save).toBeDisabled();
  expect(await waitingSaves(page)).toEqual([{ chat: CHAT, msg: 'm1', index: 3, name: 'doc.pdf' }]);
  await answerSave(page, { path: '/home/ana/Downloads/doc (1).pdf' });
  await expect(doc).toContainText('Saved as doc (1).pdf');
  await expect(save).toBeEnabled();

  await save.click();
  await expect(save).toBeDisabled();
  await answerSave(page, { path: null });
  await expect(doc).toContainText('120 KB');
  await expect(doc).not.toContainText('Saved as');

  await save.click();
  await answerSave(page, { fail: 'Error: the disk is full' });
  await expect(doc).toContainText('the disk is full');
  await expect(save).toBeEnabled();
  expect(await page.evaluate(() => fake.named('file_data'))).toEqual([]);
});

test('pictures load once for the page: the prefetch fills the cache and reopening a chat fetches nothing',
  async ({ page, openApp }) => {
    const LEE = 'd:lee';
    const lee = { ...base, chat: LEE, title: 'lee.chat.example', handle: 'lee.chat.example', profile_name: 'Lee', peer: 'lee-id' };
    const history = {
      [CHAT]: [msg('k1', { files: [{ index: 0, name: 'kat.png', mime: 'image/png', size: 816 }] })],
      [LEE]: [
        msg('l1', { files: [{ index: 0, name: 'lee.png', mime: 'image/png', size: 73 }] }, 'lee.chat.example'),
        msg('l2', { files: [{ index: 0, name: 'large.png', mime: 'image/png', size: 4_194_305 }] }, 'lee.chat.example'),
      ],
    };
    const bytes = { [`${CHAT}/k1/0`]: { data: PICTURE }, [`${LEE}/l1/0`]: { data: SMALL }, [`${LEE}/l2/0`]: { data: SMALL } };
    await openApp(setup, { chats: [base, lee], history, bytes });
    // Before any chat is opened, the small pictures of both chats are fetched; the large one isn't.
    await expect.poll(async () => (await fetched(page)).sort()).toEqual([`${CHAT}/k1/0`, `${LEE}/l1/0`]);

    let log = await openChat(page, LEE);
    await expect(log.getByRole('button', { name: 'Open lee.png' }).locator('img')).toHaveJSProperty('naturalWidth', 2);
    await expect(log.getByRole('button', { name: 'Open large.png' }).locator('img')).toHaveJSProperty('naturalWidth', 2);
    log = await openChat(page, CHAT);
    await expect(log.getByRole('button', { name: 'Open kat.png' }).locator('img')).toHaveJSProperty('naturalWidth', 400);
    log = await openChat(page, LEE);
    await expect(log.getByRole('button', { name: 'Open lee.png' }).locator('img')).toHaveJSProperty('naturalWidth', 2);
    await expect(log.getByRole('button', { name: 'Open large.png' }).locator('img')).toHaveJSProperty('naturalWidth', 2);
    await expect(log.getByText('Loading…')).toHaveCount(0);
    expect((await fetched(page)).sort()).toEqual([`${CHAT}/k1/0`, `${LEE}/l1/0`, `${LEE}/l2/0`]);
  });

test('a link preview shows its host, texts and picture and opens only in the browser', async ({ page, openApp }) => {
  const history = {
    [CHAT]: [msg('m1', {
      body: 'see https://news.example/a/b?c=1',
      previews: [
        { index: 1, url: 'https://news.example/a/b?c=1', title: 'A headline', desc: 'What it is about.', image: true },
        { index: 2, url: 'javascript:alert(1)', title: 'Not a link', desc: '', image: false },
      ],
    })],
  };
  await openApp(setup, {
    chats: [base], history, bytes: {}, previews: { [`${CHAT}/m1/1`]: { data: SMALL, mime: 'image/png' } },
  });
  const log = await openChat(page, CHAT);
  const link = log.getByRole('link', { name: /A headline/ });
  await expect(link).toHaveAttribute('title', 'https://news.example/a/b?c=1');
  await expect(link).toContainText('news.example');
  await expect(link).not.toContainText('news.example/');
  await expect(link).toContainText('What it is about.');
  await expect(link.locator('img')).toHaveJSProperty('naturalWidth', 2);
  expect(await link.locator('img').getAttribute('src')).toMatch(/^blob:/);
  await expect(log.getByText('Not a link')).toHaveCount(0);
  const where = page.url();
  await link.click();
  await link.click({ button: 'middle' });
  await expect.poll(() => page.evaluate(() => fake.named('open_url'))).toEqual([
    { url: 'https://news.example/a/b?c=1' }, { url: 'https://news.example/a/b?c=1' },
  ]);
  expect(page.url()).toBe(where);
  expect(page.context().pages()).toHaveLength(1);
  expect(await page.evaluate(() => fake.named('preview_image'))).toEqual([{ chat: CHAT, msg: 'm1', index: 1 }]);
});

// ---- The viewer -----------------------------------------------------------------------------

async function openViewer(page: Page, openApp: any) {
  const history = { [CHAT]: [msg('m1', { files: [{ index: 0, name: 'picture.png', mime: 'image/png', size: 816 }] })] };
  await openApp(setup, { chats: [base], history, bytes: { [`${CHAT}/m1/0`]: { data: PICTURE } } });
  const log = await openChat(page, CHAT);
  await log.getByRole('button', { name: 'Open picture.png' }).click();
  const viewer = page.getByRole('dialog', { name: 'picture.png' });
  await expect(viewer).toBeVisible();
  const img = viewer.locator('img');
  await expect(img).toHaveJSProperty('naturalWidth', 400);
  return { viewer, img, fit: viewer.getByTitle('Fit to window (0)') };
}

/** Where a client point lies on the picture as drawn, as fractions of its width and height. */
async function onPicture(img: Locator, x: number, y: number) {
  const b = (await img.boundingBox())!;
  return [(x - b.x) / b.width, (y - b.y) / b.height];
}

const zoomOf = async (img: Locator) => Number(await img.getAttribute('data-zoom'));

test('the viewer zooms about the pointer with the wheel and a press, pans, and closes on the dark area',
  async ({ page, openApp }) => {
    const { viewer, img, fit } = await openViewer(page, openApp);
    await expect(fit).toHaveText('Fit');
    await expect(img).toHaveCSS('cursor', 'zoom-in');

    // The wheel: the point under the pointer stays under it.
    const b = (await img.boundingBox())!;
    const px = b.x + b.width * 0.25;
    const py = b.y + b.height * 0.3;
    await page.mouse.move(px, py);
    await page.mouse.wheel(0, -200);
    await expect.poll(() => zoomOf(img)).toBeCloseTo(Math.exp(0.5), 6);
    const [fx, fy] = await onPicture(img, px, py);
    expect(fx).toBeCloseTo(0.25, 2);
    expect(fy).toBeCloseTo(0.3, 2);
    await expect(fit).toHaveText('165%');

    // Back to fit, then a press without moving zooms to 2.5 right there.
    await fit.click();
    await expect(fit).toHaveText('Fit');
    await expect.poll(async () => (await img.boundingBox())!.width).toBeCloseTo(400, 0);
    const qx = b.x + b.width * 0.7;
    const qy = b.y + b.height * 0.6;
    await page.mouse.click(qx, qy);
    await expect(fit).toHaveText('250%');
    await expect.poll(async () => (await onPicture(img, qx, qy)).map((v) => Math.round(v * 100))).toEqual([70, 60]);
    await expect(viewer.locator('.stage')).toHaveCSS('cursor', 'zoom-out');

    // A drag of 4 px or more pans by what it moved and leaves the zoom alone.
    const x0 = Number(await img.getAttribute('data-x'));
    const y0 = Number(await img.getAttribute('data-y'));
    await page.mouse.move(qx, qy);
    await page.mouse.down();
    await page.mouse.move(qx + 30, qy + 20, { steps: 3 });
    await expect(viewer.locator('.stage')).toHaveCSS('cursor', 'grabbing');
    await page.mouse.move(qx + 60, qy + 40, { steps: 3 });
    await page.mouse.up();
    expect(Number(await img.getAttribute('data-x'))).toBeCloseTo(x0 + 60, 6);
    expect(Number(await img.getAttribute('data-y'))).toBeCloseTo(y0 + 40, 6);
    await expect(fit).toHaveText('250%');

    // A press while zoomed in goes back to fit; at fit a press on the dark area closes.
    await page.mouse.click(qx + 60, qy + 40);
    await expect(fit).toHaveText('Fit');
    expect(await img.getAttribute('data-x')).toBe('0');
    const stage = (await viewer.locator('.stage').boundingBox())!;
    await page.mouse.click(stage.x + 20, stage.y + stage.height / 2);
    await expect(viewer).toHaveCount(0);
  });

test('the viewer\'s buttons and keys zoom in steps, Save saves, Escape closes', async ({ page, openApp }) => {
  const { viewer, img, fit } = await openViewer(page, openApp);
  const zoomIn = viewer.getByRole('button', { name: 'Zoom in (+)' });
  const zoomOut = viewer.getByRole('button', { name: 'Zoom out (−)' });
  await expect(zoomOut).toBeDisabled();
  await zoomIn.click();
  await expect(fit).toHaveText('150%');
  await zoomOut.click();
  await expect(fit).toHaveText('Fit');
  for (let i = 0; i < 6; i++) await zoomIn.click();
  await expect(fit).toHaveText('800%');
  await expect(zoomIn).toBeDisabled();
  await fit.click();
  await expect(fit).toHaveText('Fit');
  expect(await img.getAttribute('data-x')).toBe('0');

  // Keys: + and = by 1.25, - back, 0 fits.
  for (const [key, text] of [['+', '125%'], ['=', '156%'], ['-', '125%'], ['0', 'Fit'], ['-', 'Fit']]) {
    await page.keyboard.press(key);
    await expect(fit, `after ${key}`).toHaveText(text);
  }
  // The chat's composer behind took none of those keys.
  await expect(page.getByRole('textbox', { name: 'Message Kat' })).toHaveValue('');

  const save = viewer.getByRole('button', { name: 'Save picture.png' });
  await save.click();
  await expect(save).toBeDisabled();
  expect(await waitingSaves(page)).toEqual([{ chat: CHAT, msg: 'm1', index: 0, name: 'picture.png' }]);
  await answerSave(page, { path: '/home/ana/Pictures/picture.png' });
  await expect(viewer).toContainText('Saved as picture.png');
  await expect(save).toBeEnabled();

  await page.keyboard.press('Escape');
  await expect(viewer).toHaveCount(0);
  // The chat is still open behind it, and the viewer opens again.
  await page.getByRole('button', { name: 'Open picture.png' }).click();
  await expect(page.getByRole('dialog', { name: 'picture.png' })).toBeVisible();
  await page.getByRole('dialog', { name: 'picture.png' }).getByRole('button', { name: 'Close' }).click();
  await expect(page.getByRole('dialog')).toHaveCount(0);
  expect(await page.evaluate(() => fake.named('file_data'))).toHaveLength(1);
});
