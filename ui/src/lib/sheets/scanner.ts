// Reading QR codes from the camera, where the web view offers both a QR detector and camera
// access. Nothing here is drawn; the panel that scans owns the video element.

/** The text of a verification QR code begins with this. */
export const QR_PREFIX = 'qd:';
/** The text of a new device's link QR code begins with this. */
export const LINK_PREFIX = 'link-';
export const SCAN_MS = 250;

interface Detected {
  rawValue?: unknown;
}
interface Detector {
  detect(source: HTMLVideoElement): Promise<Detected[]>;
}
interface DetectorClass {
  new (options?: { formats?: string[] }): Detector;
  getSupportedFormats?: () => Promise<string[]>;
}

function detectorClass(): DetectorClass | null {
  const c = (globalThis as { BarcodeDetector?: unknown }).BarcodeDetector;
  return typeof c === 'function' ? (c as DetectorClass) : null;
}

/** Whether this web view can scan: a QR detector and a camera to ask for. */
export async function canScan(): Promise<boolean> {
  const Detector = detectorClass();
  if (!Detector || typeof navigator === 'undefined' || typeof navigator.mediaDevices?.getUserMedia !== 'function')
    return false;
  if (typeof Detector.getSupportedFormats !== 'function') return true;
  try {
    return (await Detector.getSupportedFormats()).includes('qr_code');
  } catch {
    return false;
  }
}

/** The first text among the detected codes that begins with `prefix`, trimmed; else null. */
export function verificationText(found: Detected[], prefix = QR_PREFIX): string | null {
  for (const f of found) {
    const t = typeof f?.rawValue === 'string' ? f.rawValue.trim() : '';
    if (t.startsWith(prefix)) return t;
  }
  return null;
}

export interface Scan {
  stop(): void;
}

/**
 * Turns on the back camera into `video` and looks for a code beginning with `prefix` (a
 * verification code unless told) every 250 ms. The first one found stops the camera and goes
 * to `found`. Throws when the camera can't be used.
 */
export async function startScan(video: HTMLVideoElement, found: (text: string) => void,
                                prefix = QR_PREFIX): Promise<Scan> {
  const Detector = detectorClass();
  if (!Detector) throw new Error('no QR detector');
  const detector = new Detector({ formats: ['qr_code'] });
  const stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: 'environment' }, audio: false });
  let stopped = false;
  let looking = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    clearInterval(timer);
    for (const track of stream.getTracks()) track.stop();
    video.srcObject = null;
  };
  video.srcObject = stream;
  video.play().catch(() => {});
  const timer = setInterval(async () => {
    // Before the first frame the detector refuses the video; that round is skipped below.
    if (stopped || looking) return;
    looking = true;
    try {
      const text = verificationText(await detector.detect(video), prefix);
      if (text !== null && !stopped) {
        stop();
        found(text);
      }
    } catch {
      // A frame the detector can't read is skipped; the next one is tried.
    } finally {
      looking = false;
    }
  }, SCAN_MS);
  return { stop };
}
