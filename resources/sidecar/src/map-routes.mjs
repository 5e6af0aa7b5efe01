/**
 * The maps API: maps, nodes and connections, and the example maps of the
 * first start.
 *
 *   GET    /api/maps                {maps: MapSummary[], firstRunSeed}
 *   POST   /api/maps                {title}                  → 201 {map}
 *   POST   /api/maps/seed           {lang: "it" | "en"}      → {seeded, mapIds}
 *   GET    /api/maps/:id            {map, nodes, connections}
 *   DELETE /api/maps/:id            {deleted: true, id}
 *   POST   /api/nodes               NodeInput                → 201 {node}
 *   PATCH  /api/nodes/:id           changed fields           → {node}
 *   DELETE /api/nodes/:id           {deleted: true, id}
 *   POST   /api/connections         ConnectionInput          → 201 {connection}
 *   DELETE /api/connections/:id     {deleted: true, id}
 */

import { EXAMPLE_MAPS } from './examples.mjs';
import { badRequest } from './errors.mjs';
import { JsonText, route } from './http.mjs';
import { connectionRecord, mapRecord, nodeRecord } from './records.mjs';
import {
  MAX_SHORT_TEXT,
  MAX_TITLE,
  coordinate,
  flag,
  id,
  jsonObject,
  numberOrNull,
  objectBody,
  oneOf,
  text,
  textOrNull,
} from './validate.mjs';

/** @typedef {import('./map-store.mjs').MapStore} MapStore */
/** @typedef {import('./settings.mjs').Settings} Settings */
/** @typedef {import('./http.mjs').Route} Route */

/** Key in app_settings set once the example maps have been offered. */
export const EXAMPLES_OFFERED_KEY = 'maps.examplesOffered';

const NODE_TYPES = /** @type {const} */ (['root', 'topic', 'node']);
const LANGS = /** @type {const} */ (['it', 'en']);

const NODE_CREATE_FIELDS = [
  'mapId',
  'parentId',
  'title',
  'type',
  'entityType',
  'contentJson',
  'metadata',
  'styleJson',
  'collapsed',
  'positionX',
  'positionY',
];
const NODE_PATCH_FIELDS = [
  'title',
  'entityType',
  'contentJson',
  'metadata',
  'parentId',
  'positionX',
  'positionY',
  'styleJson',
  'collapsed',
];
const CONNECTION_FIELDS = [
  'mapId',
  'sourceId',
  'targetId',
  'label',
  'weight',
  'qualifier',
  'confidence',
  'contentJson',
  'styleJson',
  'aiGenerated',
];

/**
 * @param {unknown} value
 * @param {string} field
 * @returns {string | null}
 */
function idOrNull(value, field) {
  return value === null ? null : id(value, field);
}

/**
 * A qualifier: one of the catalogue's ids or a free question; empty means none.
 * @param {unknown} value
 * @returns {string | null}
 */
function qualifier(value) {
  const given = textOrNull(value, 'qualifier', MAX_SHORT_TEXT);
  return given === null || given.trim() === '' ? null : given;
}

/**
 * @param {unknown} body
 * @returns {import('./map-store.mjs').NodeInput}
 */
function nodeInput(body) {
  const b = objectBody(body, NODE_CREATE_FIELDS);
  if (b.mapId === undefined) throw badRequest('mapId is required');
  if (b.title === undefined) throw badRequest('title is required');
  return {
    mapId: id(b.mapId, 'mapId'),
    title: text(b.title, 'title', MAX_TITLE),
    parentId: b.parentId === undefined ? null : idOrNull(b.parentId, 'parentId'),
    type: b.type === undefined ? undefined : oneOf(b.type, 'type', NODE_TYPES),
    entityType: b.entityType === undefined ? undefined : textOrNull(b.entityType, 'entityType', MAX_SHORT_TEXT),
    contentJson: b.contentJson === undefined ? undefined : jsonObject(b.contentJson, 'contentJson'),
    metadata: b.metadata === undefined ? undefined : jsonObject(b.metadata, 'metadata'),
    styleJson: b.styleJson === undefined ? undefined : jsonObject(b.styleJson, 'styleJson'),
    collapsed: b.collapsed === undefined ? undefined : flag(b.collapsed, 'collapsed'),
    positionX: b.positionX === undefined ? undefined : coordinate(b.positionX, 'positionX'),
    positionY: b.positionY === undefined ? undefined : coordinate(b.positionY, 'positionY'),
  };
}

/**
 * The columns a node PATCH changes; only the whitelisted fields reach the store.
 * @param {unknown} body
 * @returns {import('./map-store.mjs').NodeChanges}
 */
function nodeChanges(body) {
  const b = objectBody(body, NODE_PATCH_FIELDS);
  /** @type {import('./map-store.mjs').NodeChanges} */
  const changes = {};
  if (b.title !== undefined) changes.title = text(b.title, 'title', MAX_TITLE);
  if (b.entityType !== undefined) changes.entity_type = textOrNull(b.entityType, 'entityType', MAX_SHORT_TEXT);
  if (b.contentJson !== undefined) changes.content_json = jsonObject(b.contentJson, 'contentJson');
  if (b.metadata !== undefined) changes.metadata = jsonObject(b.metadata, 'metadata');
  if (b.parentId !== undefined) changes.parent_id = idOrNull(b.parentId, 'parentId');
  if (b.positionX !== undefined) changes.position_x = coordinate(b.positionX, 'positionX');
  if (b.positionY !== undefined) changes.position_y = coordinate(b.positionY, 'positionY');
  if (b.styleJson !== undefined) changes.style_json = jsonObject(b.styleJson, 'styleJson');
  if (b.collapsed !== undefined) changes.collapsed = flag(b.collapsed, 'collapsed');
  return changes;
}

