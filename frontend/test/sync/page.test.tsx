import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLangStore } from '../../src/core/i18n';
import type { SyncStatus } from '../../src/sync/api';
import { SyncPage, TRANSFER_POLL_MS } from '../../src/sync/SyncPage';
import { useSyncStore } from '../../src/sync/store';

type Answer = { status: number; body: unknown };
type Handler = (body: unknown) => Answer | Promise<Answer>;
const routes = new Map<string, Handler>();
const sent: Array<{ key: string; body: unknown }> = [];
let status: SyncStatus;

const MAPS = [
  { mapId: 'm1', title: 'First map', syncedAt: null, pending: null },
  { mapId: 'm2', title: 'Second map', syncedAt: 0, pending: null },
];
const WEBDAV = { id: 'abc123', masked: { type: 'webdav', url: 'https://dav.example.com/', username: 'me', prefix: 'velm' } };

beforeEach(() => {
  routes.clear();
  sent.length = 0;
  status = { storage: null, keyReady: false, maps: MAPS, pending: [] };
  useSyncStore.setState(useSyncStore.getInitialState(), true);
  useLangStore.setState({ lang: 'en' });
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      const key = `${init?.method ?? 'GET'} ${new URL(String(input), 'http://engine').pathname}`;
      const body = init?.body === undefined ? undefined : JSON.parse(String(init.body));
      sent.push({ key, body });
      const handler = key === 'GET /api/sync' ? () => ({ status: 200, body: status }) : routes.get(key);
      const answer = await (handler ? handler(body) : { status: 404, body: { error: { code: 'NOT_FOUND', message: key } } });
      return new Response(JSON.stringify(answer.body), { status: answer.status });
    }),
  );
});
afterEach(cleanup);

const ok = (body: unknown) => () => ({ status: 200, body });
const byId = (id: string) => screen.getByTestId(id);
const type = (id: string, value: string) => fireEvent.change(byId(id), { target: { value } });
const requests = (key: string) => sent.filter((r) => r.key === key);

async function show() {
  const view = render(<SyncPage />);
  await screen.findByTestId('sync-map-row-m1');
  return view;
}

