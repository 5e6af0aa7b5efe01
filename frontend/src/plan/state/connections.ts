// Connections between nodes: create and delete, with their undo entries.
import { hasErrorCode } from '../../core/errors';
import { translate as t } from '../../core/i18n';
import type { ConnectionRecord } from '../../core/records';
import type { CreateConnectionBody } from '../api';
import type { EditKit } from './edits';
import type { MapState } from './types';

/** One key for a pair of nodes, whichever the direction. */
const pairKey = (a: string, b: string) => (a < b ? `${a}\n${b}` : `${b}\n${a}`);

/** Whether a connection already joins the two nodes, in either direction. */
export function joined(connections: ReadonlyMap<string, ConnectionRecord>, a: string, b: string): boolean {
  for (const c of connections.values()) {
    if ((c.sourceId === a && c.targetId === b) || (c.sourceId === b && c.targetId === a)) return true;
  }
  return false;
}

export function connectionActions(kit: EditKit): Pick<MapState, 'createConnection' | 'deleteConnection'> {
  const { get, client, history, notify, notifyError, resolve } = kit;
  /** Pairs whose creation is on its way to the engine. */
  const inFlight = new Set<string>();

  return {
    createConnection: async (sourceId, targetId, qualifier) => {
      const st = get();
      const map = st.map;
      if (!map) return false;
      if (sourceId === targetId) {
        notify(t('plan.selfConnection'), 'error');
        return false;
      }
      const key = pairKey(sourceId, targetId);
      if (inFlight.has(key) || joined(st.connections, sourceId, targetId)) {
        notify(t('plan.alreadyConnected'), 'error');
        return false;
      }
      const body: CreateConnectionBody = { mapId: map.id, sourceId, targetId };
      if (qualifier) body.qualifier = qualifier;
      let conn: ConnectionRecord;
      inFlight.add(key);
      try {
        conn = (await client.createConnection(body)).connection;
      } catch (err) {
        if (hasErrorCode(err, 'ALREADY_CONNECTED')) {
          // Joined elsewhere meanwhile: say so as the local check would, and show that connection.
          notify(t('plan.alreadyConnected'), 'error');
          await kit.reload();
        } else notifyError(err);
        return false;
      } finally {
        inFlight.delete(key);
      }
      kit.addConnection(conn);
      notify(t('plan.connectionCreated'));
      const first = { ...conn };
      history.push(
        t('plan.undoLabel.connect'),
        async () => {
          const rid = resolve(first.id);
          await client.deleteConnection(rid);
          kit.removeConnection(rid);
        },
        async () => {
          await kit.recreateConnection({ ...first, qualifier: qualifier || null }, false);
        },
      );
      return true;
    },

    deleteConnection: async (connectionId) => {
      const conn = get().connections.get(connectionId);
      if (!conn) return false;
      try {
        await client.deleteConnection(connectionId);
      } catch (err) {
        notifyError(err);
        return false;
      }
      kit.removeConnection(connectionId);
      notify(t('plan.linkRemoved'));
      const record = { ...conn };
      history.push(
        t('plan.undoLabel.deleteConnection'),
        async () => {
          await kit.recreateConnection({ ...record, mapId: get().map?.id ?? record.mapId }, true);
        },
        async () => {
          const rid = resolve(record.id);
          await client.deleteConnection(rid);
          kit.removeConnection(rid);
        },
      );
      return true;
    },
  };
}
