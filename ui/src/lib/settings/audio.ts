// The microphone and speaker choices and the input-level meter's motion.

export interface AudioDevice {
  id: string;
  name: string;
  default: boolean;
}

export interface DeviceOption {
  value: string;
  label: string;
}

/** The devices of one `audio_devices` list; entries without a text id are dropped. */
export function deviceList(v: unknown): AudioDevice[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((d) => d && typeof d === 'object' && typeof d.id === 'string' && d.id !== '')
    .map((d) => ({ id: d.id, name: typeof d.name === 'string' && d.name ? d.name : d.id, default: d.default === true }));
}

/**
 * The options of one select: the system default (naming the marked default device), the devices
 * by name, and the stored choice when it isn't connected. `missing` says the stored one is gone.
 */
export function deviceOptions(devices: AudioDevice[], stored: string): { options: DeviceOption[]; missing: boolean } {
  const marked = devices.find((d) => d.default);
  const options: DeviceOption[] = [
    { value: '', label: 'System default' + (marked ? ` (${marked.name})` : '') },
    ...[...devices].sort((a, b) => a.name.localeCompare(b.name)).map((d) => ({ value: d.id, label: d.name })),
  ];
  const missing = stored !== '' && !devices.some((d) => d.id === stored);
  if (missing) options.push({ value: stored, label: `${stored} (not connected)` });
  return { options, missing };
}

export const METER_NEXT_MS = 40;
export const METER_RETRY_MS = 3000;

/** One animation frame of the shown level toward the last answer: quick up, slow down. */
export function meterStep(shown: number, target: number): number {
  const next = shown + (target - shown) * (target > shown ? 0.5 : 0.15);
  return next < 0.005 ? 0 : next;
}

/** A meter answer as a level from 0 to 1. */
export function meterLevel(v: unknown): number {
  const n = typeof v === 'number' && Number.isFinite(v) ? v : 0;
  return Math.min(1, Math.max(0, n));
}
