// Requests to open a sheet that lives elsewhere in the page. The chat view asks for a group's
// info sheet here; the sheet listens and opens itself, so neither knows the other's state.

/** The event a request to open the group-info sheet travels as; its detail is the chat key. */
export const GROUP_INFO_EVENT = 'corvane:open-group-info';

/** Asks the group-info sheet to open for the group chat `chatId`. */
export function openGroupInfo(chatId: string): void {
  window.dispatchEvent(new CustomEvent<string>(GROUP_INFO_EVENT, { detail: chatId }));
}

/** Calls `open` with the chat key of each request until the returned function is called. */
export function onOpenGroupInfo(open: (chatId: string) => void): () => void {
  const listener = (e: Event) => {
    const chat = (e as CustomEvent<unknown>).detail;
    if (typeof chat === 'string' && chat) open(chat);
  };
  window.addEventListener(GROUP_INFO_EVENT, listener);
  return () => window.removeEventListener(GROUP_INFO_EVENT, listener);
}
