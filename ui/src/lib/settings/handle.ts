// The domain-handle form: the domain read from the field and the lines a check gives.

/** The field trimmed, without a leading "@" or a trailing ".", in lower case. */
export function domainOf(field: string): string {
  return field.trim().replace(/^@/, '').replace(/\.$/, '').toLowerCase();
}

/** Only something with a dot can be a domain worth asking about. */
export function wantsRecords(domain: string): boolean {
  return domain.includes('.');
}

export interface CheckResult {
  ok: boolean;
  lines: string[];
}

/** What a `check_handle` answer says, against the account's own server. */
export function checkLines(answer: unknown, server: string): CheckResult {
  const a = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  if (typeof a.problem === 'string' && a.problem !== '') return { ok: false, lines: [a.problem] };
  const handle = typeof a.handle === 'string' ? a.handle : '';
  const by = a.source === 'dns' ? ', by its DNS record' : a.source === 'https' ? ', by its file' : '';
  const lines = [`${handle} points at you${by}.`];
  const home = typeof a.home === 'string' ? a.home : '';
  if (home && home !== server) {
    lines.push(`Its home is ${home}, but yours is ${server}: the home is only a hint, so this still works.`);
  }
  return { ok: true, lines };
}
