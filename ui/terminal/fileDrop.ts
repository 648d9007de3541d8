// What a native file drop event of the window means for one terminal view. Several views see
// the same event; each decides by its own frame, so only the view under the pointer reacts.

export interface FileDropEvent {
  type: 'enter' | 'over' | 'drop' | 'leave';
  /** In physical pixels; absent for events without a position. */
  position?: { x: number; y: number } | null;
  paths?: readonly string[];
  /** Told of the upload a view started for this drop (browser mode removes staged files after). */
  onUpload?: (upload: Promise<void>) => void;
}

export interface FrameRect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** "hint": show the drop hint; "upload": hide it and upload; "none": hide it. */
export type DropAction = 'none' | 'hint' | 'upload';

export function dropAction(
  ev: FileDropEvent,
  canTransfer: boolean,
  frame: FrameRect | null,
  devicePixelRatio: number,
): DropAction {
  if (!canTransfer || ev.type === 'leave' || !ev.position || !frame) return 'none';
  const ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
  const x = ev.position.x / ratio;
  const y = ev.position.y / ratio;
  const inside = x >= frame.left && x <= frame.right && y >= frame.top && y <= frame.bottom;
  if (!inside) return 'none';
  return ev.type === 'drop' ? 'upload' : 'hint';
}

/**
 * The window-wide event that carries native file drops to every terminal view. Whatever receives
 * them from the platform dispatches each one once; every view decides by its own frame.
 */
export const FILE_DROP_EVENT = 'quon-file-drop';

export function dispatchFileDrop(ev: FileDropEvent, target: EventTarget = window): void {
  target.dispatchEvent(new CustomEvent<FileDropEvent>(FILE_DROP_EVENT, { detail: ev }));
}
