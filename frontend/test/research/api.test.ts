import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { translate, useLangStore } from '../../src/core/i18n';
import {
  ResearchApiError,
  collapseWhitespace,
  formatDuration,
  isQuotable,
  paragraphLocator,
  quoteMarkdown,
  researchApi,
  transcriptLocator,
} from '../../src/research/api';

// The tables below are written in English, the language every test runs in.
useLangStore.setState({ lang: 'en' });
const fetchMock = vi.fn<typeof fetch>();
beforeEach(() => {
  vi.stubGlobal('fetch', fetchMock);
  useLangStore.setState({ lang: 'en' });
});
afterEach(() => {
  vi.unstubAllGlobals();
  fetchMock.mockReset();
  vi.useRealTimers();
});

const json = (status: number, body: unknown, headers: Record<string, string> = {}) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json', ...headers } });

async function failure(run: () => Promise<unknown>): Promise<ResearchApiError> {
  try {
    await run();
  } catch (err) {
    return err as ResearchApiError;
  }
  throw new Error('the call did not fail');
}

describe('research client requests', () => {
  it.each([
    ['unconfirmed search', () => researchApi.webSearch('a b', false), 'POST', '/api/search/web', { q: 'a b', confirmed: false }],
    ['deep search without context', () => researchApi.webSearch('a', true, { deep: true }), 'POST', '/api/search/web', { q: 'a', confirmed: true, deep: true, contextText: '' }],
    ['remove without force', () => researchApi.remove('s/1', 'm 1', false), 'DELETE', '/api/sources/s%2F1?mapId=m%201', undefined],
    ['remove with force', () => researchApi.remove('s1', 'm1', true), 'DELETE', '/api/sources/s1?mapId=m1&force=true', undefined],
    ['prune preview of NaN days', () => researchApi.prunePreview('m1', NaN), 'GET', '/api/sources/prune-preview?days=NaN&mapId=m1', undefined],
    ['citations with a raw id', () => researchApi.citations('n/1'), 'GET', '/api/sources/citations/n/1', undefined],
    ['suggest with an encoded id', () => researchApi.suggest('n/1'), 'GET', '/api/sources/suggest?nodeId=n%2F1', undefined],
    ['snapshot', () => researchApi.snapshot('s1', 'm1'), 'GET', '/api/sources/s1/snapshot?mapId=m1', undefined],
  ] as const)('%s', async (_name, run, method, url, body) => {
    fetchMock.mockResolvedValueOnce(json(200, {}));
    await run();
    const [sent, init] = fetchMock.mock.calls[0]!;
    expect(sent).toBe(url);
    expect(init?.method).toBe(method);
    if (body === undefined) {
      expect(init?.body).toBeUndefined();
      expect(init?.headers).toBeUndefined();
    } else {
      expect(JSON.parse(String(init?.body))).toEqual(body);
      expect(Object.keys(JSON.parse(String(init?.body)))).toEqual(Object.keys(body));
    }
  });

  const FAILURES: Array<[string, () => Promise<Response>, Record<string, unknown>]> = [
    ['unreachable', () => Promise.reject(new TypeError('Failed to fetch')), { status: 0, code: 'NETWORK', message: 'backend unreachable' }],
    ['HTML failure', async () => new Response('<html>bad gateway</html>', { status: 502 }), { status: 502, code: 'ERROR', message: 'HTTP error 502' }],
    ['database error', async () => json(500, { error: { code: 'DATABASE_ERROR', message: 'SQLITE_BUSY' } }), { status: 500, code: 'DATABASE_ERROR', message: translate('errors.databaseError') }],
    ['cited source', async () => json(409, { error: { code: 'SOURCE_HAS_CITATIONS', message: 'cited', citations: 3, nodes: 2 } }), { status: 409, citations: 3, nodes: 2 }],
    ['only citations', async () => json(409, { error: { code: 'SOURCE_HAS_CITATIONS', message: 'cited', citations: 3, nodes: 'x' } }), { citations: 3, nodes: undefined }],
    ['confirmation', async () => json(428, { error: { code: 'SEARCH_CONFIRMATION_REQUIRED', message: 'confirm', query: 'alpha beta' } }), { status: 428, query: 'alpha beta' }],
    ['missing key', async () => json(400, { error: { code: 'MISSING_API_KEY', message: 'no key', provider: 'brave', apiKeyEnv: 'BRAVE_API_KEY' } }), { code: 'MISSING_API_KEY', message: translate('errors.missingApiKey', { provider: 'brave', env: 'BRAVE_API_KEY' }) }],
  ];
  it.each(FAILURES)('failure: %s', async (_name, answer, expected) => {
    fetchMock.mockImplementationOnce(answer);
    const err = await failure(() => researchApi.remove('s', 'm', false));
    expect(err).toBeInstanceOf(ResearchApiError);
    for (const [key, value] of Object.entries(expected)) expect(err[key as keyof ResearchApiError]).toEqual(value);
  });

  it('downloads the archive under the quoted name, else the default, and releases the address', async () => {
    vi.useFakeTimers();
    const created: string[] = [];
    const revoked: string[] = [];
    const original = { create: URL.createObjectURL, revoke: URL.revokeObjectURL };
    URL.createObjectURL = () => (created.push('blob:1'), 'blob:1');
    URL.revokeObjectURL = (a: string) => void revoked.push(a);
    onTestFinished(() => {
      URL.createObjectURL = original.create;
      URL.revokeObjectURL = original.revoke;
    });
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => undefined);
    const cases: Array<[string | null, string]> = [
      ['attachment; filename="fonti.json"', 'fonti.json'],
      ['attachment; filename=fonti.json', 'archivio-fonti.json'],
      [null, 'archivio-fonti.json'],
    ];
    for (const [header, name] of cases) {
      fetchMock.mockResolvedValueOnce(new Response('{}', { status: 200, headers: header ? { 'Content-Disposition': header } : {} }));
      await expect(researchApi.downloadArchive('m1')).resolves.toBe(name);
    }
    expect(fetchMock.mock.calls[0]![0]).toBe('/api/sources/export?mapId=m1');
    expect(revoked).toEqual([]);
    vi.advanceTimersByTime(2000);
    expect(revoked).toHaveLength(3);
    const failed = new Response('{"error":{"code":"X","message":"nope"}}', { status: 500 });
    const read = vi.spyOn(failed, 'json');
    fetchMock.mockResolvedValueOnce(failed);
    const err = await failure(() => researchApi.downloadArchive('m1'));
    expect([err.code, err.message, err.status]).toEqual(['EXPORT_FAILED', 'export failed (HTTP 500)', 500]);
    expect(read).not.toHaveBeenCalled();
    expect(click).toHaveBeenCalledTimes(3);
  });
});