describe('sync page', () => {
  it('without a storage: the form, maps listed with disabled sync buttons; the status is loaded once', async () => {
    const view = await show();
    expect(byId('sync-storage-form')).toBeTruthy();
    expect(screen.queryByText('Cancel')).toBeNull();
    expect(screen.getByText('Configure storage to sync your maps.')).toBeTruthy();
    expect(byId('sync-map-row-m1').textContent).toContain('last sync: never synced');
    expect(byId('sync-map-row-m2').textContent).not.toContain('never synced');
    expect((byId('sync-now-m1') as HTMLButtonElement).disabled).toBe(true);
    expect((byId('sync-passphrase-btn') as HTMLButtonElement).disabled).toBe(true);
    // Blanks are a passphrase: the key button wakes up.
    type('sync-passphrase-input', '   ');
    expect((byId('sync-passphrase-btn') as HTMLButtonElement).disabled).toBe(false);
    expect(screen.queryByTestId('sync-pending-badge')).toBeNull();
    expect(screen.queryByTestId('sync-drain-btn')).toBeNull();
    view.unmount();
    await show();
    expect(requests('GET /api/sync')).toHaveLength(1);
  });

  it('S3 save and test: trimmed fields, blank region as us-east-1, secret as typed; the form gives way to the settings', async () => {
    routes.set('PUT /api/sync/storage', (body) => {
      status = { ...status, storage: { id: 's3id', masked: { type: 's3', endpoint: 'http://127.0.0.1:9000/', bucket: 'velm' } } };
      return { status: 200, body: { storage: status.storage } };
    });
    routes.set('POST /api/sync/test', ok({ ok: true }));
    await show();
    fireEvent.change(byId('sync-type-select'), { target: { value: 's3' } });
    type('sync-url-input', ' http://127.0.0.1:9000 ');
    type('sync-bucket-input', ' velm ');
    type('sync-user-input', ' KEYID ');
    type('sync-secret-input', ' s3cr3t ');
    type('sync-region-input', '   ');
    fireEvent.click(byId('sync-pathstyle-input'));
    fireEvent.click(byId('sync-save-btn'));
    await waitFor(() => expect(byId('sync-test-result').textContent).toBe('connection OK — storage ready'));
    expect(requests('PUT /api/sync/storage')[0]?.body).toEqual({
      type: 's3',
      endpoint: 'http://127.0.0.1:9000',
      region: 'us-east-1',
      bucket: 'velm',
      accessKeyId: 'KEYID',
      secretAccessKey: ' s3cr3t ',
      prefix: 'velmorant',
      forcePathStyle: true,
    });
    expect(screen.queryByTestId('sync-storage-form')).toBeNull();
    expect(byId('sync-storage').textContent).toContain('bucket: velm');
    expect(byId('sync-storage-id').textContent).toBe('s3id');
  });

  it('a failed save shows its error and is not tested; a failed test after a save says so', async () => {
    routes.set('PUT /api/sync/storage', () => ({ status: 400, body: { error: { code: 'VALIDATION', message: 'url must be an http or https address' } } }));
    await show();
    type('sync-url-input', 'dav.example.com');
    fireEvent.click(byId('sync-save-btn'));
    await waitFor(() => expect(byId('sync-storage-error').textContent).toBe('url must be an http or https address'));
    expect(requests('POST /api/sync/test')).toHaveLength(0);

    routes.set('PUT /api/sync/storage', ok({}));
    routes.set('POST /api/sync/test', ok({ ok: false, error: 'cannot reach the storage' }));
    fireEvent.click(byId('sync-save-btn'));
    await waitFor(() => expect(byId('sync-test-result').textContent).toBe('saved, BUT the test failed: cannot reach the storage'));
    expect(requests('PUT /api/sync/storage')[1]?.body).toEqual({ type: 'webdav', url: 'dav.example.com', username: '', password: '', prefix: 'velmorant' });
  });

  it('replace fills the shown settings but never the secrets; cancel keeps the settings', async () => {
    status = { ...status, storage: { id: 'x', masked: { type: 'webdav', url: 'https://dav.example.com/', username: 'me' } } };
    await show();
    fireEvent.click(byId('sync-edit-btn'));
    expect((byId('sync-url-input') as HTMLInputElement).value).toBe('https://dav.example.com/');
    expect((byId('sync-user-input') as HTMLInputElement).value).toBe('me');
    expect((byId('sync-secret-input') as HTMLInputElement).value).toBe('');
    expect((byId('sync-prefix-input') as HTMLInputElement).value).toBe('');
    fireEvent.click(screen.getByText('Cancel'));
    expect(screen.queryByTestId('sync-storage-form')).toBeNull();
  });

  it('removal asks first: declining sends nothing, confirming removes and resets the form', async () => {
    status = { ...status, storage: WEBDAV };
    routes.set('DELETE /api/sync/storage', () => {
      status = { ...status, storage: null };
      return { status: 200, body: { removed: true } };
    });
    await show();
    fireEvent.click(byId('sync-remove-btn'));
    expect(screen.getByRole('dialog').textContent).toContain('Remove the storage configuration?');
    fireEvent.click(screen.getByRole('button', { name: /cancel/i }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(requests('DELETE /api/sync/storage')).toHaveLength(0);
    expect(byId('sync-storage').textContent).toContain('velm');

    fireEvent.click(byId('sync-remove-btn'));
    fireEvent.click(byId('sync-remove-confirm'));
    await waitFor(() => expect(byId('sync-storage-form')).toBeTruthy());
    expect(requests('DELETE /api/sync/storage')).toHaveLength(1);
    expect((byId('sync-prefix-input') as HTMLInputElement).value).toBe('velmorant');
  });

  it('per-map reports replace each other; the queue shows a badge and a drain that reports its count', async () => {
    status = { ...status, storage: WEBDAV, keyReady: true };
    let n = 0;
    routes.set('POST /api/sync/maps/m1', () => {
      n += 1;
      if (n === 1) return ok({ adopted: false, apply: { upsertedNodes: n, deletedNodes: 0, upsertedConnections: 0, deletedConnections: 0 }, conflicts: [], mediaPushed: [], mediaPulled: [], notes: [] })();
      status = { ...status, maps: [{ ...MAPS[0]!, pending: { lastError: 'storage down' } }, MAPS[1]!], pending: [{ lastError: 'storage down' }, { lastError: 'b' }, { lastError: 'c' }] };
      return { status: 504, body: { error: { code: 'SYNC_STORAGE_UNREACHABLE', message: 'cannot reach the storage' } } };
    });
    routes.set('POST /api/sync/maps/m2', ok({ adopted: true, apply: { upsertedNodes: 0, deletedNodes: 0, upsertedConnections: 0, deletedConnections: 0 }, conflicts: [], mediaPushed: [], mediaPulled: [], notes: [] }));
    routes.set('POST /api/sync/drain', ok({ results: [{ ok: false, error: 'still down' }, { ok: true }, { ok: false, error: 'other' }] }));
    await show();
    expect(byId('sync-key-badge').textContent).toBe('key active on this device');
    type('sync-passphrase-input', 'pw');
    fireEvent.click(byId('sync-now-m1'));
    await waitFor(() => expect(byId('sync-report-m1').textContent).toBe('+1 nodes / −0'));
    fireEvent.click(byId('sync-now-m2'));
    await waitFor(() => expect(byId('sync-report-m2').textContent).toBe('map adopted from storage · +0 nodes / −0'));
    fireEvent.click(byId('sync-now-m1'));
    await waitFor(() => expect(byId('sync-report-m1').textContent).toBe('cannot reach the storage'));
    expect(byId('sync-report-m2').textContent).toContain('adopted');
    expect(byId('sync-pending-badge').textContent).toBe('3 in queue (offline)');
    expect(byId('sync-pending-badge').getAttribute('title')).toBe('storage down');
    expect(byId('sync-map-pending-m1').textContent).toBe('in queue');
    fireEvent.click(byId('sync-drain-btn'));
    await waitFor(() => expect(byId('sync-drain-result').textContent).toBe('retried 3 syncs: 1 succeeded, 2 still in queue (still down)'));
    expect(requests('POST /api/sync/drain')[0]?.body).toEqual({ passphrase: 'pw' });
  });

  it('while a sync moves media files, its row shows how far; the line goes with the report', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    try {
      status = { ...status, storage: WEBDAV, keyReady: true };
      let finish: (answer: Answer) => void = () => {};
      routes.set('POST /api/sync/maps/m1', () => new Promise<Answer>((resolve) => (finish = resolve)));
      await show();
      type('sync-passphrase-input', 'pw');
      fireEvent.click(byId('sync-now-m1'));
      await waitFor(() => expect(requests('POST /api/sync/maps/m1')).toHaveLength(1));
      status = { ...status, maps: [{ ...MAPS[0]!, transfer: { done: 3 * 1024 * 1024, total: 120 * 1024 * 1024 } }, MAPS[1]!] };
      vi.advanceTimersByTime(TRANSFER_POLL_MS);
      await waitFor(() => expect(byId('sync-transfer-m1').textContent).toBe('media files: 3.0 of 120 MB'));
      expect(screen.queryByTestId('sync-transfer-m2')).toBeNull();
      finish(ok({ adopted: false, apply: { upsertedNodes: 0, deletedNodes: 0, upsertedConnections: 0, deletedConnections: 0 }, conflicts: [], mediaPushed: ['x', 'y'], mediaPulled: [], notes: [] })());
      await waitFor(() => expect(byId('sync-report-m1').textContent).toBe('+0 nodes / −0 · 2 media uploaded'));
      expect(screen.queryByTestId('sync-transfer-m1')).toBeNull();
      // No more asking once the sync is over.
      const asked = requests('GET /api/sync').length;
      vi.advanceTimersByTime(3 * TRANSFER_POLL_MS);
      expect(requests('GET /api/sync')).toHaveLength(asked);
    } finally {
      vi.useRealTimers();
    }
  });
});
