#!/usr/bin/env node
// History scroll bench: scrolls a chat of 10,000 messages back to its first message, a page at
// a time, and prints how long each older page takes to show and how much memory the page holds,
// freshly opened and at the end. It runs the built interface in chromium (as the browser tests
// do) with a stand-in for the shell's bridge that serves the history; the memory is chromium's
// JavaScript heap (after a collection) and the PSS of its renderer processes.
//
//     (cd ui && CORVANE_UI_OUT=$PWD/../build-ui npm run build)
//     node bench/history_scroll.mjs [--ui build-ui] [--messages 10000] [--pages N]
import { createRequire } from 'node:module';
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { readdirSync, readFileSync } from 'node:fs';
import { extname, join, normalize, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = dirname(dirname(fileURLToPath(import.meta.url)));
const { chromium } = createRequire(join(ROOT, 'ui', 'package.json'))('@playwright/test');

const opt = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
};
const site = resolve(ROOT, opt('ui', 'build-ui'));
const total = Number(opt('messages', '10000'));
const maxPages = Number(opt('pages', '1000000'));

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2', '.woff': 'font/woff', '.png': 'image/png', '.webp': 'image/webp', '.json': 'application/json' };
const server = createServer(async (req, res) => {
  let file = normalize(join(site, decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)));
  if (!file.startsWith(site)) return res.writeHead(404).end();
  try {
    if ((await stat(file)).isDirectory()) file = join(file, 'index.html');
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(await readFile(file));
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const url = `http://127.0.0.1:${server.address().port}/`;

// The stand-in bridge: one direct chat of `n` messages, seven minutes apart, each its own run.
function bridge(n) {
  const now = Math.floor(Date.now() / 1000);
  const all = Array.from({ length: n }, (_, i) => ({
    id: `o${i}`, from: 'kat-id', from_handle: 'kat.chat.example', outgoing: i % 5 === 0, ts: now - (n - i) * 420,
    body: `message ${i}: a line of ordinary length to wrap like a chat does`, reactions: [], read_by: [],
  }));
  const chat = { chat: 'd:kat', kind: 'direct', title: 'kat.chat.example', handle: 'kat.chat.example', state: 'contact',
    chat_ready: true, unread: 0, profile_name: 'Kat', peer: 'kat-id', left: false, send_receipts: null };
  const answer = {
    me: () => ({ handle: 'ana.chat.example', id: 'me-id', server: 'chat.example' }),
    chats: () => [{ ...chat, last: all[all.length - 1] }],
    history_page: ({ end }) => {
      const stop = end ?? all.length;
      const start = Math.max(0, stop - 100);
      return { messages: all.slice(start, stop), start, total: all.length };
    },
  };
  window.asked = 0;
  Object.defineProperty(window, '__corvane', { value: {
    invoke(name, args) {
      const inner = name === 'call' ? String(args?.cmd) : name;
      if (inner === 'history_page') window.asked++;
      const fn = answer[inner];
      const v = fn ? fn(name === 'call' ? (args?.args ?? {}) : (args ?? {})) : null;
      return Promise.resolve(v === undefined ? null : JSON.parse(JSON.stringify(v)));
    },
    listen() { return () => {}; },
  } });
}

// PSS of the renderer processes below this one, in MB.
function rendererPss() {
  const parent = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const mine = (pid) => { for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (p === process.pid) return true; return false; };
  let kb = 0;
  for (const pid of parent.keys()) {
    try {
      if (!mine(pid) || !readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) continue;
      kb += Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
    } catch { /* gone */ }
  }
  return kb / 1024;
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--enable-precise-memory-info'],
});
const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
await page.addInitScript(bridge, total);
await page.goto(url);
await page.locator('button[data-chat="d:kat"]').click();
const log = page.getByRole('log', { name: 'Messages' });
await log.getByText(`message ${total - 1}:`, { exact: false }).waitFor();
const cdp = await page.context().newCDPSession(page);

async function memory() {
  await cdp.send('HeapProfiler.collectGarbage');
  await page.waitForTimeout(500);
  const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
  const elements = await page.evaluate(() => document.querySelectorAll('*').length);
  return { heap: m.JSHeapUsedSize / 1048576, nodes: m.Nodes, elements, pss: rendererPss() };
}

await cdp.send('Performance.enable');
const fresh = await memory();

// One older page: from the scroll to the top until the page is put in and drawn.
const times = [];
let peak = fresh;
for (let n = 1; n <= maxPages; n++) {
  const ms = await log.evaluate(async (el) => {
    const before = window.asked;
    const first = () => el.querySelector('.msg .text')?.textContent;
    const was = first();
    if (!el.querySelector('.earlier')) return null;
    const t0 = performance.now();
    el.scrollTop = 0;
    await new Promise((done) => {
      const check = () => (window.asked > before && first() !== was ? done() : requestAnimationFrame(check));
      requestAnimationFrame(check);
    });
    await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
    return performance.now() - t0;
  });
  if (ms === null) break;
  times.push(ms);
  if (n % 20 === 0) {
    const m = await memory();
    if (m.pss > peak.pss) peak = m;
  }
}
const end = await memory();
await browser.close();
server.close();

const loaded = (i) => Math.min(total, 100 * (i + 2));
const row = (label, v) => console.log(label.padEnd(34) + v);
console.log(`${total} messages, ${times.length} older pages, in chromium (${site})\n`);
for (const i of [0, 1, 9, 19, 49, 98, times.length - 1].filter((i, k, a) => i < times.length && a.indexOf(i) === k))
  row(`older page ${i + 1} (${loaded(i)} scrolled)`, `${times[i].toFixed(0)} ms`);
const sorted = [...times].sort((a, b) => a - b);
row('median / slowest page', `${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms / ${sorted.at(-1).toFixed(0)} ms`);
console.log('');
const mem = (label, m) => row(label, `JS heap ${m.heap.toFixed(1)} MB, renderer PSS ${m.pss.toFixed(0)} MB, ` +
  `${m.elements} elements, ${m.nodes} DOM nodes`);
mem('freshly opened', fresh);
mem('largest on the way', peak);
mem('after the last page', end);
row('after the last page vs fresh', `JS heap +${(end.heap - fresh.heap).toFixed(1)} MB, PSS +${(end.pss - fresh.pss).toFixed(0)} MB`);
