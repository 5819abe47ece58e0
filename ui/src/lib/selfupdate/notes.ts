// What changed in each release, as the What's new sheet lists it after a start on a new version.
// A version missing here has nothing to tell, and the sheet stays closed.

export const RELEASE_NOTES: Readonly<Record<string, readonly string[]>> = {
  '0.1.1-rc.6': [
    'Security fixes from an outside review of the protocol.',
    "When someone re-creates a group, you're asked first. You see who's missing and whether the admins changed, and your chat stays on the old group until you choose Switch.",
    'Replacing your only device no longer takes you out of your groups or costs you your admin role.',
    "Groups no longer get stuck for one member when people's copies of an account's history differ in age.",
    "If the server that orders a group's changes sends different people different changes, Corvane notices and offers to re-create the group.",
  ],
  '0.1.1-rc.5': [
    'Calls come back after a Wi-Fi blip or a network change, instead of staying on “Reconnecting…”.',
    "Messages show the moment you send them. One that can't go out stays, marked, with Retry.",
    "Verify a contact from their profile or the chat header, or in person by scanning each other's QR code.",
    'Mute a chat for an hour, 8 hours, or until you turn it back on, from its ⋮ menu.',
    "Do not disturb, under your picture and in the tray menu: no notifications, and calls don't ring aloud.",
    'Requests on your other accounts show in the account switcher and notify you.',
    'Drafts are kept when Corvane quits. Notifications can be silent.',
    'Settings > Diagnostics copies a log for reporting a problem, with nothing personal in it.',
  ],
};

/** The bullets for a version; empty when the table has none. */
export function releaseNotes(version: string): readonly string[] {
  return Object.hasOwn(RELEASE_NOTES, version) ? RELEASE_NOTES[version] : [];
}
