// What a transfer's progress card shows, from the state of an upload's or a download's card: the
// one card component draws both.
import { showsCancel } from './transferCancel';
import { formatBytes, type UploadCardState } from './uploads';
import type { DownloadCardState } from './downloads';

export interface TransferCardView {
  visible: boolean;
  name: string;
  percent: number;
  status: string;
  message: string;
  /** The foot's right side: which file of how many, or the bytes so far; empty for nothing. */
  detail: string;
  cancellable: boolean;
  cancelling: boolean;
}

function common(card: UploadCardState | DownloadCardState) {
  return {
    visible: card.visible,
    percent: card.percent,
    status: card.status,
    message: card.message,
    cancellable: showsCancel(card),
    cancelling: card.cancelling,
  };
}

export function uploadCardView(card: UploadCardState): TransferCardView {
  const detail = card.totalCount > 1 ? `${card.currentIndex}/${card.totalCount}` : '';
  return { ...common(card), name: card.fileName, detail };
}

export function downloadCardView(card: DownloadCardState): TransferCardView {
  const detail = `${formatBytes(card.bytesReceived)} / ${formatBytes(card.totalBytes)}`;
  return { ...common(card), name: card.remoteSource, detail };
}