/**
 * @param {unknown} body
 * @returns {import('./map-store.mjs').ConnectionInput}
 */
function connectionInput(body) {
  const b = objectBody(body, CONNECTION_FIELDS);
  for (const field of ['mapId', 'sourceId', 'targetId']) {
    if (b[field] === undefined) throw badRequest(`${field} is required`);
  }
  return {
    mapId: id(b.mapId, 'mapId'),
    sourceId: id(b.sourceId, 'sourceId'),
    targetId: id(b.targetId, 'targetId'),
    label: b.label === undefined ? undefined : text(b.label, 'label', MAX_SHORT_TEXT),
    weight: b.weight === undefined ? undefined : numberOrNull(b.weight, 'weight'),
    qualifier: b.qualifier === undefined ? undefined : qualifier(b.qualifier),
    confidence: b.confidence === undefined ? undefined : numberOrNull(b.confidence, 'confidence'),
    contentJson: b.contentJson === undefined ? undefined : jsonObject(b.contentJson, 'contentJson'),
    styleJson: b.styleJson === undefined ? undefined : jsonObject(b.styleJson, 'styleJson'),
    aiGenerated: b.aiGenerated === undefined ? undefined : flag(b.aiGenerated, 'aiGenerated'),
  };
}

/**
 * @param {import('better-sqlite3').Database} db
 * @param {MapStore} store
 * @param {Settings} settings
 * @returns {Route[]}
 */
export function mapRoutes(db, store, settings) {
  /**
   * Writes the examples of one language once. Runs in one transaction, and
   * the engine handles one request at a time on its database, so two calls
   * at once still make one set.
   */
  const seed = db.transaction((/** @type {'it' | 'en'} */ lang) => {
    if (settings.get(EXAMPLES_OFFERED_KEY) !== undefined) return { seeded: false, mapIds: [] };
    const now = Date.now();
    // Inserted in reverse so that the list (newest first) shows them in order.
    const mapIds = [...EXAMPLE_MAPS[lang]].reverse().map((example) => store.insertExample(example, now));
    settings.set(EXAMPLES_OFFERED_KEY, { lang, at: new Date(now).toISOString() });
    return { seeded: true, mapIds: mapIds.reverse() };
  });

  return [
    route('GET', '/api/maps', () => ({
      body: {
        maps: store.listMaps().map((row) => ({ ...mapRecord(row), nodeCount: row.node_count })),
        firstRunSeed: settings.get(EXAMPLES_OFFERED_KEY) === undefined,
      },
    })),

    route('POST', '/api/maps', ({ body }) => {
      const b = objectBody(body, ['title']);
      if (b.title === undefined) throw badRequest('title is required');
      const title = text(b.title, 'title', MAX_TITLE);
      if (title.trim() === '') throw badRequest('title must not be empty');
      return { status: 201, body: { map: mapRecord(store.createMap(title)) } };
    }),

    route('POST', '/api/maps/seed', ({ body }) => {
      const b = objectBody(body, ['lang']);
      if (b.lang === undefined) throw badRequest('lang is required ("it" or "en")');
      return { body: seed(oneOf(b.lang, 'lang', LANGS)) };
    }),

    route('GET', '/api/maps/:id', ({ params }) => {
      const { map, nodesJson, connectionsJson } = store.getMap(params.id);
      return {
        body: new JsonText([`{"map":${JSON.stringify(mapRecord(map))},"nodes":`, nodesJson, ',"connections":', connectionsJson, '}']),
      };
    }),

    route('DELETE', '/api/maps/:id', ({ params }) => {
      const mapId = params.id;
      store.deleteMap(mapId);
      return { body: { deleted: true, id: mapId } };
    }),

    route('POST', '/api/nodes', ({ body }) => ({
      status: 201,
      body: { node: nodeRecord(store.createNode(nodeInput(body))) },
    })),

    route('PATCH', '/api/nodes/:id', ({ params, body }) => {
      const changes = nodeChanges(body);
      const columns = Object.keys(changes);
      if (columns.length > 0 && columns.every((c) => c === 'position_x' || c === 'position_y')) {
        return store.moveNode(params.id, changes).then((record) => ({ body: new JsonText(`{"node":${record}}`) }));
      }
      return { body: { node: nodeRecord(store.patchNode(params.id, changes)) } };
    }),

    route('DELETE', '/api/nodes/:id', ({ params }) => {
      const nodeId = params.id;
      store.deleteNode(nodeId);
      return { body: { deleted: true, id: nodeId } };
    }),

    route('POST', '/api/connections', ({ body }) => ({
      status: 201,
      body: { connection: connectionRecord(store.createConnection(connectionInput(body))) },
    })),

    route('DELETE', '/api/connections/:id', ({ params }) => {
      const connectionId = params.id;
      store.deleteConnection(connectionId);
      return { body: { deleted: true, id: connectionId } };
    }),
  ];
}
