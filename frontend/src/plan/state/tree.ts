// Edits of the map's nodes and hierarchy: create, rename, entity type, content,
// delete, move under another node, and the discovery node that groups others.
import { translate as t } from '../../core/i18n';
import type { NodeContent, NodeRecord } from '../../core/records';
import type { CreateNodeBody, PatchNodeBody } from '../api';
import type { EditKit } from './edits';
import type { MapState, Move, UndoEntry } from './types';

const CYCLE_WALK_LIMIT = 10_000;

/** Whether `nodeId` lies on the parent chain that starts at `fromId` (itself included). */
export function onParentChain(nodes: ReadonlyMap<string, NodeRecord>, fromId: string, nodeId: string): boolean {
  let cur: string | null = fromId;
  for (let i = 0; i < CYCLE_WALK_LIMIT && cur !== null; i++) {
    if (cur === nodeId) return true;
    cur = nodes.get(cur)?.parentId ?? null;
  }
  return false;
}

type TreeActions = Pick<
  MapState,
  'createNode' | 'renameNode' | 'setEntityType' | 'saveNodeContent' | 'deleteNode' | 'moveNode' | 'detachNode' | 'createDiscoveryNode'
>;

export function treeActions(kit: EditKit): TreeActions {
  const { get, set, client, history, positions, notify, notifyError, resolve } = kit;

  /** Sends one change of a node's fields and, once the engine took it, pushes the entry that undoes it. */
  const patchWithUndo = async (nodeId: string, label: string, before: PatchNodeBody, after: PatchNodeBody) => {
    try {
      kit.replaceNode((await client.patchNode(nodeId, after)).node);
    } catch (err) {
      notifyError(err);
      return false;
    }
    history.push(label, kit.patchStep(nodeId, () => before), kit.patchStep(nodeId, () => after));
    return true;
  };

  const actions: TreeActions = {
    createNode: async (options = {}) => {
      const map = get().map;
      if (!map) return null;
      const body: CreateNodeBody = {
        mapId: map.id,
        parentId: options.parentId ?? null,
        title: options.title ?? t('plan.newNode'),
        type: options.type ?? 'node',
      };
      if (options.contentJson !== undefined) body.contentJson = options.contentJson;
      if (options.positionX !== undefined) body.positionX = options.positionX;
      if (options.positionY !== undefined) body.positionY = options.positionY;
      let created: NodeRecord;
      try {
        created = (await client.createNode(body)).node;
      } catch (err) {
        notifyError(err);
        return null;
      }
      kit.replaceNode(created);
      if (options.startEditing) set({ editingNodeId: created.id, editingSource: 'canvas', selectedIds: [created.id] });
      const first = { ...created };
      history.push(
        t('plan.undoLabel.createNode'),
        async () => {
          const rid = resolve(first.id);
          positions.forget(rid);
          await client.deleteNode(rid);
          kit.removeNode(rid);
        },
        async () => {
          await kit.recreateNode(first, first.mapId);
        },
      );
      return created;
    },

    renameNode: async (nodeId, title) => {
      const node = get().nodes.get(nodeId);
      if (!node) return false;
      if (node.title === title) return true;
      return patchWithUndo(nodeId, t('plan.undoLabel.renameNode'), { title: node.title }, { title });
    },

    setEntityType: async (nodeId, entityType) => {
      const node = get().nodes.get(nodeId);
      if (!node) return false;
      if (node.entityType === entityType) return true;
      return patchWithUndo(nodeId, t('plan.undoLabel.entityType'), { entityType: node.entityType }, { entityType });
    },

    saveNodeContent: async (nodeId, markdown, notes) => {
      const node = get().nodes.get(nodeId);
      if (!node) return false;
      const oldContent: NodeContent =
        node.contentJson && typeof node.contentJson === 'object' && !Array.isArray(node.contentJson) ? node.contentJson : {};
      const keptNotes = notes.filter((n) => n.trim() !== '');
      const oldMarkdown = typeof oldContent.markdown === 'string' ? oldContent.markdown : '';
      const oldNotes = oldContent.notes === undefined ? [] : oldContent.notes;
      if (oldMarkdown === markdown && JSON.stringify(oldNotes) === JSON.stringify(keptNotes)) return true;
      const content: NodeContent = { ...oldContent, markdown, notes: keptNotes };
      return patchWithUndo(nodeId, t('plan.undoLabel.content'), { contentJson: oldContent }, { contentJson: content });
    },

    deleteNode: async (nodeId) => {
      const st = get();
      const map = st.map;
      const node = st.nodes.get(nodeId);
      if (!map || !node) return false;
      // Only the map's own root stays: the list removes the map with it.
      if (nodeId === map.rootNodeId) {
        notify(t('plan.rootNotDeletable'));
        return false;
      }
      const record = { ...node };
      const links = [...st.connections.values()].filter((c) => c.sourceId === nodeId || c.targetId === nodeId);
      const childIds = [...st.nodes.values()].filter((n) => n.parentId === nodeId).map((n) => n.id);
      positions.forget(nodeId);
      try {
        await client.deleteNode(nodeId);
      } catch (err) {
        notifyError(err);
        return false;
      }
      kit.removeNode(nodeId);
      notify(t('plan.nodeDeleted'));
      history.push(
        t('plan.undoLabel.deleteNode'),
        async () => {
          const created = await kit.recreateNode(record, get().map?.id ?? record.mapId);
          for (const child of childIds) {
            const rid = resolve(child);
            if (!get().nodes.has(rid)) continue;
            try {
              kit.replaceNode((await client.patchNode(rid, { parentId: created.id })).node);
            } catch {
              // A child that cannot be re-attached stays top-level.
            }
          }
          for (const link of links) {
            try {
              await kit.recreateConnection(link, true);
            } catch {
              // A link whose other end is gone is not restored.
            }
          }
          await kit.reload();
        },
        async () => {
          const rid = resolve(record.id);
          positions.forget(rid);
          await client.deleteNode(rid);
          kit.removeNode(rid);
          await kit.reload();
        },
      );
      return true;
    },

    moveNode: async (nodeId, parentId, extra = {}) => {
      const st = get();
      const node = st.nodes.get(nodeId);
      if (!st.map || !node) return false;
      if (nodeId === st.map.rootNodeId) {
        notify(t('plan.rootNotMovable'), 'error');
        return false;
      }
      const target = parentId === null ? null : resolve(parentId);
      if (target !== null && !st.nodes.has(target)) {
        notify(t('plan.targetMissing'), 'error');
        return false;
      }
      const placed = extra.positionX !== undefined || extra.positionY !== undefined;
      // A drop at the end of a drag: the drag and the move are one action.
      const drag = placed && kit.lastDrag?.after.some(([id]) => id === nodeId) ? kit.lastDrag : null;
      const dx = extra.positionX === undefined ? 0 : extra.positionX - node.positionX;
      const dy = extra.positionY === undefined ? 0 : extra.positionY - node.positionY;
      /** The rest of the dragged subtree follows the dropped node to its place. */
      const followers = (): Move[] => {
        if (!drag) return [];
        const below = new Set(kit.withDescendants([nodeId]));
        return drag.after.filter(([id]) => id !== nodeId && below.has(id)).map(([id, p]) => [id, { x: p.x + dx, y: p.y + dy }]);
      };

      if (target === node.parentId) {
        // Dropped on its own parent: it only takes its place beside the parent's children.
        if (drag && (dx !== 0 || dy !== 0)) {
          const moves: Move[] = [[nodeId, { x: node.positionX + dx, y: node.positionY + dy }], ...followers()];
          kit.applyPositions(moves);
          const after = drag.after.map(([id, p]): Move => moves.find(([m]) => m === id) ?? [id, p]);
          const next: UndoEntry = { label: drag.entry.label, undo: drag.entry.undo, redo: kit.writePositionsStep(after) };
          if (history.replaceLast(drag.entry, next)) kit.lastDrag = { entry: next, before: drag.before, after };
        }
        return true;
      }
      if (target !== null && onParentChain(st.nodes, target, nodeId)) {
        notify(t('plan.cycleRejected'), 'error');
        return false;
      }
      const oldParent = node.parentId;
      const body: PatchNodeBody = { parentId: target };
      if (extra.positionX !== undefined) body.positionX = extra.positionX;
      if (extra.positionY !== undefined) body.positionY = extra.positionY;
      // The placement given here wins over a position save still waiting.
      if (placed) positions.forget(nodeId);
      try {
        kit.replaceNode((await client.patchNode(nodeId, body)).node);
      } catch (err) {
        notifyError(err);
        return false;
      }
      const label = t(target === null ? 'plan.undoLabel.detach' : 'plan.undoLabel.moveNode');
      const redoMove = kit.patchStep(nodeId, () => ({ ...body, parentId: target === null ? null : resolve(target) }));
      const start = drag?.before.find(([id]) => id === nodeId)?.[1];
      const follow = followers();
      if (drag && start && get().undoStack.at(-1) === drag.entry) {
        kit.applyPositions(follow);
        const others = drag.before.filter(([id]) => id !== nodeId);
        const undoMove = kit.patchStep(nodeId, () => ({ parentId: oldParent === null ? null : resolve(oldParent), positionX: start.x, positionY: start.y }));
        const undoOthers = kit.writePositionsStep(others);
        const redoOthers = kit.writePositionsStep([...drag.after.filter(([id]) => id !== nodeId && !follow.some(([f]) => f === id)), ...follow]);
        history.replaceLast(drag.entry, {
          label,
          undo: async () => {
            await undoMove();
            await undoOthers();
          },
          redo: async () => {
            await redoOthers();
            await redoMove();
          },
        });
        kit.lastDrag = null;
      } else {
        const oldPos = { positionX: node.positionX, positionY: node.positionY };
        history.push(label, kit.patchStep(nodeId, () => ({ parentId: oldParent === null ? null : resolve(oldParent), ...oldPos })), redoMove);
      }
      if (target === null) notify(t('plan.detached', { title: node.title }));
      else notify(t('plan.movedUnder', { title: node.title, parent: get().nodes.get(target)?.title ?? '?' }));
      return true;
    },

    detachNode: (nodeId) => actions.moveNode(nodeId, null),

    createDiscoveryNode: async (memberIds, score) => {
      const map = get().map;
      if (!map || memberIds.length === 0) return;
      const members = memberIds.map((id) => get().nodes.get(id)).filter((n): n is NodeRecord => n !== undefined);
      if (members.length === 0) return;
      const noted = members.map((m) => ({ id: m.id, parentId: m.parentId }));
      const x = Math.round(members.reduce((s, m) => s + m.positionX, 0) / members.length);
      const y = Math.round(members.reduce((s, m) => s + m.positionY, 0) / members.length) + 120;
      const markdown = [
        t('plan.discoveryIntro', { score: (score ?? 0).toFixed(3) }),
        '',
        t('plan.discoveryClusterNodes'),
        ...members.map((m) => '- ' + m.title),
        '',
        t('plan.discoveryTodo'),
      ].join('\n');
      const title =
        t('plan.discoveryTitle', { title: members[0]!.title || t('plan.discoveryCluster') }) +
        (members.length >= 2 ? t('plan.discoveryMore', { count: members.length - 1 }) : '');
      const body = (): CreateNodeBody => ({ mapId: map.id, parentId: kit.rootId(), title, contentJson: { markdown }, positionX: x, positionY: y });
      let created: NodeRecord;
      try {
        created = (await client.createNode(body())).node;
        kit.replaceNode(created);
        for (const m of noted) kit.replaceNode((await client.patchNode(m.id, { parentId: created.id })).node);
      } catch (err) {
        notifyError(err);
        return;
      }
      const firstId = created.id;
      /** Puts each member still in the map under `parent`, ignoring failures. */
      const reparent = async (parent: (m: { id: string; parentId: string | null }) => string | null) => {
        for (const m of noted) {
          const rid = resolve(m.id);
          if (!get().nodes.has(rid)) continue;
          try {
            await client.patchNode(rid, { parentId: parent(m) });
          } catch {
            // Left where it is.
          }
        }
      };
      history.push(
        t('plan.undoLabel.groupDiscovery', { count: members.length }),
        async () => {
          await reparent((m) => (m.parentId === null ? null : resolve(m.parentId)));
          try {
            await client.deleteNode(resolve(firstId));
          } catch {
            // Already gone.
          }
          await kit.reload();
        },
        async () => {
          const again = (await client.createNode(body())).node;
          history.ids.record(firstId, again.id);
          kit.replaceNode(again);
          await reparent(() => again.id);
          await kit.reload();
        },
      );
      notify(t('plan.discoveryCreated', { count: members.length }));
    },
  };
  return actions;
}
