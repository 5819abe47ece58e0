// Reading a QR code with the camera, where the web view has both a QR detector and camera
// access; elsewhere the sheets offer only the typed code.

interface Detected {
  rawValue?: unknown;
}
interface Detector {
  detect(source: HTMLVideoElement): Promise<Detected[]>;
}
interface DetectorClass {
  new (options: { formats: string[] }): Detector;
  getSupportedFormats?: () => Promise<string[]>;
}

/** How often a frame is looked at. */
export const SCAN_MS = 250;

function detectorClass(): DetectorClass | null {
  if (typeof window === 'undefined') return null;
  const c = (window as unknown as { BarcodeDetector?: DetectorClass }).BarcodeDetector;
  return typeof c === 'function' ? c : null;
}

/** Whether scanning can be offered here. */
export async function canScan(): Promise<boolean> {
  const Detector = detectorClass();
  if (!Detector || typeof navigator.mediaDevices?.getUserMedia !== 'function') return false;
  try {
    const formats = Detector.getSupportedFormats ? await Detector.getSupportedFormats() : ['qr_code'];
    return Array.isArray(formats) && formats.includes('qr_code');
  } catch {
    return false;
  }
}

export interface Scan {
  stop(): void;
}

/**
 * Shows the camera in `video` and looks for a QR text that `wanted` accepts; the first one is
 * handed to `found` and the camera stops. Rejects when the camera can't be used.
 */
export async function startScan(video: HTMLVideoElement, wanted: (text: string) => boolean,
                                found: (text: string) => void): Promise<Scan> {
  const Detector = detectorClass();
  if (!Detector) throw new Error('no QR detector');
  const detector = new Detector({ formats: ['qr_code'] });
  const camera = await navigator.mediaDevices.getUserMedia({ video: { facingMode: 'environment' }, audio: false });
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const stop = () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    for (const track of camera.getTracks()) track.stop();
    video.srcObject = null;
  };
  video.srcObject = camera;
  // Frames that come before the video plays just find no code.
  video.play().catch(() => {});
  const look = async () => {
    timer = null;
    if (stopped) return;
    try {
      for (const code of await detector.detect(video)) {
        const text = typeof code.rawValue === 'string' ? code.rawValue.trim() : '';
        if (text && wanted(text)) {
          stop();
          found(text);
          return;
        }
      }
    } catch {
      // a frame that can't be read yet; the next one may be
    }
    if (!stopped) timer = setTimeout(look, SCAN_MS);
  };
  timer = setTimeout(look, SCAN_MS);
  return { stop };
}
