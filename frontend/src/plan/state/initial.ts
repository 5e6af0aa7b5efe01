// The map store's members before any map is listed or opened.
import { EMPTY_HISTORY } from './history';
import type { MapState } from './types';

/** The store's data members, without its actions. */
export type StoreData = { [K in keyof MapState as MapState[K] extends (...args: never[]) => unknown ? never : K]: MapState[K] };

/** The store before any map is listed or opened. */
export const INITIAL: StoreData = {
  maps: [],
  mapsLoading: false,
  mapsError: null,
  map: null,
  nodes: new Map(),
  connections: new Map(),
  selectedIds: [],
  editingNodeId: null,
  editingSource: null,
  focusNodeId: null,
  searchQuery: '',
  searchMatchIds: [],
  activeSearchIdx: 0,
  ...EMPTY_HISTORY,
  dragStart: {},
  viewport: { x: 0, y: 0, scale: 1 },
  flash: null,
  assistantPreseed: null,
  assistantOpenTick: 0,
  assistantPendingProposals: 0,
  cosmoSummary: null,
  view: 'plan',
  docFocusNodeId: null,
  mediaFocusId: null,
  mediaOpenTick: 0,
};
