// One function per native command. Each takes one object with the command's keys (the defaults
// below fill what the caller leaves out) and builds the argument object in the order the native
// side documents, so a reader of the wire sees the same shape every time.
import type { Chat, HistoryPage, Me } from '../types';
import { invoke, invokeDirect } from './invoke';

/* eslint-disable @typescript-eslint/no-explicit-any */
type V = any;
type R = Promise<any>;

const run = (name: string, args?: Record<string, unknown>): R => invoke(name, args);

export const api = {
  // Account and sign-up
  me: (): Promise<Me | null> => run('me'),
  openError: () => run('open_error'),
  register: (a: { server: V; name: V; invite: V }) =>
    run('register', { server: a.server, name: a.name, invite: a.invite }),
  cancelRegister: () => run('cancel_register'),
  serverInfo: (a: { server: V }) => run('server_info', { server: a.server }),
  importProfile: (a: { path: V }) => run('import_profile', { path: a.path }),
  beginLink: (a: { server: V; handle: V }) => run('begin_link', { server: a.server, handle: a.handle }),
  pendingLink: () => run('pending_link'),
  cancelLink: () => run('cancel_link'),
  finishLink: () => run('finish_link'),
  confirmLink: (a: { code: V }) => run('confirm_link', { code: a.code }),
  recover: (a: { server: V; handle: V; words: V }) =>
    run('recover', { server: a.server, handle: a.handle, words: a.words }),

  // Chats and messages
  chats: (): Promise<Chat[]> => run('chats'),
  historyPage: (a: { chat: V; end?: number | null; limit?: number }): Promise<HistoryPage> =>
    run('history_page', { chat: a.chat, end: a.end ?? null, limit: a.limit ?? 100 }),
  markSeen: (a: { chat: V }) => run('mark_seen', { chat: a.chat }),
  markRead: (a: { chat: V }) => run('mark_read', { chat: a.chat }),
  // An empty reply target means "not a reply".
  send: (a: { chat: V; text: V; reply?: string | null; preview?: V }) =>
    run('send', { chat: a.chat, text: a.text, reply: a.reply ? a.reply : null, preview: a.preview ?? null }),
  linkPreview: (a: { url: V }) => run('link_preview', { url: a.url }),
  previewImage: (a: { chat: V; msg: V; index: V }) =>
    run('preview_image', { chat: a.chat, msg: a.msg, index: a.index }),
  edit: (a: { chat: V; target: V; text: V }) => run('edit', { chat: a.chat, target: a.target, text: a.text }),
  delete: (a: { chat: V; target: V }) => run('delete', { chat: a.chat, target: a.target }),
  react: (a: { chat: V; target: V; emoji: V; remove: V }) =>
    run('react', { chat: a.chat, target: a.target, emoji: a.emoji, remove: a.remove }),
  typing: (a: { chat: V; on: V }) => run('typing', { chat: a.chat, on: a.on }),
  sendFiles: (a: { chat: V; files: V; caption: V }) =>
    run('send_files', { chat: a.chat, files: a.files, caption: a.caption }),
  fileData: (a: { chat: V; msg: V; index: V }) => run('file_data', { chat: a.chat, msg: a.msg, index: a.index }),
  saveFile: (a: { chat: V; msg: V; index: V; name: V }) =>
    run('save_file', { chat: a.chat, msg: a.msg, index: a.index, name: a.name }),
  drafts: (): Promise<Record<string, string>> => run('drafts'),
  setDraft: (a: { chat: V; text: V }) => run('set_draft', { chat: a.chat, text: a.text }),
  setReceipts: (a: { chat: V; on: V }) => run('set_receipts', { chat: a.chat, on: a.on }),
  setAskReceipts: (a: { chat: V; on: V }) => run('set_ask_receipts', { chat: a.chat, on: a.on }),
  setNickname: (a: { chat: V; name: V }) => run('set_nickname', { chat: a.chat, name: a.name }),
  report: (a: { chat: V; msgs: V; reason: V; forward: V; block: V; who?: V }) =>
    run('report', {
      chat: a.chat, msgs: a.msgs, reason: a.reason, forward: a.forward, block: a.block, who: a.who ?? null,
    }),

  // Contacts, profiles, presence
  add: (a: { code: V }): Promise<string> => run('add', { code: a.code }),
  createInvite: (a: { uses: V; public: V }) => run('create_invite', { uses: a.uses, public: a.public }),
  accept: (a: { chat: V }) => run('accept', { chat: a.chat }),
  decline: (a: { chat: V }) => run('decline', { chat: a.chat }),
  cancelRequest: (a: { chat: V }) => run('cancel_request', { chat: a.chat }),
  removeContact: (a: { chat: V }) => run('remove_contact', { chat: a.chat }),
  block: (a: { chat: V }) => run('block', { chat: a.chat }),
  unblock: (a: { chat: V }) => run('unblock', { chat: a.chat }),
  restartChat: (a: { chat: V }) => run('restart_chat', { chat: a.chat }),
  profile: (a: { id: V; refresh?: boolean }) => run('profile', { id: a.id, refresh: a.refresh ?? false }),
  avatar: (a: { id: V }) => run('avatar', { id: a.id }),
  // The profile object is the caller's own; it goes as it is.
  publishProfile: (a: Record<string, unknown>) => run('publish_profile', a),
  handleRecords: (a: { handle: V }) => run('handle_records', { handle: a.handle }),
  checkHandle: (a: { handle: V }) => run('check_handle', { handle: a.handle }),
  setHandle: (a: { handle: V }) => run('set_handle', { handle: a.handle }),
  myPresence: () => run('my_presence'),
  setPresence: (a: { state: V; status: V; auto?: boolean }) =>
    run('set_presence', { state: a.state, status: a.status, auto: a.auto ?? false }),

  // Verification
  startVerify: (a: { chat: V }) => run('start_verify', { chat: a.chat }),
  verifyStatus: (a: { chat: V }) => run('verify_status', { chat: a.chat }),
  confirmVerify: (a: { chat: V; matches: V }) => run('confirm_verify', { chat: a.chat, matches: a.matches }),
  confirmVerifyCode: (a: { chat: V; code: V; matches: V }) =>
    run('confirm_verify', { chat: a.chat, code: a.code, matches: a.matches }),
  cancelVerify: (a: { chat: V }) => run('cancel_verify', { chat: a.chat }),
  verifyQr: () => run('verify_qr'),
  verifyScanned: (a: { chat: V; scanned: V }) => run('verify_scanned', { chat: a.chat, scanned: a.scanned }),

  // Devices and the identity chain
  devices: () => run('devices'),
  startApproval: (a: { code: V; name: V; scanned?: boolean }) =>
    run('start_approval', { code: a.code, name: a.name, scanned: a.scanned ?? false }),
  finishApproval: () => run('finish_approval'),
  cancelApproval: () => run('cancel_approval'),
  removeDevice: (a: { key: V }) => run('remove_device', { key: a.key }),
  ownChain: () => run('own_chain'),
  resignSummary: () => run('resign_summary'),
  resign: (a: { words: V }) => run('resign', { words: a.words }),

  // Groups
  createGroup: (a: { name: V; members: V }) => run('create_group', { name: a.name, members: a.members }),
  groupMembers: (a: { chat: V }) => run('group_members', { chat: a.chat }),
  groupAdd: (a: { chat: V; who: V }) => run('group_add', { chat: a.chat, who: a.who }),
  groupAnswer: (a: { chat: V; request: V; approve: V }) =>
    run('group_answer', { chat: a.chat, request: a.request, approve: a.approve }),
  groupRemove: (a: { chat: V; who: V }) => run('group_remove', { chat: a.chat, who: a.who }),
  groupAdmin: (a: { chat: V; who: V; on: V }) => run('group_admin', { chat: a.chat, who: a.who, on: a.on }),
  groupLeave: (a: { chat: V }) => run('group_leave', { chat: a.chat }),
  groupMeta: (a: { chat: V; name: V; topic: V }) => run('group_meta', { chat: a.chat, name: a.name, topic: a.topic }),
  groupMoveHub: (a: { chat: V }) => run('group_move_hub', { chat: a.chat }),
  groupPicture: (a: { chat: V; picture: V }) => run('group_picture', { chat: a.chat, picture: a.picture }),
  groupRecreate: (a: { chat: V }) => run('group_recreate', { chat: a.chat }),
  groupSwitch: (a: { chat: V }) => run('group_switch', { chat: a.chat }),
  groupKeep: (a: { chat: V }) => run('group_keep', { chat: a.chat }),

  // Account data and backup
  account: () => run('account'),
  setSettings: (a: { settings: V }) => run('set_settings', { settings: a.settings }),
  suggestPassphrase: () => run('suggest_passphrase'),
  passphraseStrength: (a: { passphrase: V }) => run('passphrase_strength', { passphrase: a.passphrase }),
  enableBackup: (a: { passphrase: V }) => run('enable_backup', { passphrase: a.passphrase }),
  changeBackupPassphrase: (a: { passphrase: V }) => run('change_backup_passphrase', { passphrase: a.passphrase }),
  disableBackup: () => run('disable_backup'),
  backupNow: () => run('backup_now'),
  restoreBackup: (a: { passphrase: V }) => run('restore_backup', { passphrase: a.passphrase }),
  protectAccountKey: (a: { words: V }) => run('protect_account_key', { words: a.words }),
  moveTo: (a: { server: V; name: V; invite: V }) =>
    run('move_to', { server: a.server, name: a.name, invite: a.invite }),

  // Calls and audio
  callView: () => run('call_view'),
  callStart: (a: { chat: V }) => run('call_start', { chat: a.chat }),
  callAnswer: (a: { chat: V }) => run('call_answer', { chat: a.chat }),
  callJoin: (a: { chat: V }) => run('call_join', { chat: a.chat }),
  callDecline: (a: { chat: V }) => run('call_decline', { chat: a.chat }),
  callHangup: () => run('call_hangup'),
  callMute: (a: { on: V }) => run('call_mute', { on: a.on }),
  callLevels: () => run('call_levels'),
  callVolume: (a: { handle: V; gain: V }) => run('call_volume', { handle: a.handle, gain: a.gain }),
  // Without a value this only asks; with one it sets.
  callSettings: (a?: { direct?: boolean }) =>
    run('call_settings', a === undefined || a.direct === undefined ? {} : { direct: a.direct }),
  audioDevices: () => run('audio_devices'),
  audioChoose: (a: { input: V; output: V }) => run('audio_choose', { input: a.input, output: a.output }),
  audioMeter: (a: { input: V }) => run('audio_meter', { input: a.input }),
  audioTest: (a: { output: V }) => run('audio_test', { output: a.output }),

  // Diagnostics
  diagnostics: () => run('diagnostics'),
  diagNote: (a: { text: V }) => run('diag_note', { text: a.text }),

  // The shell's own tables
  accounts: {
    list: () => run('accounts'),
    switchTo: (a: { index: V }) => run('switch_account', { index: a.index }),
    add: () => run('add_account'),
    cancelAdd: () => run('cancel_add_account'),
    remove: (a: { index: V }) => run('remove_account', { index: a.index }),
    avatar: (a: { index: V }) => run('account_avatar', { index: a.index }),
  },
  updates: {
    check: () => run('update_check'),
    install: () => run('update_install'),
    restart: () => run('restart'),
  },
  window: {
    keepRunning: () => run('keep_running'),
    setKeepRunning: (a: { on: V }) => run('set_keep_running', { on: a.on }),
    setUnread: (a: { count: V }) => run('tray_unread', { count: a.count }),
    dnd: () => run('dnd'),
    setDnd: (a: { on: V }) => run('set_dnd', { on: a.on }),
  },
  notifications: {
    show: (a: { title: V; body: V; chat?: string | null; account?: string | null; silent?: boolean }) =>
      run('notify_show', {
        title: a.title, body: a.body, chat: a.chat ?? null, account: a.account ?? null, silent: a.silent ?? false,
      }),
    take: () => run('notify_take'),
    permission: (a?: { request?: boolean }) => run('notify_permission', { request: a?.request ?? false }),
  },

  // The live stream's bookkeeping with the active account's core
  stream: {
    info: () => run('stream_info'),
    state: (a: { open: boolean; account: V }) => run('stream_state', { open: a.open, account: a.account }),
    resumePresence: (a: { account: V }) => run('resume_presence', { account: a.account }),
    items: (a: { items: V; account: V }) => run('stream_items', { items: a.items, account: a.account }),
    presenceFrame: (a: { frame: V; account: V }) => run('presence_frame', { frame: a.frame, account: a.account }),
  },
};

// Framework calls the shell answers under their own names.

export function appVersion(): Promise<string> {
  return invokeDirect<string>('app_version');
}

/** True for an absolute https link; nothing else may leave the page for the browser. */
export function isHttpsUrl(url: unknown): url is string {
  if (typeof url !== 'string' || !/^https:\/\//i.test(url)) return false;
  try {
    return new URL(url).protocol === 'https:';
  } catch {
    return false;
  }
}

export async function openUrl(url: string): Promise<void> {
  if (!isHttpsUrl(url)) throw new Error('only https links open in the browser');
  await invokeDirect('open_url', { url });
}

/** Sets the window badge; null or 0 clears it. */
export async function setBadge(count: number | null): Promise<void> {
  const n = typeof count === 'number' && Number.isFinite(count) && count > 0 ? Math.floor(count) : null;
  await invokeDirect('set_badge', { count: n });
}

export async function relaunch(): Promise<void> {
  await invokeDirect('relaunch');
}
