import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLangStore } from '../src/core/i18n';
import {
  ApiError,
  GraphApiError,
  MediaApiError,
  PlanApiError,
  ResearchApiError,
  SyncApiError,
  graphRequest,
  mediaRequest,
  planRequest,
  researchRequest,
  syncRequest,
  type Requester,
} from '../src/core/request';
import records from '../src/core/fixtures/records.json';

const fetchMock = vi.fn<typeof fetch>();
beforeEach(() => {
  vi.stubGlobal('fetch', fetchMock);
  useLangStore.setState({ lang: 'it' });
});
afterEach(() => {
  vi.unstubAllGlobals();
  fetchMock.mockReset();
});

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

async function failure(request: Requester<ApiError>): Promise<ApiError> {
  try {
    await request('GET', '/maps');
  } catch (err) {
    return err as ApiError;
  }
  throw new Error('the request did not fail');
}

// Per client: its error type, its unreachable text and its text for a failing
// answer without a message (Italian, English), and whether its message is the
// engine's own or the formatted error.
const CLIENTS = [
  { name: 'maps', request: planRequest, type: PlanApiError, unreachable: ['backend non raggiungibile', 'backend non raggiungibile'], http500: ['errore HTTP 500', 'errore HTTP 500'], formats: false },
  { name: 'cosmo', request: graphRequest, type: GraphApiError, unreachable: ['backend non raggiungibile', 'backend non raggiungibile'], http500: ['errore HTTP 500', 'errore HTTP 500'], formats: false },
  { name: 'research', request: researchRequest, type: ResearchApiError, unreachable: ['backend non raggiungibile', 'backend unreachable'], http500: ['errore HTTP 500', 'HTTP error 500'], formats: true },
  { name: 'media', request: mediaRequest, type: MediaApiError, unreachable: ['backend non raggiungibile', 'backend unreachable'], http500: ['errore HTTP 500', 'HTTP error 500'], formats: true },
  { name: 'sync', request: syncRequest, type: SyncApiError, unreachable: ['backend non raggiungibile', 'backend unreachable'], http500: ['errore HTTP 500', 'HTTP error 500'], formats: false },
] as const;

describe.each(CLIENTS)('$name client', (client) => {
  it('success: sends JSON with its content type and gives the answer', async () => {
    fetchMock.mockResolvedValueOnce(json(200, { map: records.map }));
    await expect(client.request('POST', '/maps', { title: 'T' })).resolves.toEqual({ map: records.map });
    const [url, init] = fetchMock.mock.calls[0]!;
    expect(url).toBe('/api/maps');
    expect(init).toEqual({ method: 'POST', body: '{"title":"T"}', headers: { 'Content-Type': 'application/json' } });
  });

  it('sends neither body nor content type without a body, and reads a deletion answer', async () => {
    fetchMock.mockResolvedValueOnce(json(200, { ok: true }));
    await expect(client.request('DELETE', '/maps/x')).resolves.toEqual({ ok: true });
    expect(fetchMock.mock.calls[0]![1]).toEqual({ method: 'DELETE' });
  });

  it.each([0, 1] as const)('unreachable engine (language %i): status 0, NETWORK, its own error type', async (langIndex) => {
    useLangStore.setState({ lang: langIndex === 0 ? 'it' : 'en' });
    fetchMock.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    const err = await failure(client.request);
    expect(err).toBeInstanceOf(client.type);
    expect(err).toMatchObject({ status: 0, code: 'NETWORK', message: client.unreachable[langIndex] });
  });

  it.each([
    ['not JSON', () => new Response('<html>boom</html>', { status: 500 })],
    ['empty', () => new Response(null, { status: 500 })],
    ['JSON without error', () => json(500, { message: 'x' })],
    ['error that is a text', () => json(500, { error: 'boom' })],
    ['error that is a list', () => json(500, { error: ['boom'] })],
    ['error that is null', () => json(500, { error: null })],
  ])('a failing answer whose body is %s gives ERROR and the status text', async (_label, answer) => {
    for (const [i, lang] of (['it', 'en'] as const).entries()) {
      useLangStore.setState({ lang });
      fetchMock.mockResolvedValueOnce(answer());
      const err = await failure(client.request);
      expect(err).toBeInstanceOf(client.type);
      expect(err).toMatchObject({ status: 500, code: 'ERROR', message: client.http500[i] });
    }
  });

  it('a failing JSON answer gives its status, code and message', async () => {
    useLangStore.setState({ lang: 'en' });
    fetchMock.mockResolvedValueOnce(json(400, records.errorBodies.missingApiKey));
    const err = await failure(client.request);
    expect(err).toMatchObject({ status: 400, code: 'MISSING_API_KEY' });
    expect(err.message).toBe(
      client.formats ? 'Provider openai: API key required (env OPENAI_API_KEY or request body)' : 'API key mancante per openai',
    );
  });

  it('an error object without code or message keeps ERROR and the status text', async () => {
    fetchMock.mockResolvedValueOnce(json(503, { error: {} }));
    const err = await failure(client.request);
    expect(err.code).toBe('ERROR');
    // The formatting clients format the error object itself: without message or code it is errors.unknown.
    expect(err.message).toBe(client.formats ? 'errore' : client.http500[0].replace('500', '503'));
  });

  it('a success whose body is not JSON fails with the reader error', async () => {
    fetchMock.mockResolvedValueOnce(new Response('not json', { status: 200 }));
    await expect(client.request('GET', '/x')).rejects.toBeInstanceOf(SyntaxError);
  });
});

describe('research client extras', () => {
  it('takes query, citations and nodes from the error when they have the right type', async () => {
    fetchMock.mockResolvedValueOnce(json(428, records.errorBodies.searchNeedsConfirmation));
    const confirm = (await failure(researchRequest)) as ResearchApiError;
    expect(confirm).toMatchObject({ status: 428, query: 'Vasari Vite 1550' });

    fetchMock.mockResolvedValueOnce(json(409, records.errorBodies.sourceHasCitations));
    const cited = (await failure(researchRequest)) as ResearchApiError;
    expect(cited).toMatchObject({ status: 409, code: 'SOURCE_HAS_CITATIONS', citations: 3, nodes: 2 });

    fetchMock.mockResolvedValueOnce(json(409, { error: { code: 'SOURCE_HAS_CITATIONS', message: 'm', citations: '3' } }));
    const wrong = (await failure(researchRequest)) as ResearchApiError;
    expect(wrong.citations).toBeUndefined();
    expect(wrong.query).toBeUndefined();
  });
});

describe('raw requests', () => {
  it('do not read the success body and fail like the others', async () => {
    const answer = new Response(null, { status: 204 });
    fetchMock.mockResolvedValueOnce(answer);
    await expect(mediaRequest.raw('DELETE', '/media/x')).resolves.toBe(answer);
    fetchMock.mockResolvedValueOnce(json(404, { error: { code: 'NOT_FOUND', message: 'gone' } }));
    await expect(syncRequest.raw('DELETE', '/sync/storage')).rejects.toMatchObject({ status: 404, code: 'NOT_FOUND', message: 'gone' });
  });
});
