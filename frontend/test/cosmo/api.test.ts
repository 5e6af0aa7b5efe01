import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiUrl } from '../../src/core/api';
import { clearSimilarHits, GraphApiError, graphApi } from '../../src/cosmo/api';

const fetchMock = vi.fn<typeof fetch>();
beforeEach(() => {
  vi.stubGlobal('fetch', fetchMock);
  clearSimilarHits();
});
afterEach(() => {
  vi.unstubAllGlobals();
  fetchMock.mockReset();
});

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

function sent(i = 0): [string, string, unknown] {
  const [url, init] = fetchMock.mock.calls[i]!;
  return [String(url), init?.method ?? 'GET', init?.body === undefined ? undefined : JSON.parse(String(init.body))];
}

describe('graph client', () => {
  it.each([
    ['metrics', () => graphApi.metrics('m1'), { degree: [] }, ['/api/maps/m1/metrics', 'GET', undefined], { degree: [] }],
    ['search', () => graphApi.search('stelle'), { hits: [{ kind: 'node' }] }, ['/api/search', 'POST', { q: 'stelle', limit: 20 }], [{ kind: 'node' }]],
    ['search in a map', () => graphApi.search('x', 5, 'm1'), { hits: [] }, ['/api/search', 'POST', { q: 'x', limit: 5, mapId: 'm1' }], []],
    ['reindex', () => graphApi.reindex('w1'), { ok: true }, ['/api/search/reindex', 'POST', { workspaceId: 'w1' }], undefined],
    [
      'reindexProgress',
      () => graphApi.reindexProgress('w1'),
      { running: true, done: 3, total: 9 },
      ['/api/search/reindex?workspaceId=w1', 'GET', undefined],
      { running: true, done: 3, total: 9 },
    ],
    [
      'createConnection',
      () => graphApi.createConnection({ mapId: 'm', sourceId: 'a', targetId: 'b', qualifier: 'relates' }),
      { connection: { id: 'c1' } },
      ['/api/connections', 'POST', { mapId: 'm', sourceId: 'a', targetId: 'b', qualifier: 'relates' }],
      { id: 'c1' },
    ],
  ] as [string, () => Promise<unknown>, unknown, [string, string, unknown], unknown][])(
    '%s sends its request and reads its answer',
    async (_, call, answer, [path, method, body], want) => {
      fetchMock.mockResolvedValueOnce(json(200, answer));
      expect(await call()).toEqual(want);
      expect(sent()).toEqual([apiUrl(path), method, body]);
    },
  );

  it('fails with the engine message, or the fixed texts', async () => {
    fetchMock.mockResolvedValueOnce(json(409, { error: { code: 'CONFLICT', message: 'already connected' } }));
    await expect(graphApi.createConnection({ mapId: 'm', sourceId: 'a', targetId: 'b', qualifier: 'q' })).rejects.toMatchObject({
      status: 409,
      code: 'CONFLICT',
      message: 'already connected',
    });
    fetchMock.mockResolvedValueOnce(new Response('oops', { status: 502 }));
    await expect(graphApi.search('x')).rejects.toMatchObject({ status: 502, message: 'errore HTTP 502' });
    fetchMock.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    await expect(graphApi.reindex('w')).rejects.toMatchObject({ status: 0, code: 'NETWORK', message: 'backend non raggiungibile' });
  });
});

describe('similarHits', () => {
  it('keeps answers, even empty ones, until the cache is cleared', async () => {
    fetchMock.mockResolvedValueOnce(json(200, { hits: [] }));
    expect(await graphApi.similarHits('n1')).toEqual([]);
    expect(await graphApi.similarHits('n1')).toEqual([]);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(sent()[0]).toBe(apiUrl('/api/search/similar/n1?limit=10'));
    clearSimilarHits();
    fetchMock.mockResolvedValueOnce(json(200, { hits: [{ nodeId: 'n2', score: 0.5 }] }));
    expect(await graphApi.similarHits('n1', 4)).toEqual([{ nodeId: 'n2', score: 0.5 }]);
    expect(sent(1)[0]).toBe(apiUrl('/api/search/similar/n1?limit=4'));
  });

  it('gives nothing for a node not indexed and asks again next time; other failures pass on', async () => {
    fetchMock.mockResolvedValueOnce(json(404, { error: { code: 'NOT_FOUND', message: 'node not indexed' } }));
    expect(await graphApi.similarHits('n1')).toBeNull();
    fetchMock.mockResolvedValueOnce(json(500, { error: { code: 'INTERNAL', message: 'boom' } }));
    const err = await graphApi.similarHits('n1').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(GraphApiError);
    expect(err).toMatchObject({ status: 500 });
    fetchMock.mockResolvedValueOnce(json(200, { hits: [] }));
    expect(await graphApi.similarHits('n1')).toEqual([]);
    expect(fetchMock).toHaveBeenCalledTimes(3);
  });
});

describe('similarHitsMany', () => {
  it('asks only for the nodes not held, a hundred at a time, and keeps what it learns like similarHits', async () => {
    fetchMock.mockResolvedValueOnce(json(200, { hits: [{ nodeId: 'x', score: 0.2 }] }));
    await graphApi.similarHits('held');
    const ids = ['held', ...Array.from({ length: 150 }, (_, i) => `n${i}`)];
    fetchMock.mockImplementation(async (_url, init) => {
      const { nodeIds } = JSON.parse(String(init?.body)) as { nodeIds: string[] };
      return json(200, { lists: nodeIds.map((nodeId) => ({ nodeId, hits: nodeId === 'n7' ? null : [{ nodeId: 'held', score: 0.5 }] })) });
    });
    const lists = await graphApi.similarHitsMany(ids, 10);
    const bodies = fetchMock.mock.calls.slice(1).map(([url, init]) => [String(url), JSON.parse(String(init?.body))]);
    expect(bodies.map(([url]) => url)).toEqual([apiUrl('/api/search/similar'), apiUrl('/api/search/similar')]);
    expect(bodies.map(([, b]) => [b.nodeIds.length, b.limit])).toEqual([[100, 10], [50, 10]]);
    expect(bodies.flatMap(([, b]) => b.nodeIds)).not.toContain('held');
    expect([...lists.keys()]).toEqual(ids);
    expect(lists.get('held')).toEqual([{ nodeId: 'x', score: 0.2 }]);
    expect(lists.get('n7')).toBeNull();
    // Lists are kept; a node not indexed is asked again.
    fetchMock.mockClear();
    fetchMock.mockResolvedValueOnce(json(200, { lists: [{ nodeId: 'n7', hits: [] }] }));
    await graphApi.similarHitsMany(['n1', 'n7']);
    expect(sent()[2]).toEqual({ nodeIds: ['n7'], limit: 10 });
    expect(await graphApi.similarHits('n7')).toEqual([]);
    fetchMock.mockReset();
    fetchMock.mockResolvedValueOnce(json(500, { error: { code: 'INTERNAL', message: 'boom' } }));
    await expect(graphApi.similarHitsMany(['other'])).rejects.toBeInstanceOf(GraphApiError);
  });
});
