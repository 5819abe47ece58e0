// The page side of the command bridge, injected at document start into every window.
#pragma once

namespace webview::detail {

// The script message handler the page posts its commands to.
inline constexpr const char* bridge_handler = "bridge";

// invoke() sends {name, args as JSON text}; the native side answers with the result as JSON
// text or an error message. listen() keeps callbacks per event; the native side delivers
// events through _emit. The object is frozen and not writable, so the page can't swap the
// functions native code relies on.
inline constexpr const char* bridge_script = R"js((() => {
  if (window.__corvane) return;
  const handler = window.webkit.messageHandlers.bridge;
  const listeners = new Map();
  const asError = (e) => e instanceof Error ? e
      : new Error(typeof e === 'string' ? e : (e && e.message) || String(e));
  const bridge = {
    invoke(name, args) {
      let text;
      try {
        text = args === undefined ? '{}' : JSON.stringify(args);
        if (text === undefined) throw new TypeError('the arguments are not JSON');
      } catch (e) {
        return Promise.reject(asError(e));
      }
      return handler.postMessage({ name: String(name), args: text })
          .then((result) => JSON.parse(result), (e) => { throw asError(e); });
    },
    listen(event, callback) {
      const entry = { callback };
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(entry);
      return () => { const set = listeners.get(event); if (set) set.delete(entry); };
    },
    _emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const entry of [...set]) {
        try { entry.callback({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__corvane', { value: Object.freeze(bridge) });
})();)js";

}  // namespace webview::detail
