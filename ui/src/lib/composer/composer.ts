// The composer's decisions, apart from its DOM: what the field says, which message Up edits,
// whether a key from elsewhere belongs in the field, and what a send puts in the outbox.
import type { Chat, Message } from '$lib/types';
import { readBase64 } from './files';
import type { LinkPreview } from './linkpreview';
import type { NewEntry } from './outbox.svelte';
import { replySnippet } from './snippet';

type ChatState = Pick<Chat, 'chat_ready' | 'left'>;

export function placeholderFor(chat: ChatState, displayName: string, hasFiles: boolean): string {
  if (chat.left) return 'You left this group';
  if (hasFiles) return 'Add a caption';
  if (chat.chat_ready) return `Message ${displayName}`;
  return 'You can message once the chat is set up';
}

/** The message Up in an empty field edits: the newest own one with an id, not system or deleted. */
export function newestEditable(messages: readonly Message[]): Message | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m && m.outgoing && typeof m.id === 'string' && m.id !== '' && !m.system && !m.deleted &&
      m.send_state !== 'not-sent') return m;
  }
  return null;
}

/** Who the reply bar names: "yourself", the chat's name in a direct chat, else the handle's first label. */
export function replyName(msg: Message, chat: Pick<Chat, 'kind'>, displayName: string): string {
  if (msg.outgoing) return 'yourself';
  if (chat.kind === 'direct') return displayName;
  const handle = typeof msg.from_handle === 'string' ? msg.from_handle : '';
  return handle.split('.')[0] || 'someone';
}

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  isComposing?: boolean;
  defaultPrevented?: boolean;
}

/** A key that writes one character, with no Ctrl, Meta or Alt held. */
export function isPrintableKey(e: KeyLike): boolean {
  if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey || e.isComposing) return false;
  return Array.from(e.key ?? '').length === 1;
}

export interface SendCommands {
  send(a: { chat: string; text: string; reply: string | null; preview: LinkPreview | null }): Promise<unknown>;
  sendFiles(a: { chat: string; files: { name: string; mime: string; data: string }[]; caption: string }):
    Promise<unknown>;
}

/**
 * The outbox entry for a message: with files, the files (read when its turn comes) and the text
 * as their caption, without reply or preview; else the text with the reply's id and the preview.
 */
export function outgoingEntry(commands: SendCommands, chat: string, text: string, files: readonly File[],
    reply: Message | null, preview: LinkPreview | null): NewEntry {
  if (files.length > 0) {
    const list = [...files];
    return {
      text,
      files: list.map((f) => f.name),
      reply: null,
      send: async () => {
        const out: { name: string; mime: string; data: string }[] = [];
        for (const f of list) {
          out.push({ name: f.name, mime: f.type || 'application/octet-stream', data: await readBase64(f) });
        }
        return commands.sendFiles({ chat, files: out, caption: text });
      },
    };
  }
  const target = reply && typeof reply.id === 'string' && reply.id !== '' ? reply : null;
  return {
    text,
    reply: target ? replySnippet(target) : null,
    send: () => commands.send({ chat, text, reply: target ? target.id! : null, preview }),
  };
}
