// The sync store: the last status, the passphrase (memory only) and the
// actions of the sync page, each answering a result instead of throwing.
import { create } from 'zustand';
import { formatApiError } from '../core/errors';
import { syncApi, type DrainResult, type StorageConfig, type SyncReport, type SyncStatus } from './api';

export interface SyncResult {
  ok: boolean;
  error?: string;
}

interface SyncState {
  status: SyncStatus | null;
  error: string | null;
  passphrase: string;
  setPassphrase: (text: string) => void;
  load: () => Promise<void>;
  saveStorage: (config: StorageConfig) => Promise<SyncResult>;
  clearStorage: () => Promise<SyncResult>;
  testStorage: () => Promise<{ ok: unknown; error?: string }>;
  activateKey: () => Promise<SyncResult>;
  syncNow: (mapId: string) => Promise<SyncResult & { report?: SyncReport }>;
  drain: () => Promise<SyncResult & { results?: DrainResult[] }>;
}

/** The text of anything thrown by the client. */
function errorText(err: unknown): string {
  if (err instanceof Error) return formatApiError(err as Error & { code?: unknown });
  return formatApiError({ message: String(err) });
}

export const useSyncStore = create<SyncState>()((set, get) => {
  /** Runs a change; on success loads the status again (a failure is answered without a reload). */
  const changeThenLoad = async (change: () => Promise<unknown>): Promise<SyncResult> => {
    try {
      await change();
    } catch (err) {
      return { ok: false, error: errorText(err) };
    }
    await get().load();
    return { ok: true };
  };

  return {
    status: null,
    error: null,
    passphrase: '',

    setPassphrase: (text) => set({ passphrase: text }),

    load: async () => {
      try {
        const status = await syncApi.status();
        set({ status, error: null });
      } catch (err) {
        set({ error: errorText(err) });
      }
    },

    saveStorage: (config) => changeThenLoad(() => syncApi.saveStorage(config)),

    clearStorage: () => changeThenLoad(() => syncApi.clearStorage()),

    testStorage: async () => {
      try {
        return await syncApi.testStorage();
      } catch (err) {
        return { ok: false, error: errorText(err) };
      }
    },

    activateKey: () => changeThenLoad(() => syncApi.activatePassphrase(get().passphrase)),

    syncNow: async (mapId) => {
      let report: SyncReport;
      try {
        report = await syncApi.syncMap(mapId, get().passphrase);
      } catch (err) {
        // The failed sync waits in the queue now: show its entry at once.
        await get().load();
        return { ok: false, error: errorText(err) };
      }
      await get().load();
      return { ok: true, report };
    },

    drain: async () => {
      let results: DrainResult[];
      try {
        results = (await syncApi.drain(get().passphrase)).results;
      } catch (err) {
        return { ok: false, error: errorText(err) };
      }
      await get().load();
      return { ok: true, results };
    },
  };
});
