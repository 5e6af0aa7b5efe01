// The shapes of the map store: its state members, actions and the records it keeps.
import type { ConnectionRecord, MapRecord, MapSummary, NodeContent, NodeRecord, NodeType } from '../../core/records';

export interface FlashMessage {
  message: string;
  kind: 'info' | 'error';
}

export interface Viewport {
  x: number;
  y: number;
  scale: number;
}

export interface UndoEntry {
  label: string;
  undo: () => Promise<void>;
  redo: () => Promise<void>;
}

/** A plain-text picture of one map's cosmos, for the assistant. */
export interface CosmoSummary {
  mapId: string;
  text: string;
}

/** What `openAssistant` is given; its fields belong to the assistant panel. */
export interface AssistantPreseed {
  question: string;
  draft?: boolean;
  note?: string;
}

export type EditorView = 'plan' | 'cosmo' | 'document';
export type EditingSource = 'canvas' | 'outliner';
export interface Point {
  x: number;
  y: number;
}

export interface CreateNodeOptions {
  parentId?: string | null;
  title?: string;
  type?: NodeType;
  contentJson?: NodeContent;
  positionX?: number;
  positionY?: number;
  startEditing?: boolean;
}

export interface MapState {
  maps: MapSummary[];
  mapsLoading: boolean;
  mapsError: string | null;
  map: MapRecord | null;
  nodes: ReadonlyMap<string, NodeRecord>;
  connections: ReadonlyMap<string, ConnectionRecord>;
  selectedIds: string[];
  editingNodeId: string | null;
  editingSource: EditingSource | null;
  focusNodeId: string | null;
  searchQuery: string;
  searchMatchIds: string[];
  activeSearchIdx: number;
  undoStack: UndoEntry[];
  redoStack: UndoEntry[];
  canUndo: boolean;
  canRedo: boolean;
  dragStart: Readonly<Record<string, Point>>;
  viewport: Viewport;
  flash: FlashMessage | null;
  assistantPreseed: AssistantPreseed | null;
  assistantOpenTick: number;
  assistantPendingProposals: number;
  /** The last cosmos summary, with the map it describes. */
  cosmoSummary: CosmoSummary | null;
  view: EditorView;
  docFocusNodeId: string | null;
  mediaFocusId: string | null;
  mediaOpenTick: number;

  refreshMaps: () => Promise<void>;
  createMap: (title: string) => Promise<MapRecord | null>;
  deleteMap: (mapId: string) => Promise<boolean>;
  openMap: (mapId: string) => Promise<void>;
  closeMap: () => void;
  createNode: (options?: CreateNodeOptions) => Promise<NodeRecord | null>;
  renameNode: (nodeId: string, title: string) => Promise<boolean>;
  setEntityType: (nodeId: string, entityType: string | null) => Promise<boolean>;
  saveNodeContent: (nodeId: string, markdown: string, notes: string[]) => Promise<boolean>;
  deleteNode: (nodeId: string) => Promise<boolean>;
  moveNode: (nodeId: string, parentId: string | null, extra?: { positionX?: number; positionY?: number }) => Promise<boolean>;
  detachNode: (nodeId: string) => Promise<boolean>;
  reorderSection: (nodeId: string, targetId: string, where: 'before' | 'after') => void;
  openAssistant: (preseed?: AssistantPreseed | null) => void;
  consumeAssistantPreseed: () => void;
  setAssistantPendingProposals: (count: number) => void;
  setView: (view: EditorView) => void;
  openDocumentAt: (nodeId: string) => void;
  consumeDocFocus: () => void;
  openMediaDetail: (mediaId: string) => void;
  consumeMediaFocus: () => void;
  setCosmoSummary: (summary: CosmoSummary | null) => void;
  createDiscoveryNode: (memberIds: string[], score?: number) => Promise<void>;
  createConnection: (sourceId: string, targetId: string, qualifier?: string | null) => Promise<boolean>;
  deleteConnection: (connectionId: string) => Promise<boolean>;
  beginDrag: (nodeIds: string[]) => void;
  dragBy: (dx: number, dy: number) => void;
  endDrag: () => void;
  applyTidyLayout: () => Promise<void>;
  undo: () => Promise<void>;
  redo: () => Promise<void>;
  select: (nodeId: string | null, options?: { additive?: boolean }) => void;
  setEditingNode: (nodeId: string | null, source?: EditingSource) => void;
  setFocusNode: (nodeId: string | null) => void;
  setSearchQuery: (text: string) => void;
  stepSearch: (step: 1 | -1) => void;
  notify: (message: string, kind?: 'info' | 'error') => void;
  setViewport: (viewport: Viewport) => void;
}

/** The store's own set and get, as each part of it receives them. */
export type SetState = (partial: Partial<MapState> | ((s: MapState) => Partial<MapState>)) => void;
export type GetState = () => MapState;

/** A position change: node id and the new centre. */
export type Move = [string, Point];
