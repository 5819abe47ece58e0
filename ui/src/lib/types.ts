// The shapes the page reads from the native side's answers. Members the core may leave out are
// optional; the page never trusts a member to be present or of the named type without checking
// where a wrong value could break a screen.

/** The signed-in account: `me`, `register` (with the host), `finish_link`, `recover`, `import_profile`. */
export interface Me {
  handle: string;
  id: string;
  server: string;
}

export interface Reaction {
  emoji: string;
  count: number;
  mine: boolean;
  who: string[];
}

/** A file of a message as the history answers it. */
export interface MessageFile {
  index?: number;
  name: string;
  mime?: string;
  size?: number; // bytes
  [key: string]: unknown;
}

/** A link preview of a message; `image` is true when the preview has a picture. */
export interface MessagePreview {
  index?: number;
  url: string;
  title?: string;
  desc?: string;
  image?: boolean;
  [key: string]: unknown;
}

/** One entry of a history page. */
export interface Message {
  id?: string;
  from?: string;
  from_handle?: string;
  outgoing?: boolean;
  ts: number; // seconds
  body?: string;
  system?: boolean;
  reply?: string | null;
  edited?: boolean;
  deleted?: boolean;
  unsupported?: boolean;
  reactions?: Reaction[];
  read_by?: string[];
  add_who?: string | null;
  add_state?: 'open' | 'approved' | 'added' | 'declined' | string;
  files?: MessageFile[];
  previews?: MessagePreview[];
  reportable?: boolean;
  /** Where an own message is on its way out; "sent" for every other. Older cores leave it out. */
  send_state?: 'sent' | 'sending' | 'not-sent' | string;
  /** Why it wasn't sent, when "not-sent"; else empty. */
  send_error?: string;
}

export interface HistoryPage {
  messages: Message[];
  start: number;
  total: number;
}

export interface Successor {
  by: string;
  chat: string;
  missing?: string[];
  admins_changed?: boolean;
  admins?: string[];
}

/** One entry of the `chats` answer. */
export interface Chat {
  chat: string;
  kind: 'direct' | 'group';
  title: string;
  handle?: string;
  state?: 'pending-in' | 'pending-out' | 'contact' | 'blocked' | string;
  chat_ready?: boolean;
  stuck?: boolean;
  left?: boolean;
  receipt_question?: boolean;
  unread?: number;
  nickname?: string | null;
  profile_name?: string | null;
  peer?: string | null;
  has_avatar?: boolean;
  profile_v?: number | null;
  presence?: { state?: string; status?: string } | null;
  last?: Message | null;
  verified?: 'yes' | 'changed' | false;
  verifying?: boolean;
  needs_restart?: boolean;
  send_receipts?: boolean | null;
  ask_receipts?: boolean;
  frozen?: boolean;
  topic?: string;
  group?: {
    people?: number;
    admin?: boolean;
    /** The server that orders the group's changes. */
    hub?: string;
    hub_is_mine?: boolean;
    successor?: Successor | null;
  } | null;
}

/** One entry of an updates list, from the pump or from the stream. */
export interface UpdateObject {
  kind: string; // "message", "contact-request", "chat-event", "sent", "typing", "call", "account-alert", "note", ...
  chat?: string;
  [key: string]: unknown;
}

/** The current call as `call_view` and every call command answer it. */
export interface CallObject {
  chat?: string;
  /** The call ID. */
  call?: string;
  /** The call is in a one-to-one chat, so connections may go direct. */
  direct?: boolean;
  outgoing?: boolean;
  state?: 'calling' | 'connecting' | 'active' | string;
  started?: number; // seconds
  connected_at?: number | null; // seconds
  muted?: boolean;
  /** Handles of the others in the call. */
  people?: string[];
  muted_people?: string[];
  /** Handles whose connection is being restored. */
  reconnecting?: string[];
  /** How many of the others' devices are connected. */
  connected?: number;
  [key: string]: unknown;
}

/** An incoming call still ringing. */
export interface CallRing {
  chat?: string;
  call?: string;
  /** The caller's handle. */
  from?: string;
  ts?: number;
  [key: string]: unknown;
}

/** The answer of `call_view` and of every call command. */
export interface CallView {
  call?: CallObject | null;
  rings?: CallRing[];
  /** Calls going on in the user's chats that the user is not in. */
  ongoing?: { chat: string; people?: string[]; [key: string]: unknown }[];
  [key: string]: unknown;
}

/** One entry of the shell's `accounts` answer. */
export interface AccountEntry {
  index: number;
  active: boolean;
  me: Me | null;
  unread?: number;
  [key: string]: unknown;
}
