// How a version text is shown to people: release candidates and betas written the way the
// release notes name them, and everything before 1.0 marked as an alpha.

const RELEASE = /^v?(\d+)\.(\d+)\.(\d+)(?:-([A-Za-z0-9.-]+))?$/;

function suffixText(suffix: string): string {
  const rc = /^rc\.?(\d+)$/i.exec(suffix);
  if (rc) return `RC${rc[1]}`;
  const beta = /^beta\.?(\d+)$/i.exec(suffix);
  if (beta) return `Beta${beta[1]}`;
  return suffix;
}

/**
 * "0.1.1-rc.6" as "Alpha-0.1.1-RC6", "v1.2.0" as "1.2.0"; a text that isn't a version of that
 * form is shown as it is, and a missing one as nothing.
 */
export function displayVersion(version: unknown): string {
  if (typeof version !== 'string') return '';
  const m = RELEASE.exec(version);
  if (!m) return version;
  const [, major, minor, patch, suffix] = m;
  const core = `${major}.${minor}.${patch}` + (suffix === undefined ? '' : `-${suffixText(suffix)}`);
  return Number(major) === 0 ? `Alpha-${core}` : core;
}
