// The own identity chain as the settings screen draws it: the `own_chain` answer read member by
// member, the names and operation labels of its entries, and whether each entry links to the one
// before it by hash.

export interface ChainState {
  handle: string;
  home: string;
  devices: number;
  recoveryUses: number;
}

export interface ChainEntry {
  hash: string;
  prev: string | null;
  seq: number | null;
  ts: number | null;
  by: string;
  byRecovery: boolean;
  signer: string | null;
  ops: Record<string, unknown>[];
  state: ChainState;
}

export interface OwnChain {
  id: string;
  entries: ChainEntry[];
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const count = (v: unknown): number => (typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : 0);
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

function entry(v: Record<string, unknown>): ChainEntry {
  const s = isObject(v.state) ? v.state : {};
  return {
    hash: text(v.hash),
    prev: typeof v.prev === 'string' ? v.prev : null,
    seq: typeof v.seq === 'number' && Number.isInteger(v.seq) ? v.seq : null,
    ts: typeof v.ts === 'number' && Number.isFinite(v.ts) ? v.ts : null,
    by: text(v.by),
    byRecovery: v.by_recovery === true,
    signer: typeof v.signer === 'string' && v.signer !== '' ? v.signer : null,
    ops: Array.isArray(v.ops) ? v.ops.filter(isObject) : [],
    state: { handle: text(s.handle), home: text(s.home), devices: count(s.devices), recoveryUses: count(s.recovery_uses) },
  };
}

/** The answer of `own_chain`, oldest entry first; what isn't an entry is left out. */
export function readChain(answer: unknown): OwnChain {
  const a = isObject(answer) ? answer : {};
  const entries = Array.isArray(a.entries) ? a.entries.filter(isObject).map(entry) : [];
  return { id: text(a.id), entries };
}

/** Unpadded base64url as lower-case hex; null for text that isn't base64url. */
export function base64urlHex(value: string): string | null {
  if (!/^[A-Za-z0-9_-]*$/.test(value) || value.length % 4 === 1) return null;
  let binary: string;
  try {
    binary = atob(value.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (value.length % 4)) % 4));
  } catch {
    return null;
  }
  let hex = '';
  for (let i = 0; i < binary.length; i++) hex += binary.charCodeAt(i).toString(16).padStart(2, '0');
  return hex;
}

/** Whether an entry names the one before it as its previous entry. */
export function linksTo(entry: ChainEntry, before: ChainEntry): boolean {
  if (entry.prev === null || before.hash === '') return false;
  return base64urlHex(entry.prev) === before.hash.toLowerCase();
}

/** "Genesis" for the first entry, "Recovery entry" for one the recovery key signed, else its number. */
export function entryName(entry: ChainEntry, index: number): string {
  if (index === 0) return 'Genesis';
  if (entry.byRecovery) return 'Recovery entry';
  return `Entry ${entry.seq ?? index}`;
}

export type OpTone = 'ok' | 'danger' | 'accent' | 'avail' | 'away' | 'muted';

export interface OpView {
  label: string;
  tone: OpTone;
  text: string;
}

/** An operation's coloured label and its text. */
export function opView(op: Record<string, unknown>): OpView {
  const kind = text(op.op);
  switch (kind) {
    case 'add-device':
      return { label: 'Added device', tone: 'ok', text: `${text(op.name) || 'A device'} ${text(op.key).slice(0, 10)}` };
    case 'remove-device':
      return { label: 'Removed device', tone: 'danger', text: text(op.key).slice(0, 10) };
    case 'set-handle':
      return { label: 'Handle', tone: 'accent', text: `@${text(op.handle)}` };
    case 'set-home':
      return { label: 'Homeserver', tone: 'avail', text: text(op.home) };
    case 'set-recovery':
      return { label: 'Next recovery key', tone: 'away', text: `committed ${text(op.next).slice(0, 10)}…` };
    default:
      return { label: kind, tone: 'muted', text: '' };
  }
}

/** "Recovery used": how often, or never. */
export function recoveryUsed(n: number): string {
  return n > 0 ? `${n}×` : 'Never';
}
