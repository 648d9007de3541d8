import { describe, expect, it } from 'vitest';
import { downloadCardView, uploadCardView } from './transferCard';
import { hiddenUploadCard } from './uploads';
import { hiddenDownloadCard } from './downloads';

describe('transfer card views', () => {
  it.each([
    ['one file: no count', 1, 1, ''],
    ['the second of three', 2, 3, '2/3'],
  ])('an upload shows %s', (_name, currentIndex, totalCount, detail) => {
    const card = { ...hiddenUploadCard(), visible: true, fileName: 'a.txt', status: 'progress', currentIndex, totalCount };
    expect(uploadCardView(card)).toMatchObject({ name: 'a.txt', detail, cancellable: true });
  });

  it('a download shows its source and the bytes so far; an ended one offers no cancel', () => {
    const card = {
      ...hiddenDownloadCard(),
      visible: true,
      remoteSource: '/srv/日志',
      bytesReceived: 1536,
      totalBytes: 3 * 1024 * 1024,
      status: 'completed',
    };
    expect(downloadCardView(card)).toMatchObject({
      name: '/srv/日志',
      detail: '1.50 KB / 3.00 MB',
      cancellable: false,
    });
  });
});
