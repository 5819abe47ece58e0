// Time texts of the chat view. Message times are seconds since the epoch, read in the
// machine's local time zone and the page's locale.

function date(ts: number): Date {
  return new Date((Number.isFinite(ts) ? ts : 0) * 1000);
}

/** Whether two message times fall on the same local calendar day. */
export function sameDay(a: number, b: number): boolean {
  const x = date(a);
  const y = date(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() &&
    x.getDate() === y.getDate();
}

/** The day divider: "Today", "Yesterday", else the long weekday, month and day. */
export function dayLabel(ts: number, nowMs: number = Date.now()): string {
  const now = new Date(nowMs);
  if (sameDay(ts, nowMs / 1000)) return 'Today';
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1, 12);
  if (sameDay(ts, yesterday.getTime() / 1000)) return 'Yesterday';
  return date(ts).toLocaleDateString(undefined, { weekday: 'long', month: 'long', day: 'numeric' });
}

// Making a formatter costs far more than using one, and the list formats a few times for each
// message it draws, so each kind is made once.
const formats = new Map<string, Intl.DateTimeFormat>();

function format(name: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  let f = formats.get(name);
  if (!f) formats.set(name, (f = new Intl.DateTimeFormat(undefined, options)));
  return f;
}

const HOUR_MINUTE: Intl.DateTimeFormatOptions = { hour: 'numeric', minute: '2-digit' };
const DATE_AND_TIME: Intl.DateTimeFormatOptions = {
  year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric',
};

/** Hour and two-digit minute, as the head of a run shows it. */
export function clock(ts: number): string {
  return format('clock', HOUR_MINUTE).format(date(ts));
}

/** Hour and minute without the day period, for the later messages of a run. */
export function shortClock(ts: number): string {
  const parts = format('clock', HOUR_MINUTE).formatToParts(date(ts));
  return parts.filter((p) => p.type !== 'dayPeriod').map((p) => p.value).join('').trim();
}

/** The full local date and time, for tooltips. */
export function fullTime(ts: number): string {
  return format('full', DATE_AND_TIME).format(date(ts));
}

/** Hour and minute of a time in milliseconds (the end of a timed mute). */
export function clockMs(ms: number): string {
  return clock(ms / 1000);
}
