// The image viewer's zoom: a scale from 1 (the picture fits the window) to 8 and an offset of the
// picture's centre, in pixels. The picture is drawn as translate(offset) scale(zoom) about its
// own centre, so a point p of the fitted picture (from its centre) shows at offset + zoom × p.
// Zooming about a point under the pointer keeps that p where it was:
//
//   u = offset + old × p = offset' + z × p   =>   offset' = u − (u − offset) × z / old
//
// Everything here is pure; the component feeds it pointer positions relative to the centre.

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 8;
/** The buttons' step, and the keys' smaller one. */
export const BUTTON_STEP = 1.5;
export const KEY_STEP = 1.25;
/** A press without moving zooms in to this. */
export const PRESS_ZOOM = 2.5;
/** A press that moves this far is a drag, not a click. */
export const DRAG_PX = 4;
/** A wheel "line" in pixels. */
export const LINE_PX = 16;

export interface View {
  zoom: number;
  x: number;
  y: number;
}

export const FIT: View = Object.freeze({ zoom: 1, x: 0, y: 0 });

// Steps of 1.5 and 1.25 multiplied and divided back land a hair beside 1 or 8; such a zoom is
// the end it nearly is, so "Fit" shows and the buttons at the ends disable.
function clampZoom(z: number): number {
  if (!Number.isFinite(z)) return MIN_ZOOM;
  const c = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z));
  if (c - MIN_ZOOM < 1e-9) return MIN_ZOOM;
  if (MAX_ZOOM - c < 1e-9) return MAX_ZOOM;
  return c;
}

/** The view zoomed to `z` about the point (ux, uy) from the picture's centre; zoom 1 recentres. */
export function zoomAbout(v: View, z: number, ux = 0, uy = 0): View {
  const zoom = clampZoom(z);
  if (zoom === MIN_ZOOM) return { ...FIT };
  const k = zoom / v.zoom;
  return { zoom, x: ux - (ux - v.x) * k, y: uy - (uy - v.y) * k };
}

/** The view with its zoom multiplied by `factor` about a point. */
export function zoomBy(v: View, factor: number, ux = 0, uy = 0): View {
  return zoomAbout(v, v.zoom * factor, ux, uy);
}

/** A press without moving: in to 2.5 at the point, or back to fit when zoomed in. */
export function pressZoom(v: View, ux: number, uy: number): View {
  return v.zoom > MIN_ZOOM ? { ...FIT } : zoomAbout(v, PRESS_ZOOM, ux, uy);
}

/** The view moved by a drag of (dx, dy) from where it was when the press began. */
export function panned(start: View, dx: number, dy: number): View {
  return start.zoom > MIN_ZOOM ? { zoom: start.zoom, x: start.x + dx, y: start.y + dy } : { ...FIT };
}

/** True once a press has moved far enough to be a drag. */
export function isDrag(dx: number, dy: number): boolean {
  return Math.hypot(dx, dy) >= DRAG_PX;
}

/**
 * The zoom factor of one wheel event: e^(−Δy × k), k = 0.01 with Ctrl held (pinching on a
 * touchpad comes as Ctrl and wheel) and 0.0025 otherwise. `mode` is the event's deltaMode: a
 * line counts 16 px, a page `pagePx`.
 */
export function wheelFactor(deltaY: number, mode: number, ctrl: boolean, pagePx = 800): number {
  if (!Number.isFinite(deltaY)) return 1;
  const px = mode === 1 ? deltaY * LINE_PX : mode === 2 ? deltaY * pagePx : deltaY;
  return Math.exp(-px * (ctrl ? 0.01 : 0.0025));
}

/** The fit button's text: "Fit" at zoom 1, else the zoom in whole percent. */
export function zoomLabel(zoom: number): string {
  return zoom === MIN_ZOOM ? 'Fit' : `${Math.round(zoom * 100)}%`;
}

export type KeyAction = 'in' | 'out' | 'fit' | 'close';

/** The viewer's action for a key press, or null; zoom keys count only without Ctrl, Meta or Alt. */
export function keyAction(e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean }): KeyAction | null {
  if (e.key === 'Escape') return 'close';
  if (e.ctrlKey || e.metaKey || e.altKey) return null;
  if (e.key === '+' || e.key === '=') return 'in';
  if (e.key === '-') return 'out';
  if (e.key === '0') return 'fit';
  return null;
}

/** The view after a key's action (not for 'close'). */
export function keyZoom(v: View, action: Exclude<KeyAction, 'close'>): View {
  if (action === 'fit') return { ...FIT };
  return zoomBy(v, action === 'in' ? KEY_STEP : 1 / KEY_STEP);
}

/** Gathers wheel events between two animation frames into one factor at the last pointer position. */
export class WheelGather {
  factor = 1;
  ux = 0;
  uy = 0;
  pending = false;

  add(factor: number, ux: number, uy: number): boolean {
    this.factor *= factor;
    this.ux = ux;
    this.uy = uy;
    const first = !this.pending;
    this.pending = true;
    return first;
  }

  /** The view with what was gathered applied; the gatherer starts over. */
  apply(v: View): View {
    const next = zoomBy(v, this.factor, this.ux, this.uy);
    this.factor = 1;
    this.pending = false;
    return next;
  }
}
