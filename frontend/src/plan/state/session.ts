// The map list and which map is open: list (seeding the examples on the first
// start), create, delete, open and close.
import { formatApiError } from '../../core/errors';
import { useLangStore } from '../../core/i18n';
import type { MapSummary, NodeRecord } from '../../core/records';
import type { PlanApi } from '../api';
import type { EditKit } from './edits';
import { INITIAL } from './initial';
import type { MapState } from './types';

/** Lists the maps; on the very first start the example maps are seeded first, in the interface language. */
export async function listMapsSeeding(client: Pick<PlanApi, 'listMaps' | 'seedExamples'>): Promise<MapSummary[]> {
  const first = await client.listMaps();
  if (!first.firstRunSeed) return first.maps;
  try {
    await client.seedExamples(useLangStore.getState().lang);
  } catch {
    // The examples are an offer; the list is shown without them.
  }
  return (await client.listMaps()).maps;
}

/** What opening or closing a map empties back to the store's first values; the members not named keep theirs. */
const CLOSED_KEYS = [
  'map',
  'nodes',
  'connections',
  'selectedIds',
  'editingNodeId',
  'editingSource',
  'focusNodeId',
  'searchQuery',
  'searchMatchIds',
  'view',
  'docFocusNodeId',
  'assistantPendingProposals',
] as const satisfies ReadonlyArray<keyof MapState>;
const CLOSED: Partial<MapState> = Object.fromEntries(CLOSED_KEYS.map((key) => [key, INITIAL[key]]));

export function sessionActions(kit: EditKit): Pick<MapState, 'refreshMaps' | 'createMap' | 'deleteMap' | 'openMap' | 'closeMap'> {
  const { get, set, client, history, notifyError } = kit;
  /** Counts the openings and closings: only the answer for the latest one is taken. */
  let opening = 0;

  /**
   * Leaves no trace of the map that was open: its records, and the undo steps
   * and drag that hold them in their closures (a large map's would otherwise
   * stay in memory until another map is opened).
   */
  const clear = (extra: Partial<MapState> = {}) => {
    opening++;
    kit.lastDrag = null;
    set({ ...CLOSED, ...history.reset(), dragStart: {}, ...extra });
  };

  const refreshMaps = async () => {
    set({ mapsLoading: true, mapsError: null });
    try {
      const maps = await listMapsSeeding(client);
      set({ maps, mapsLoading: false });
    } catch (err) {
      set({ mapsLoading: false, mapsError: formatApiError(err as Error) });
    }
  };

  return {
    refreshMaps,

    createMap: async (title) => {
      try {
        const { map } = await client.createMap(title);
        await refreshMaps();
        return map;
      } catch (err) {
        notifyError(err);
        return null;
      }
    },

    deleteMap: async (mapId) => {
      try {
        await client.deleteMap(mapId);
      } catch (err) {
        notifyError(err);
        return false;
      }
      if (get().map?.id === mapId) clear();
      await refreshMaps();
      return true;
    },

    openMap: async (mapId) => {
      clear();
      const ticket = opening;
      try {
        const answer = await client.getMap(mapId);
        // A later opening (or a closing) took over while this one loaded.
        if (ticket !== opening) return;
        // Read by the benchmarks: the engine's answer is in, the drawing starts.
        performance.mark('plan-map-arrived');
        // A position the engine refused earlier is shown where the user put it
        // (the next close tries it once more), not where the engine has it.
        const unsaved = kit.positions.unsaved();
        const shown = (n: NodeRecord) => {
          const p = unsaved.get(n.id);
          return p ? { ...n, positionX: p.x, positionY: p.y } : n;
        };
        set({
          map: answer.map,
          nodes: new Map(answer.nodes.map((n) => [n.id, shown(n)])),
          connections: new Map(answer.connections.map((c) => [c.id, c])),
        });
        performance.mark('plan-map-stored');
      } catch {
        // No map is open; the maps page keeps showing the list.
      }
    },

    closeMap: () => clear({ mediaFocusId: null }),
  };
}
