// Serves the built page on a loopback port and installs a stand-in for the shell's command
// bridge before the page runs. A test scripts the native side in the page itself:
//
//   await openApp(page, () => {
//     fake.on('me', () => null);
//     fake.on('register', (args) => ({ handle: 'kat.chat.example', id: 'aa', recovery_words: '…' }));
//   });
//
// The setup function is serialised into the page, so it can't use variables of the test; pass
// data through `arg` instead. `fake.on(name, fn)` answers a command by name: for `call` the name
// is the command inside (`args.cmd`) and fn gets `args.args`; fn may return a value or a promise
// or throw (the invoke then fails with the thrown text, as the bridge's failures do). Commands
// with no handler answer null. `fake.calls` lists every command as {name, args} in order, and
// `fake.emit(event, payload)` pushes an event as the shell does.
import { test as base, expect, type Page } from '@playwright/test';
import { createServer, type Server } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(process.env.CORVANE_UI_OUT ||
  join(fileURLToPath(new URL('.', import.meta.url)), '..', '..', 'build'));

const types: Record<string, string> = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
  '.png': 'image/png', '.webp': 'image/webp', '.svg': 'image/svg+xml', '.woff': 'font/woff',
  '.woff2': 'font/woff2',
};

async function serve(): Promise<{ server: Server; url: string }> {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    let file = normalize(join(root, path));
    if (!file.startsWith(root)) { res.writeHead(404).end(); return; }
    try {
      if ((await stat(file)).isDirectory()) file = join(file, 'index.html');
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const address = server.address();
  if (!address || typeof address === 'string') throw new Error('no port');
  return { server, url: `http://127.0.0.1:${address.port}/` };
}

function installFake() {
  const handlers = new Map<string, (args: any) => unknown>();
  const listeners = new Map<string, Set<(m: { event: string; payload: unknown }) => void>>();
  const fake = {
    calls: [] as { name: string; args: any }[],
    on(name: string, fn: (args: any) => unknown) { handlers.set(name, fn); },
    emit(event: string, payload: unknown) {
      for (const cb of [...(listeners.get(event) ?? [])]) cb({ event, payload });
    },
    named(name: string) { return fake.calls.filter((c) => c.name === name).map((c) => c.args); },
  };
  const bridge = {
    invoke(name: string, args?: any) {
      const inner = name === 'call' ? String(args?.cmd) : name;
      const innerArgs = name === 'call' ? (args?.args ?? {}) : (args ?? {});
      fake.calls.push({ name: inner, args: JSON.parse(JSON.stringify(innerArgs)) });
      const fn = handlers.get(inner);
      return new Promise((resolvePromise, reject) => {
        try {
          Promise.resolve(fn ? fn(innerArgs) : null).then(
            (v) => resolvePromise(v === undefined ? null : JSON.parse(JSON.stringify(v))),
            (e) => reject(new Error(e instanceof Error ? e.message : String(e))));
        } catch (e) {
          reject(new Error(e instanceof Error ? e.message : String(e)));
        }
      });
    },
    listen(event: string, cb: (m: { event: string; payload: unknown }) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(cb);
      return () => listeners.get(event)?.delete(cb);
    },
  };
  Object.defineProperty(window, '__corvane', { value: bridge });
  Object.defineProperty(window, 'fake', { value: fake });
}

type Setup<A> = (arg: A) => void;

export const test = base.extend<{ openApp: <A>(setup: Setup<A>, arg?: A) => Promise<Page> },
                                { site: string }>({
  site: [async ({}, use) => {
    const { server, url } = await serve();
    await use(url);
    server.close();
  }, { scope: 'worker' }],
  openApp: async ({ page, site }, use) => {
    await use(async (setup, arg) => {
      await page.addInitScript(installFake);
      await page.addInitScript(setup as any, arg);
      await page.goto(site);
      return page;
    });
  },
});

export { expect };

declare global {
  // The stand-in's handle inside the page.
  const fake: {
    calls: { name: string; args: any }[];
    on(name: string, fn: (args: any) => unknown): void;
    emit(event: string, payload: unknown): void;
    named(name: string): any[];
  };
}
