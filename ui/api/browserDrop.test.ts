import { describe, expect, it } from 'vitest';
import { collectEntries, stageFiles, takeDrop, topLevelNames, type Fetch } from './browserDrop';

// A dropped tree as the browser's entry API presents it: folders hand out their entries in pieces.
interface FakeEntry {
  isFile: boolean;
  isDirectory: boolean;
  name: string;
}
function file(name: string, text: string): FakeEntry {
  return { isFile: true, isDirectory: false, name, file: (ok: (f: File) => void) => ok(new File([text], name)) } as FakeEntry;
}
function dir(name: string, ...pieces: FakeEntry[][]): FakeEntry {
  return {
    isFile: false,
    isDirectory: true,
    name,
    createReader: () => {
      const left = [...pieces, []];
      return { readEntries: (ok: (es: never[]) => void) => ok(left.shift() as never[]) };
    },
  } as FakeEntry;
}

describe('dropped entries', () => {
  it('collects every file with its path below the drop, folders read piece by piece', async () => {
    const tree = [dir('site', [file("a b'c.txt", 'x')], [dir('sub', [file('deep.txt', 'yy')])]), file('top.txt', 'z')];
    const files = await collectEntries(tree as never);
    expect(files.map((f) => f.relativePath)).toEqual(["site/a b'c.txt", 'site/sub/deep.txt', 'top.txt']);
    expect(topLevelNames(files)).toEqual(['site', 'top.txt']);
  });

  it('stages each file under its encoded path and answers the top-level paths', async () => {
    const seen: string[] = [];
    const fetchFn: Fetch = async (url, init) => {
      seen.push(`${init.method} ${url}`);
      return { ok: true, status: 200, json: async () => ({ root: '/run/stage/b1' }), text: async () => '' };
    };
    const files = await collectEntries([dir('site', [file("a b'c.txt", 'x')]), file('top.txt', 'z')] as never);
    const paths = await stageFiles(files, 'b1', fetchFn);
    expect(paths).toEqual(['/run/stage/b1/site', '/run/stage/b1/top.txt']);
    expect(seen).toEqual([
      "POST /stage?batch=b1&path=site%2Fa%20b'c.txt",
      'POST /stage?batch=b1&path=top.txt',
    ]);
  });

  it('a refused file fails the whole drop with the server text', async () => {
    const fetchFn: Fetch = async () => ({ ok: false, status: 409, json: async () => ({}), text: async () => 'exists' });
    await expect(stageFiles([{ relativePath: 'x', file: new Blob(['1']) }], 'b', fetchFn)).rejects.toThrow(
      'staging x failed: 409 exists',
    );
  });
});

describe('a drop a view has taken', () => {
  it.each([
    ['a desktop drop uploads its native paths', { paths: ['/home/u/a'] }, null, ['/home/u/a']],
    ['a browser drop is staged now and its staged paths uploaded', {}, ['/data/staging/b/a'], ['/data/staging/b/a']],
    ['a browser drop whose staging failed uploads nothing', {}, 'fail', null],
  ])('%s', async (_name, extra, staged, uploaded) => {
    const uploads: (readonly string[])[] = [];
    let stagedTimes = 0;
    const ev = {
      type: 'drop' as const,
      ...extra,
      ...(staged === null
        ? {}
        : {
            stage: async () => {
              stagedTimes++;
              return staged === 'fail' ? null : (staged as string[]);
            },
          }),
    };
    await takeDrop(ev, async (paths) => void uploads.push(paths));
    expect(uploads).toEqual(uploaded ? [uploaded] : []);
    expect(stagedTimes).toBe(staged === null ? 0 : 1);
  });
});
