-- The test server's store. Every statement may run again on an existing file.
-- Identity IDs, handles and tokens are text; keys, nonces and group IDs are raw bytes.

-- Small values of the server itself: its open-registration invite code.
CREATE TABLE IF NOT EXISTS settings (
  name  TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

-- The Ed25519 keys that sign commit receipts; the newest is published first.
CREATE TABLE IF NOT EXISTS server_keys (
  kid     TEXT PRIMARY KEY,
  seed    BLOB NOT NULL,
  pub     BLOB NOT NULL,
  created INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS accounts (
  id      TEXT PRIMARY KEY,
  handle  TEXT NOT NULL UNIQUE,
  created INTEGER NOT NULL
);

-- Each account's identity chain, one signed entry per row, as canonical envelope text.
CREATE TABLE IF NOT EXISTS chain_entries (
  account TEXT NOT NULL REFERENCES accounts (id),
  seq     INTEGER NOT NULL,
  record  TEXT NOT NULL,
  PRIMARY KEY (account, seq)
);

-- The current devices of each account, kept in step with its chain. `inbox_head` is the
-- newest inbox position ever given to the device: cursors beyond it were never handed out.
CREATE TABLE IF NOT EXISTS devices (
  account    TEXT NOT NULL REFERENCES accounts (id),
  key        BLOB NOT NULL,
  inbox_head INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account, key)
);

-- Registration invite codes; `uses` counts down and the row goes at 0.
CREATE TABLE IF NOT EXISTS invites (
  code TEXT PRIMARY KEY,
  uses INTEGER NOT NULL
);

-- One live sign-in challenge per (account, device key).
CREATE TABLE IF NOT EXISTS challenges (
  account TEXT NOT NULL,
  device  BLOB NOT NULL,
  nonce   BLOB NOT NULL,
  expires INTEGER NOT NULL,
  PRIMARY KEY (account, device)
);

CREATE TABLE IF NOT EXISTS sessions (
  token   TEXT PRIMARY KEY,
  account TEXT NOT NULL,
  device  BLOB NOT NULL,
  created INTEGER NOT NULL
);

-- Ordinary key packages, handed out oldest first and gone once claimed.
CREATE TABLE IF NOT EXISTS key_packages (
  seq     INTEGER PRIMARY KEY AUTOINCREMENT,
  account TEXT NOT NULL,
  device  BLOB NOT NULL,
  data    BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS key_packages_by_device ON key_packages (account, device, seq);

-- The package a device falls back to; claims never use it up.
CREATE TABLE IF NOT EXISTS last_resort_packages (
  account TEXT NOT NULL,
  device  BLOB NOT NULL,
  data    BLOB NOT NULL,
  PRIMARY KEY (account, device)
);

-- Per-device inboxes. `seq` is the item's cursor; `item` is the item's JSON without it.
CREATE TABLE IF NOT EXISTS inbox (
  seq     INTEGER PRIMARY KEY AUTOINCREMENT,
  account TEXT NOT NULL,
  device  BLOB NOT NULL,
  item    TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS inbox_by_device ON inbox (account, device, seq);

-- Groups this server is the hub of. `trimmed_below`: commits of earlier epochs are forgotten;
-- `creator`: the account whose groups/create made the record.
CREATE TABLE IF NOT EXISTS hub_groups (
  id            BLOB PRIMARY KEY,
  kind          TEXT NOT NULL,
  epoch         INTEGER NOT NULL,
  epoch_key     BLOB NOT NULL,
  trimmed_below INTEGER NOT NULL DEFAULT 0,
  created       INTEGER NOT NULL,
  creator       TEXT NOT NULL DEFAULT ''
);

-- Accepted commits of hubbed groups, with the receipt this server signed for each.
CREATE TABLE IF NOT EXISTS hub_commits (
  grp     BLOB NOT NULL REFERENCES hub_groups (id),
  epoch   INTEGER NOT NULL,
  data    BLOB NOT NULL,
  receipt TEXT NOT NULL,
  PRIMARY KEY (grp, epoch)
);

-- The groups each account has told its own server it belongs to (groups/create and
-- groups/register; groups/unregister ends it), wherever their hub is; and, on a group's hub,
-- the accounts it relayed one of the group's commits or Welcomes to.
CREATE TABLE IF NOT EXISTS group_members (
  grp     BLOB NOT NULL,
  account TEXT NOT NULL,
  PRIMARY KEY (grp, account)
);

-- Accounts of other servers that share a group with this server's accounts, and the peer
-- that is their home: the peer that took a group's item for them, or that forwarded their
-- send or catch-up. Asked when an account's chain is wanted without a home.
CREATE TABLE IF NOT EXISTS group_homes (
  account TEXT PRIMARY KEY,
  home    TEXT NOT NULL
);

-- Each local account's side of its contact relations. `home` is the other account's server
-- name (empty when it isn't known); `request` the contact-request record as canonical text.
CREATE TABLE IF NOT EXISTS contacts (
  account TEXT NOT NULL,
  peer    TEXT NOT NULL,
  home    TEXT NOT NULL,
  state   TEXT NOT NULL,
  request TEXT,
  PRIMARY KEY (account, peer)
);

-- Invite codes accounts hand out to be added as contacts. `uses` left, NULL: no limit. An
-- account has at most one public code, the one its profile card may carry.
CREATE TABLE IF NOT EXISTS contact_invites (
  code    TEXT PRIMARY KEY,
  account TEXT NOT NULL,
  public  INTEGER NOT NULL,
  uses    INTEGER,
  created INTEGER NOT NULL
);

-- The newest signed profile card of each local account, as canonical envelope text.
CREATE TABLE IF NOT EXISTS profile_cards (
  account TEXT PRIMARY KEY,
  v       INTEGER NOT NULL,
  record  TEXT NOT NULL
);

-- Uploaded blobs. `mime` is set for public pictures only.
CREATE TABLE IF NOT EXISTS media (
  id      BLOB PRIMARY KEY,
  owner   TEXT NOT NULL,
  sha256  BLOB NOT NULL,
  mime    TEXT,
  data    BLOB NOT NULL,
  created INTEGER NOT NULL
);

-- Reports for this server's admins. `via` names the peer that forwarded one, else empty.
CREATE TABLE IF NOT EXISTS reports (
  seq      INTEGER PRIMARY KEY AUTOINCREMENT,
  reporter TEXT NOT NULL,
  reported TEXT NOT NULL,
  report   TEXT NOT NULL,
  forward  INTEGER NOT NULL,
  via      TEXT NOT NULL,
  created  INTEGER NOT NULL
);

-- Wrapped copies of each account's account key, one per `via`, as canonical JSON text.
CREATE TABLE IF NOT EXISTS account_keys (
  account TEXT NOT NULL,
  via     TEXT NOT NULL,
  item    TEXT NOT NULL,
  PRIMARY KEY (account, via)
);

-- Each account's encrypted account data; version 0 (no row) means none written yet.
CREATE TABLE IF NOT EXISTS account_data (
  account TEXT PRIMARY KEY,
  version INTEGER NOT NULL,
  ct      BLOB NOT NULL
);

-- The newest link proof of each would-be device key, for the account its body names, as
-- canonical envelope text. `seq` orders them, so the oldest of an account can go first.
CREATE TABLE IF NOT EXISTS link_proofs (
  device  BLOB PRIMARY KEY,
  account TEXT NOT NULL,
  record  TEXT NOT NULL,
  seq     INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS link_proofs_by_account ON link_proofs (account, seq);

-- Each account's history backup segments, ciphertext the server can't read; `snapshot` marks
-- the first segment of a full snapshot.
CREATE TABLE IF NOT EXISTS backup_segments (
  account  TEXT NOT NULL,
  seq      INTEGER NOT NULL,
  snapshot INTEGER NOT NULL,
  ct       BLOB NOT NULL,
  PRIMARY KEY (account, seq)
);

-- Accounts of this server that moved to another home, which confirmed it; `home` is that
-- server's name. Their rows elsewhere stay for the old sessions.
CREATE TABLE IF NOT EXISTS moved_accounts (
  id   TEXT PRIMARY KEY,
  home TEXT NOT NULL
);
