// Events the shell pushes arrive as {event, payload}; handlers only ever want the payload.

/** Listens to one event; the returned function ends the subscription (calling it twice is fine). */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  const b = typeof window === 'undefined' ? undefined : window.__corvane;
  if (!b) return () => {};
  let ended = false;
  const stop = b.listen(event, (message) => {
    if (!ended) handler((message ? message.payload : undefined) as T);
  });
  return () => {
    if (ended) return;
    ended = true;
    stop();
  };
}
