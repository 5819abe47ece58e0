import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { api, appVersion, errorText, invoke, listen, openUrl, relaunch, setBadge } from '../../src/lib/native';

type Sent = { name: string; args: unknown };
let sent: Sent[];
let answer: (name: string, args: any) => unknown;
let listeners: Map<string, Set<(m: { event: string; payload: unknown }) => void>>;

beforeEach(() => {
  sent = [];
  answer = () => null;
  listeners = new Map();
  const bridge = {
    // Like the real bridge: the arguments travel as JSON text, so key order and dropped
    // undefined members are what the native side sees.
    invoke(name: string, args?: unknown) {
      sent.push({ name, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      try {
        return Promise.resolve(answer(name, args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event: string, cb: (m: { event: string; payload: unknown }) => void) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(cb);
      return () => listeners.get(event)!.delete(cb);
    },
  };
  (globalThis as any).window = { __corvane: bridge };
});

afterEach(() => {
  delete (globalThis as any).window;
});

const get = (path: string): ((a?: any) => Promise<unknown>) =>
  path.split('.').reduce((o: any, k) => o[k], api);

// member, argument given, command name, arguments expected on the wire (keys in order)
const C = 'chat-1';
const table: [string, any, string, Record<string, unknown>][] = [
  ['me', undefined, 'me', {}],
  ['openError', undefined, 'open_error', {}],
  ['register', { invite: 'i', name: 'n', server: 's' }, 'register', { server: 's', name: 'n', invite: 'i' }],
  ['cancelRegister', undefined, 'cancel_register', {}],
  ['serverInfo', { server: 's' }, 'server_info', { server: 's' }],
  ['importProfile', { path: '/p' }, 'import_profile', { path: '/p' }],
  ['beginLink', { handle: 'h', server: 's' }, 'begin_link', { server: 's', handle: 'h' }],
  ['pendingLink', undefined, 'pending_link', {}],
  ['cancelLink', undefined, 'cancel_link', {}],
  ['finishLink', undefined, 'finish_link', {}],
  ['confirmLink', { code: '12' }, 'confirm_link', { code: '12' }],
  ['recover', { words: 'w', handle: 'h', server: 's' }, 'recover', { server: 's', handle: 'h', words: 'w' }],
  ['chats', undefined, 'chats', {}],
  ['historyPage', { chat: C }, 'history_page', { chat: C, end: null, limit: 100 }],
  ['historyPage', { limit: 20, end: 300, chat: C }, 'history_page', { chat: C, end: 300, limit: 20 }],
  ['markSeen', { chat: C }, 'mark_seen', { chat: C }],
  ['markRead', { chat: C }, 'mark_read', { chat: C }],
  ['send', { text: 'hi', chat: C }, 'send', { chat: C, text: 'hi', reply: null, preview: null }],
  ['send', { chat: C, text: 'hi', reply: '' }, 'send', { chat: C, text: 'hi', reply: null, preview: null }],
  ['send', { chat: C, text: 'hi', reply: 'm1', preview: { url: 'u' } }, 'send',
    { chat: C, text: 'hi', reply: 'm1', preview: { url: 'u' } }],
  ['linkPreview', { url: 'https://x' }, 'link_preview', { url: 'https://x' }],
  ['previewImage', { index: 0, msg: 'm', chat: C }, 'preview_image', { chat: C, msg: 'm', index: 0 }],
  ['edit', { text: 't', target: 'm', chat: C }, 'edit', { chat: C, target: 'm', text: 't' }],
  ['delete', { target: 'm', chat: C }, 'delete', { chat: C, target: 'm' }],
  ['react', { remove: true, emoji: 'x', target: 'm', chat: C }, 'react', { chat: C, target: 'm', emoji: 'x', remove: true }],
  ['typing', { on: true, chat: C }, 'typing', { chat: C, on: true }],
  ['sendFiles', { caption: 'c', files: ['f'], chat: C }, 'send_files', { chat: C, files: ['f'], caption: 'c' }],
  ['fileData', { index: 1, msg: 'm', chat: C }, 'file_data', { chat: C, msg: 'm', index: 1 }],
  ['saveFile', { name: 'a.txt', index: 1, msg: 'm', chat: C }, 'save_file', { chat: C, msg: 'm', index: 1, name: 'a.txt' }],
  ['drafts', undefined, 'drafts', {}],
  ['setDraft', { text: 't', chat: C }, 'set_draft', { chat: C, text: 't' }],
  ['setReceipts', { on: false, chat: C }, 'set_receipts', { chat: C, on: false }],
  ['setAskReceipts', { on: true, chat: C }, 'set_ask_receipts', { chat: C, on: true }],
  ['setNickname', { name: 'K', chat: C }, 'set_nickname', { chat: C, name: 'K' }],
  ['report', { block: true, forward: false, reason: 'r', msgs: ['m'], chat: C }, 'report',
    { chat: C, msgs: ['m'], reason: 'r', forward: false, block: true, who: null }],
  ['add', { code: 'c' }, 'add', { code: 'c' }],
  ['createInvite', { public: true, uses: 3 }, 'create_invite', { uses: 3, public: true }],
  ['accept', { chat: C }, 'accept', { chat: C }],
  ['decline', { chat: C }, 'decline', { chat: C }],
  ['cancelRequest', { chat: C }, 'cancel_request', { chat: C }],
  ['removeContact', { chat: C }, 'remove_contact', { chat: C }],
  ['block', { chat: C }, 'block', { chat: C }],
  ['unblock', { chat: C }, 'unblock', { chat: C }],
  ['restartChat', { chat: C }, 'restart_chat', { chat: C }],
  ['profile', { id: 'me' }, 'profile', { id: 'me', refresh: false }],
  ['profile', { refresh: true, id: 'p' }, 'profile', { id: 'p', refresh: true }],
  ['avatar', { id: 'me' }, 'avatar', { id: 'me' }],
  ['publishProfile', { name: 'Kat', bio: 'b', extra: 1 }, 'publish_profile', { name: 'Kat', bio: 'b', extra: 1 }],
  ['handleRecords', { handle: 'h' }, 'handle_records', { handle: 'h' }],
  ['checkHandle', { handle: 'h' }, 'check_handle', { handle: 'h' }],
  ['setHandle', { handle: 'h' }, 'set_handle', { handle: 'h' }],
  ['myPresence', undefined, 'my_presence', {}],
  ['setPresence', { status: 's', state: 'away' }, 'set_presence', { state: 'away', status: 's', auto: false }],
  ['setPresence', { auto: true, status: '', state: 'away' }, 'set_presence', { state: 'away', status: '', auto: true }],
  ['startVerify', { chat: C }, 'start_verify', { chat: C }],
  ['verifyStatus', { chat: C }, 'verify_status', { chat: C }],
  ['confirmVerify', { matches: true, chat: C }, 'confirm_verify', { chat: C, matches: true }],
  ['confirmVerifyCode', { matches: true, code: '1', chat: C }, 'confirm_verify', { chat: C, code: '1', matches: true }],
  ['cancelVerify', { chat: C }, 'cancel_verify', { chat: C }],
  ['verifyQr', undefined, 'verify_qr', {}],
  ['verifyScanned', { scanned: 'q', chat: C }, 'verify_scanned', { chat: C, scanned: 'q' }],
  ['devices', undefined, 'devices', {}],
  ['startApproval', { name: 'laptop', code: 'c' }, 'start_approval', { code: 'c', name: 'laptop', scanned: false }],
  ['finishApproval', undefined, 'finish_approval', {}],
  ['cancelApproval', undefined, 'cancel_approval', {}],
  ['removeDevice', { key: 'k' }, 'remove_device', { key: 'k' }],
  ['ownChain', undefined, 'own_chain', {}],
  ['resignSummary', undefined, 'resign_summary', {}],
  ['resign', { words: 'w' }, 'resign', { words: 'w' }],
  ['createGroup', { members: ['a'], name: 'g' }, 'create_group', { name: 'g', members: ['a'] }],
  ['groupMembers', { chat: C }, 'group_members', { chat: C }],
  ['groupAdd', { who: 'a', chat: C }, 'group_add', { chat: C, who: 'a' }],
  ['groupAnswer', { approve: true, request: 'r', chat: C }, 'group_answer', { chat: C, request: 'r', approve: true }],
  ['groupRemove', { who: 'a', chat: C }, 'group_remove', { chat: C, who: 'a' }],
  ['groupAdmin', { on: true, who: 'a', chat: C }, 'group_admin', { chat: C, who: 'a', on: true }],
  ['groupLeave', { chat: C }, 'group_leave', { chat: C }],
  ['groupMeta', { topic: 't', name: 'n', chat: C }, 'group_meta', { chat: C, name: 'n', topic: 't' }],
  ['groupMoveHub', { chat: C }, 'group_move_hub', { chat: C }],
  ['groupPicture', { picture: 'p', chat: C }, 'group_picture', { chat: C, picture: 'p' }],
  ['groupRecreate', { chat: C }, 'group_recreate', { chat: C }],
  ['groupSwitch', { chat: C }, 'group_switch', { chat: C }],
  ['groupKeep', { chat: C }, 'group_keep', { chat: C }],
  ['account', undefined, 'account', {}],
  ['setSettings', { settings: { a: 1 } }, 'set_settings', { settings: { a: 1 } }],
  ['suggestPassphrase', undefined, 'suggest_passphrase', {}],
  ['passphraseStrength', { passphrase: 'p' }, 'passphrase_strength', { passphrase: 'p' }],
  ['enableBackup', { passphrase: 'p' }, 'enable_backup', { passphrase: 'p' }],
  ['changeBackupPassphrase', { passphrase: 'p' }, 'change_backup_passphrase', { passphrase: 'p' }],
  ['disableBackup', undefined, 'disable_backup', {}],
  ['backupNow', undefined, 'backup_now', {}],
  ['restoreBackup', { passphrase: 'p' }, 'restore_backup', { passphrase: 'p' }],
  ['protectAccountKey', { words: 'w' }, 'protect_account_key', { words: 'w' }],
  ['moveTo', { invite: 'i', name: 'n', server: 's' }, 'move_to', { server: 's', name: 'n', invite: 'i' }],
  ['callView', undefined, 'call_view', {}],
  ['callStart', { chat: C }, 'call_start', { chat: C }],
  ['callAnswer', { chat: C }, 'call_answer', { chat: C }],
  ['callJoin', { chat: C }, 'call_join', { chat: C }],
  ['callDecline', { chat: C }, 'call_decline', { chat: C }],
  ['callHangup', undefined, 'call_hangup', {}],
  ['callMute', { on: true }, 'call_mute', { on: true }],
  ['callLevels', undefined, 'call_levels', {}],
  ['callVolume', { gain: 1.5, handle: 'h' }, 'call_volume', { handle: 'h', gain: 1.5 }],
  ['callSettings', undefined, 'call_settings', {}],
  ['callSettings', {}, 'call_settings', {}],
  ['callSettings', { direct: false }, 'call_settings', { direct: false }],
  ['audioDevices', undefined, 'audio_devices', {}],
  ['audioChoose', { output: 'o', input: 'i' }, 'audio_choose', { input: 'i', output: 'o' }],
  ['audioMeter', { input: 'i' }, 'audio_meter', { input: 'i' }],
  ['audioTest', { output: 'o' }, 'audio_test', { output: 'o' }],
  ['diagnostics', undefined, 'diagnostics', {}],
  ['diagNote', { text: 't' }, 'diag_note', { text: 't' }],
  ['accounts.list', undefined, 'accounts', {}],
  ['accounts.switchTo', { index: 1 }, 'switch_account', { index: 1 }],
  ['accounts.add', undefined, 'add_account', {}],
  ['accounts.cancelAdd', undefined, 'cancel_add_account', {}],
  ['accounts.remove', { index: 2 }, 'remove_account', { index: 2 }],
  ['accounts.avatar', { index: 0 }, 'account_avatar', { index: 0 }],
  ['updates.check', undefined, 'update_check', {}],
  ['updates.install', undefined, 'update_install', {}],
  ['updates.restart', undefined, 'restart', {}],
  ['stream.info', undefined, 'stream_info', {}],
  ['stream.state', { account: 'a', open: true }, 'stream_state', { open: true, account: 'a' }],
  ['stream.resumePresence', { account: 'a' }, 'resume_presence', { account: 'a' }],
  ['stream.items', { account: 'a', items: [{ c: 1 }] }, 'stream_items', { items: [{ c: 1 }], account: 'a' }],
  ['stream.presenceFrame', { account: 'a', frame: { t: 'presence' } }, 'presence_frame',
    { frame: { t: 'presence' }, account: 'a' }],
];

// The shell answers these itself, so they go to the bridge under their own name.
const directTable: [string, any, string, Record<string, unknown> | undefined][] = [
  ['window.keepRunning', undefined, 'keep_running', undefined],
  ['window.setKeepRunning', { on: true }, 'set_keep_running', { on: true }],
  ['window.setUnread', { count: 3 }, 'tray_unread', { count: 3 }],
  ['window.dnd', undefined, 'dnd', undefined],
  ['window.setDnd', { on: false }, 'set_dnd', { on: false }],
  ['notifications.show', { body: 'b', title: 't' }, 'notify_show',
    { title: 't', body: 'b', chat: null, account: null, silent: false }],
  ['notifications.show', { silent: true, account: 'kat', chat: C, body: 'b', title: 't' }, 'notify_show',
    { title: 't', body: 'b', chat: C, account: 'kat', silent: true }],
  ['notifications.take', undefined, 'notify_take', undefined],
  ['notifications.permission', undefined, 'notify_permission', { request: false }],
  ['notifications.permission', { request: true }, 'notify_permission', { request: true }],
];

describe('command table', () => {
  it.each(table)('%s(%j) goes through call as %s', async (member, arg, name, args) => {
    await get(member)(arg);
    expect(sent).toHaveLength(1);
    expect(sent[0].name).toBe('call');
    const wire = sent[0].args as { cmd: string; args: Record<string, unknown> };
    expect(Object.keys(wire)).toEqual(['cmd', 'args']);
    expect(wire.cmd).toBe(name);
    expect(wire.args).toEqual(args);
    expect(Object.keys(wire.args)).toEqual(Object.keys(args));
  });

  it.each(directTable)('%s(%j) goes straight to the bridge as %s', async (member, arg, name, args) => {
    await get(member)(arg);
    expect(sent).toEqual([{ name, args }]);
    if (args) expect(Object.keys(sent[0].args as object)).toEqual(Object.keys(args));
  });

  it('covers every member and names 117 commands through call', () => {
    const members: string[] = [];
    const walk = (o: any, prefix: string) => {
      for (const [k, v] of Object.entries(o)) {
        if (typeof v === 'function') members.push(prefix + k);
        else walk(v, prefix + k + '.');
      }
    };
    walk(api, '');
    const listed = new Set([...table, ...directTable].map((r) => r[0]));
    expect(members.filter((m) => !listed.has(m))).toEqual([]);
    expect(new Set(table.map((r) => r[2])).size).toBe(117);
    expect(new Set(directTable.map((r) => r[2])).size).toBe(8);
  });
});

describe('invoke', () => {
  it('answers with the native result', async () => {
    answer = () => ({ handle: 'kat.x', id: 'aa', server: 'https://s' });
    await expect(api.me()).resolves.toEqual({ handle: 'kat.x', id: 'aa', server: 'https://s' });
  });

  it.each([
    ['an Error with the prefix', new Error('Error: not signed in'), 'not signed in'],
    ['an Error without it', new Error('handle taken'), 'handle taken'],
    ['a bare text', 'Error: offline: connection refused', 'offline: connection refused'],
  ])('rejects with the bridge text: %s', async (_label, failure, text) => {
    answer = () => { throw failure; };
    const e: Error = await invoke('chats').then(() => new Error('resolved'), (x: Error) => x);
    expect(e).toBeInstanceOf(Error);
    expect(e.message).toBe(text);
    expect(errorText(e)).toBe(text);
  });

  it.each([
    [new Error('Error: x'), 'x'],
    ['Error: y', 'y'],
    [{ message: 'Error: z' }, 'z'],
    ['Errors: keep', 'Errors: keep'],
    [42, '42'],
  ])('errorText(%j) is %j', (e, text) => {
    expect(errorText(e)).toBe(text);
  });

  it('fails cleanly without a bridge', async () => {
    delete (globalThis as any).window.__corvane;
    await expect(invoke('me')).rejects.toThrow();
    expect(typeof listen('corvane://dnd', () => {})).toBe('function');
  });
});

describe('events', () => {
  it('hands the handler the payload and stops after ending', () => {
    const got: unknown[] = [];
    const stop = listen<boolean>('corvane://dnd', (on) => got.push(on));
    const emit = (payload: unknown) =>
      [...(listeners.get('corvane://dnd') ?? [])].forEach((cb) => cb({ event: 'corvane://dnd', payload }));
    emit(true);
    emit(false);
    stop();
    stop();
    emit(true);
    expect(got).toEqual([true, false]);
    expect(listeners.get('corvane://dnd')!.size).toBe(0);
  });
});

describe('framework calls', () => {
  it.each([
    ['https://example.org/a?b=c', true],
    ['HTTPS://EXAMPLE.ORG/', true],
    ['http://example.org/', false],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['corvane://notification', false],
    [' https://example.org', false],
    ['https://', false],
    ['//example.org', false],
  ])('openUrl(%j) opens: %s', async (url, opens) => {
    const done = openUrl(url);
    if (opens) {
      await done;
      expect(sent).toEqual([{ name: 'open_url', args: { url } }]);
    } else {
      await expect(done).rejects.toThrow();
      expect(sent).toEqual([]);
    }
  });

  it.each([
    [3, 3],
    [0, null],
    [null, null],
    [-2, null],
    [Number.NaN, null],
  ])('setBadge(%j) sends %j', async (count, sentCount) => {
    await setBadge(count);
    expect(sent).toEqual([{ name: 'set_badge', args: { count: sentCount } }]);
  });

  it('reads the version and relaunches by their own names', async () => {
    answer = (name) => (name === 'app_version' ? '0.1.1' : null);
    await expect(appVersion()).resolves.toBe('0.1.1');
    await relaunch();
    expect(sent.map((s) => s.name)).toEqual(['app_version', 'relaunch']);
  });
});