describe('quotation helpers', () => {
  it('quotable passages are 8 to 5000 characters after trimming', () => {
    expect([' 1234567 ', '12345678', 'x'.repeat(5000), 'x'.repeat(5001)].map(isQuotable)).toEqual([false, true, true, false]);
  });

  it.each([
    [-5, '0:00'],
    [59_999, '0:59'],
    [65_000, '1:05'],
    [3_599_999, '59:59'],
    [3_600_000, '1:00:00'],
    [3_725_000, '1:02:05'],
  ])('formatDuration(%d) = %s', (ms, text) => expect(formatDuration(ms)).toBe(text));

  it('locates a quote by paragraph, case-sensitively, over collapsed white space', () => {
    const snapshot = 'A\n\n   \nB c';
    expect(paragraphLocator(snapshot, 'b c')).toBe('snapshot');
    expect(paragraphLocator(snapshot, 'B   c')).toBe('§2');
    expect(paragraphLocator('one two\n\nthree four', 'two three')).toBe('snapshot');
    expect(collapseWhitespace('\u00a0a\u2003\tb\u3000')).toBe('a b');
  });

  it('locates a transcript passage from the first to the last segment holding it', () => {
    const segments = [
      { startMs: 0, endMs: 5000, text: 'hello there' },
      { startMs: 5000, endMs: 9000, text: 'general hello' },
      { startMs: 5200, endMs: 5900, text: 'only once' },
    ];
    expect(transcriptLocator(segments, 'hello')).toBe('[0:00–0:09]');
    expect(transcriptLocator(segments, 'only once')).toBe('[0:05]');
    expect(transcriptLocator(segments, 'there general')).toBe('transcript');
  });

  it('writes a two-line quote in the interface language', () => {
    expect(quoteMarkdown('Interview', ' the point ', '[1:05–1:12]')).toBe('> "the point"\n> — Transcription "Interview" [1:05–1:12]');
    useLangStore.setState({ lang: 'it' });
    expect(quoteMarkdown('  ', 'il punto', '[0:01]')).toBe('> «il punto»\n> — Trascrizione «trascrizione» [0:01]');
  });
});
