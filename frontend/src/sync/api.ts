// The sync client: the engine's sync endpoints and their records.
import { syncRequest } from '../core/request';

export { SyncApiError } from '../core/request';

/** The saved storage as the engine shows it: `type` and the members it chooses, never secrets. */
export interface MaskedStorage {
  type: 'webdav' | 's3' | string;
  [member: string]: unknown;
}

export interface SyncMapEntry {
  mapId: string;
  title: string;
  /** Milliseconds since the epoch; absent or not a number while never synchronised. */
  syncedAt?: number | null;
  pending: { lastError: string } | null;
  /** While a synchronisation of the map moves media files: bytes moved, of those to move. */
  transfer?: { done: number; total: number } | null;
}

export interface SyncStatus {
  storage: { id: string; masked: MaskedStorage } | null;
  keyReady?: boolean;
  maps: SyncMapEntry[];
  pending: Array<{ lastError: string }>;
}

export interface SyncReport {
  adopted: boolean;
  apply: { upsertedNodes: number; deletedNodes: number; upsertedConnections: number; deletedConnections: number };
  conflicts: unknown[];
  mediaPushed: unknown[];
  mediaPulled: unknown[];
  notes: string[];
}

export type StorageConfig =
  | { type: 'webdav'; url: string; username: string; password: string; prefix: string }
  | {
      type: 's3';
      endpoint: string;
      region: string;
      bucket: string;
      accessKeyId: string;
      secretAccessKey: string;
      prefix: string;
      forcePathStyle: boolean;
    };

export interface TestResult {
  ok: unknown;
  error?: string;
}

export interface DrainResult {
  ok: boolean;
  error?: string;
}

export const syncApi = {
  status: () => syncRequest<SyncStatus>('GET', '/sync'),
  saveStorage: (config: StorageConfig) => syncRequest<unknown>('PUT', '/sync/storage', config),
  clearStorage: async (): Promise<void> => {
    await syncRequest.raw('DELETE', '/sync/storage');
  },
  testStorage: () => syncRequest<TestResult>('POST', '/sync/test', {}),
  activatePassphrase: (passphrase: string) => syncRequest<unknown>('POST', '/sync/passphrase', { passphrase }),
  syncMap: (mapId: string, passphrase: string) =>
    syncRequest<SyncReport>('POST', '/sync/maps/' + encodeURIComponent(mapId), { passphrase }),
  drain: (passphrase: string) => syncRequest<{ results: DrainResult[] }>('POST', '/sync/drain', { passphrase }),
};
