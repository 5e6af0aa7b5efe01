import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DownloadError, downloadFile, filenameFromDisposition, saveBlob } from '../src/core/download';

describe('file name from Content-Disposition', () => {
  it.each([
    ['attachment; filename="Mappa con spazi.md"', 'Mappa con spazi.md'],
    ['attachment; filename="a.json"; filename="b.json"', 'a.json'],
    ["attachment; filename*=UTF-8''citt%C3%A0.pdf", null],
    ['attachment; filename=plain.md', null],
    ['attachment; filename=""', null],
    ['', null],
    [null, null],
  ])('%j gives %j', (header, expected) => {
    expect(filenameFromDisposition(header)).toBe(expected);
  });
});

describe('saving a file answer', () => {
  const texts = { unreachable: () => 'unreachable', httpError: (s: number) => `HTTP ${s}` };
  let clicked: Array<{ href: string; download: string; attached: boolean }>;
  let revoked: string[];

  beforeEach(() => {
    vi.useFakeTimers();
    clicked = [];
    revoked = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push({ href: this.href, download: this.download, attached: this.isConnected });
    });
    URL.createObjectURL = vi.fn(() => 'blob:velmorant/1');
    URL.revokeObjectURL = vi.fn((a: string) => void revoked.push(a));
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('clicks a detached link and releases the address 2000 ms later', () => {
    saveBlob(new Blob(['x']), 'mappa.md');
    expect(clicked).toEqual([{ href: 'blob:velmorant/1', download: 'mappa.md', attached: false }]);
    vi.advanceTimersByTime(1999);
    expect(revoked).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(revoked).toEqual(['blob:velmorant/1']);
  });

  it('names the file from the header, else the default', async () => {
    const fetchMock = vi.fn<typeof fetch>();
    vi.stubGlobal('fetch', fetchMock);
    fetchMock.mockResolvedValueOnce(new Response('# md', { headers: { 'Content-Disposition': 'attachment; filename="Le mie fonti.json"' } }));
    await expect(downloadFile('/api/x', 'sources.json', texts)).resolves.toBe('Le mie fonti.json');
    fetchMock.mockResolvedValueOnce(new Response('# md'));
    await expect(downloadFile('/api/x', 'sources.json', texts)).resolves.toBe('sources.json');
    expect(clicked.map((c) => c.download)).toEqual(['Le mie fonti.json', 'sources.json']);
  });

  it('fails with the caller texts', async () => {
    const fetchMock = vi.fn<typeof fetch>();
    vi.stubGlobal('fetch', fetchMock);
    fetchMock.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    await expect(downloadFile('/api/x', 'a', texts)).rejects.toEqual(new DownloadError(0, 'unreachable'));
    fetchMock.mockResolvedValueOnce(new Response('no', { status: 502 }));
    await expect(downloadFile('/api/x', 'a', texts)).rejects.toMatchObject({ status: 502, message: 'HTTP 502' });
    // The engine's error text beats the bare status.
    fetchMock.mockResolvedValueOnce(Response.json({ error: { code: 'PDF_FONTS_MISSING', message: 'the fonts are missing' } }, { status: 500 }));
    await expect(downloadFile('/api/x', 'a', texts)).rejects.toMatchObject({ status: 500, message: 'the fonts are missing' });
    fetchMock.mockResolvedValueOnce(Response.json({ detail: 'not an engine error' }, { status: 500 }));
    await expect(downloadFile('/api/x', 'a', texts)).rejects.toMatchObject({ status: 500, message: 'HTTP 500' });
    expect(clicked).toEqual([]);
  });
});
