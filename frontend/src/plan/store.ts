// The maps feature's shared state: the map list, the open map with its nodes and
// connections, selection, title editing and search, undo and redo, the canvas
// viewport, notices, and the hand-offs between the editor's views and panels.
//
// Every map change goes to the engine first and the store takes its answer.
// Only positions change locally first; they are saved 500 ms after the last change.
// The parts, each with one job, live in ./state; this module puts them together.
import { create } from 'zustand';
import { onBeforeClose } from '../core/closing';
import { translate } from '../core/i18n';
import { planApi, type PlanApi } from './api';
import { arrangeActions } from './state/arrange';
import { connectionActions } from './state/connections';
import { createEditKit } from './state/edits';
import { createHistory } from './state/history';
import { INITIAL } from './state/initial';
import { createPositionSaver } from './state/positions';
import { selectionActions } from './state/selection';
import { listMapsSeeding, sessionActions } from './state/session';
import { treeActions } from './state/tree';
import type { MapState } from './state/types';

export type {
  AssistantPreseed,
  CosmoSummary,
  CreateNodeOptions,
  EditingSource,
  EditorView,
  FlashMessage,
  MapState,
  Point,
  UndoEntry,
  Viewport,
} from './state/types';
export { POSITION_SAVE_DELAY_MS } from './state/positions';

/** A map store talking to the engine through `client`. */
export function createMapStore(client: PlanApi) {
  let flushPositions: () => Promise<void> = async () => {};
  let saveAllPositions: () => Promise<void> = async () => {};
  let waitingPositions: () => string[] = () => [];
  const store = create<MapState>()((set, get) => {
    const notify = (message: string, kind: 'info' | 'error' = 'info') => set({ flash: { message, kind } });
    const history = createHistory({ get, set, notify });
    const positions = createPositionSaver({
      client,
      onError: (message) => notify(translate('plan.positionNotSaved', { message }), 'error'),
    });
    flushPositions = positions.flush;
    saveAllPositions = positions.saveAll;
    waitingPositions = positions.pendingIds;
    const kit = createEditKit(get, set, client, history, positions);
    return {
      ...INITIAL,
      ...sessionActions(kit),
      ...treeActions(kit),
      openAssistant: (preseed) => set((s) => ({ assistantPreseed: preseed ?? null, assistantOpenTick: s.assistantOpenTick + 1 })),
      consumeAssistantPreseed: () => set({ assistantPreseed: null }),
      setAssistantPendingProposals: (count) => set({ assistantPendingProposals: count }),
      setView: (view) => set({ view }),
      openDocumentAt: (nodeId) => set({ view: 'document', docFocusNodeId: nodeId }),
      consumeDocFocus: () => set({ docFocusNodeId: null }),
      openMediaDetail: (mediaId) => set((s) => ({ mediaFocusId: mediaId, mediaOpenTick: s.mediaOpenTick + 1 })),
      consumeMediaFocus: () => set({ mediaFocusId: null }),
      setCosmoSummary: (summary) => set({ cosmoSummary: summary }),
      ...connectionActions(kit),
      ...arrangeActions(kit),
      undo: history.undo,
      redo: history.redo,
      ...selectionActions(get, set),
      notify,
      setViewport: (viewport) => set({ viewport }),
    };
  });
  return Object.assign(store, {
    /** Sends the waiting position saves now. */
    flushPositions: () => flushPositions(),
    /** Before the program ends: also sends once more the saves that failed; rejects while one is still unsaved. */
    saveAllPositions: () => saveAllPositions(),
    /** Node ids whose position save is still waiting. */
    pendingPositionIds: () => waitingPositions(),
  });
}

// ---------------------------------------------------------------------------
// The interface's one store. Its engine client can be swapped (tests use a fake).

let client: PlanApi = planApi;

/** Every operation of the client in use now. */
const currentClient = Object.fromEntries(
  (Object.keys(planApi) as Array<keyof PlanApi>).map((op) => [op, (...args: unknown[]) => (client[op] as (...a: unknown[]) => unknown)(...args)]),
) as unknown as PlanApi;

/** Replaces the engine client; returns the previous one. */
export function setPlanClient(next: PlanApi): PlanApi {
  const previous = client;
  client = next;
  return previous;
}

export const useMapStore = createMapStore(currentClient);

/** Lists the maps, seeding the examples on the very first start (the home page calls it too). */
export const loadMapList = () => listMapsSeeding(currentClient);

/** Sends the waiting position saves now (before the page closes; tests too). */
export function flushPendingPositionsNow(): void {
  void useMapStore.flushPositions();
}

// Closing the window (or installing an update) sends the waiting position
// saves, tries those that failed once more and waits for them; a position
// still unsaved then stops an update from ending the program.
onBeforeClose(() => useMapStore.saveAllPositions());

/** Node ids whose position save is still waiting. */
export function pendingPositionIds(): string[] {
  return useMapStore.pendingPositionIds();
}
