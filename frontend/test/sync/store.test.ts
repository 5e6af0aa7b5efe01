import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLangStore } from '../../src/core/i18n';
import type { SyncReport } from '../../src/sync/api';
import { formatSyncDate, syncReportText } from '../../src/sync/format';
import { useSyncStore } from '../../src/sync/store';

/** The engine as the store sees it: one answer per "METHOD /path", every request recorded. */
type Answer = { status: number; body?: unknown; text?: string } | 'unreachable';
const answers = new Map<string, Answer>();
const sent: Array<{ key: string; body: unknown }> = [];
const STATUS = { storage: null, keyReady: false, maps: [], pending: [] };

beforeEach(() => {
  answers.clear();
  sent.length = 0;
  answers.set('GET /api/sync', { status: 200, body: STATUS });
  useSyncStore.setState(useSyncStore.getInitialState(), true);
  useLangStore.setState({ lang: 'en' });
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      const key = `${init?.method ?? 'GET'} ${new URL(String(input), 'http://engine').pathname}`;
      sent.push({ key, body: init?.body === undefined ? undefined : JSON.parse(String(init.body)) });
      const answer = answers.get(key) ?? { status: 404, body: { error: { code: 'NOT_FOUND', message: 'no ' + key } } };
      if (answer === 'unreachable') throw new TypeError('Failed to fetch');
      return new Response(answer.text ?? JSON.stringify(answer.body), { status: answer.status });
    }),
  );
});

const report = (over: Partial<SyncReport> = {}): SyncReport => ({
  adopted: false,
  apply: { upsertedNodes: 0, deletedNodes: 0, upsertedConnections: 0, deletedConnections: 0 },
  conflicts: [],
  mediaPushed: [],
  mediaPulled: [],
  notes: [],
  ...over,
});

describe('syncReportText', () => {
  it.each([
    ['no change', report(), '+0 nodes / −0'],
    ['one upserted connection', report({ apply: { upsertedNodes: 2, deletedNodes: 1, upsertedConnections: 1, deletedConnections: 0 } }), '+2 nodes / −1 · links +1 / −0'],
    ['adopted first', report({ adopted: true }), 'map adopted from storage · +0 nodes / −0'],
    [
      'conflicts, media and the first note only',
      report({ conflicts: [{}, {}], mediaPushed: [{}], mediaPulled: [{}, {}, {}], notes: ['first note', 'second note'] }),
      '+0 nodes / −0 · 2 conflicts resolved (LWW) · 1 media uploaded · 3 media downloaded · first note',
    ],
  ])('%s', (_name, value, expected) => {
    expect(syncReportText(value)).toBe(expected);
  });
});

describe('formatSyncDate', () => {
  const tz = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = 'UTC';
  });
  afterAll(() => {
    process.env.TZ = tz;
  });
  it('says "never synced" for anything but a number, and formats 0 as the epoch in each language', () => {
    expect(formatSyncDate(undefined)).toBe('never synced');
    expect(formatSyncDate(null)).toBe('never synced');
    expect(formatSyncDate(0)).toBe('Jan 1, 1970, 12:00 AM');
    useLangStore.setState({ lang: 'it' });
    expect(formatSyncDate('0')).toBe('mai sincronizzata');
    expect(formatSyncDate(0)).toBe('1 gen 1970, 00:00');
  });
});

describe('useSyncStore actions', () => {
  const st = () => useSyncStore.getState();
  const loads = () => sent.filter((r) => r.key === 'GET /api/sync').length;

  it('load keeps the old status on failure and records the error until a load succeeds', async () => {
    await st().load();
    expect(st().status).toEqual(STATUS);
    answers.set('GET /api/sync', 'unreachable');
    await st().load();
    expect(st().status).toEqual(STATUS);
    expect(st().error).toBe('backend unreachable');
    answers.set('GET /api/sync', { status: 500, text: 'not json' });
    await st().load();
    expect(st().error).toBe('HTTP error 500');
    answers.set('GET /api/sync', { status: 200, body: STATUS });
    await st().load();
    expect(st().error).toBeNull();
  });

  it('syncNow reloads the status even when it fails; drain and saves do not reload on failure', async () => {
    answers.set('POST /api/sync/maps/m%201', { status: 504, body: { error: { code: 'SYNC_STORAGE_UNREACHABLE', message: 'cannot reach the storage' } } });
    expect(await st().syncNow('m 1')).toEqual({ ok: false, error: 'cannot reach the storage' });
    expect(loads()).toBe(1);

    answers.set('POST /api/sync/drain', { status: 500, body: { error: { code: 'INTERNAL', message: 'boom' } } });
    expect(await st().drain()).toEqual({ ok: false, error: 'boom' });
    answers.set('PUT /api/sync/storage', { status: 400, body: { error: { code: 'VALIDATION', message: 'url must be an http or https address' } } });
    expect(await st().saveStorage({ type: 'webdav', url: 'x', username: '', password: '', prefix: '' })).toEqual({
      ok: false,
      error: 'url must be an http or https address',
    });
    expect(loads()).toBe(1);

    answers.set('POST /api/sync/drain', { status: 200, body: { results: [{ ok: true }] } });
    expect(await st().drain()).toEqual({ ok: true, results: [{ ok: true }] });
    answers.set('DELETE /api/sync/storage', { status: 200, text: '' });
    expect(await st().clearStorage()).toEqual({ ok: true });
    expect(loads()).toBe(3);
  });

  it('a wrong passphrase gets its own text; the passphrase stays and goes with the next sync', async () => {
    st().setPassphrase('  typed  ');
    answers.set('POST /api/sync/passphrase', { status: 403, body: { error: { code: 'SYNC_WRONG_PASSPHRASE', message: 'engine words' } } });
    expect(await st().activateKey()).toEqual({ ok: false, error: 'wrong passphrase: it does not match the key already used on this storage' });
    expect(loads()).toBe(0);
    expect(st().passphrase).toBe('  typed  ');
    answers.set('POST /api/sync/maps/abc', { status: 200, body: report({ adopted: true }) });
    const result = await st().syncNow('abc');
    expect(result.ok).toBe(true);
    expect(result.report?.adopted).toBe(true);
    expect(sent.find((r) => r.key === 'POST /api/sync/maps/abc')?.body).toEqual({ passphrase: '  typed  ' });
  });

  it('testStorage passes the engine answer through, and a failed request becomes ok false', async () => {
    answers.set('POST /api/sync/test', { status: 200, body: { ok: false, error: 'the WebDAV server refused the credentials' } });
    expect(await st().testStorage()).toEqual({ ok: false, error: 'the WebDAV server refused the credentials' });
    expect(sent.at(-1)?.body).toEqual({});
    answers.set('POST /api/sync/test', 'unreachable');
    expect(await st().testStorage()).toEqual({ ok: false, error: 'backend unreachable' });
  });
});
