// The settings screen's sections in the order they are listed and shown, each with the name the
// navigation gives it and the one-line caption under its heading.
import { UPDATE_HOST } from '$lib/selfupdate/server';

export interface Section {
  id: string;
  name: string;
  caption: string;
}

export const SECTIONS: readonly Section[] = [
  {
    id: 'profile',
    name: 'Public profile',
    caption:
      "Anyone can see it, including people who haven't added you: it's how they know who's asking. It isn't encrypted.",
  },
  {
    id: 'handle',
    name: 'Handle',
    caption:
      'Your handle is a domain name. Your server gives you one, or you can use a domain you own. People who already have you as a contact keep you either way.',
  },
  {
    id: 'calls',
    name: 'Calls',
    caption:
      "Calls go through your server's relay, so the people you call never see your IP address, and you never see theirs.",
  },
  { id: 'app', name: 'Appearance', caption: 'Kept on this device only. Nothing here is sent anywhere.' },
  {
    id: 'notifications',
    name: 'Notifications',
    caption: "Shown by your system when a message arrives and its chat isn't in front of you.",
  },
  { id: 'background', name: 'Keep running', caption: 'So messages and calls still reach you after you close the window.' },
  {
    id: 'updates',
    name: 'Updates',
    caption: `From ${UPDATE_HOST}, signed with Corvane's release key. A download that doesn't match the key is never installed.`,
  },
  { id: 'keys', name: 'Keyboard shortcuts', caption: '⌘ is Ctrl on Windows and Linux.' },
  {
    id: 'diagnostics',
    name: 'Diagnostics',
    caption: 'For reporting a problem: what the app noticed recently, with nothing personal in it.',
  },
];

// The sections that act on the account itself, listed after the others.
export const ACCOUNT_SECTIONS: readonly Section[] = [
  {
    id: 'backup',
    name: 'Message backup',
    caption: "Encrypted on this device, stored on your server, which can't read it. Your recovery code also opens it.",
  },
  { id: 'protect', name: 'Protect settings', caption: 'Your account was made before Corvane stored settings.' },
  {
    id: 'move',
    name: 'Move to another server',
    caption:
      'Your contacts and chats come with you; your handle becomes a name on the new server. Your old server forwards nothing after this.',
  },
  {
    id: 'confirm',
    name: 'Confirm changes',
    caption:
      "If messages to some contacts fail after a move, their servers can't confirm it. Signing with your recovery code confirms it for everyone.",
  },
  {
    id: 'chain',
    name: 'Identity chain',
    caption:
      'Stats for nerds. Every change to your identity, signed and linked by hash. Your contacts check this same chain. Click an entry for its bytes.',
  },
];

/**
 * Every section shown: "Protect settings" only for an account not yet protected, "Identity
 * chain" only with the stats for nerds on.
 */
export function shownSections(account: unknown, nerds: boolean): Section[] {
  const recoverable = !(account && typeof account === 'object' && (account as { recoverable?: unknown }).recoverable === false);
  return [
    ...SECTIONS,
    ...ACCOUNT_SECTIONS.filter((s) => (s.id !== 'protect' || !recoverable) && (s.id !== 'chain' || nerds)),
  ];
}

export const SHORTCUTS: readonly [string, string][] = [
  ['⌘K or ⌘F', 'Search chats'],
  ['⌥↑ ⌥↓, or ⌘[ ⌘]', 'Previous or next chat'],
  ['⌘N', 'Add someone'],
  ['⌘,', 'Settings'],
  ['Return', 'Send'],
  ['Shift-Return', 'New line'],
  ['↑ in an empty field', 'Edit your last message'],
  ['Esc', 'Cancel a reply or edit; close a sheet'],
  ['Any letter', 'Starts typing in the open chat'],
];
