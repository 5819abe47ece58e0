// The page that desktop tests drive through WebDriver in place of the real interface. It shows
// a heading and offers helpers over the command bridge; every helper answers {ok: value} or
// {error: text}, so a failing command reaches the test as data rather than as a script error.
//
// From the moment the module runs it records every event the shell pushes, so a test can look
// at what arrived before it asked.
const bridge = window.__corvane;
const state = document.getElementById('state');

const seen = {
  updates: [],     // payloads of "corvane://updates", in arrival order
  background: [],  // payloads of "corvane://background"
  offline: [],     // payloads of "corvane://offline"
  dnd: [],         // payloads of "corvane://dnd"
  taken: [],       // what notify_take answered after each "corvane://notify-click"
};

async function settle(promise) {
  try {
    return { ok: await promise };
  } catch (e) {
    return { error: e instanceof Error ? e.message : String(e) };
  }
}

if (!bridge || typeof bridge.invoke !== 'function' || typeof bridge.listen !== 'function') {
  state.textContent = 'no bridge';
} else {
  const keep = { 'corvane://updates': seen.updates, 'corvane://background': seen.background,
                 'corvane://offline': seen.offline, 'corvane://dnd': seen.dnd };
  for (const [name, list] of Object.entries(keep)) {
    bridge.listen(name, (event) => list.push(event.payload));
  }
  // As the interface does: a click only says that something is waiting; the target is taken.
  bridge.listen('corvane://notify-click', async () => {
    seen.taken.push(await settle(bridge.invoke('notify_take', {})));
  });

  window.testpage = {
    invoke: (name, args = {}) => settle(bridge.invoke(name, args)),
    call: (cmd, args = {}) => settle(bridge.invoke('call', { cmd, args })),
    seen: () => JSON.parse(JSON.stringify(seen)),
  };
  state.textContent = 'ready';
}
