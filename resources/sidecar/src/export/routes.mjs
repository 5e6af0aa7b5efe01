/**
 * The map exports: the map's citations, and the map as a Markdown, JSON or
 * PDF file.
 */
import { HttpError } from '../errors.mjs';
import { isoTime, mapRecord } from '../records.mjs';
import { route } from '../http.mjs';
import { exportDisposition, toJson, toMarkdown } from './document.mjs';

/** @typedef {import('../http/router.mjs').Route} Route */

const TYPES = { md: 'text/markdown; charset=utf-8', json: 'application/json; charset=utf-8', pdf: 'application/pdf' };

/**
 * @param {import('better-sqlite3').Database} db
 * @param {ReturnType<typeof import('../map-store.mjs').createMapStore>} mapStore
 * @returns {Route[]}
 */
export function exportRoutes(db, mapStore) {
  const citationsOf = db.prepare(`SELECT c.id, c.node_id, c.source_id, s.url AS source_url, s.title AS source_title, c.quote, c.locator, c.created_at
    FROM citations c JOIN sources s ON s.id = c.source_id WHERE c.map_id = ? ORDER BY c.created_at, c.id`);

  /** @param {string} mapId */
  const citations = (mapId) =>
    /** @type {any[]} */ (citationsOf.all(mapId)).map((r) => ({
      id: r.id,
      nodeId: r.node_id,
      sourceId: r.source_id,
      sourceUrl: r.source_url,
      sourceTitle: r.source_title,
      quote: r.quote,
      locator: r.locator,
      createdAt: isoTime(r.created_at) ?? '',
    }));

  /** @param {string} mapId */
  const load = db.transaction((mapId) => {
    const { map, nodesJson, connectionsJson } = mapStore.getMap(mapId);
    return {
      map: mapRecord(map),
      nodes: JSON.parse(nodesJson.toString('utf8')),
      connections: JSON.parse(connectionsJson.toString('utf8')),
      citations: citations(mapId),
    };
  });

  return [
    route('GET', '/api/export/map/:id/citations', ({ params }) => {
      mapStore.getMap(params.id);
      return { body: { citations: citations(params.id) } };
    }),

    route('GET', '/api/export/map/:id', async ({ params, query }) => {
      const format = query.get('format') ?? 'md';
      if (format !== 'md' && format !== 'json' && format !== 'pdf') throw new HttpError('VALIDATION', 'format must be md, json or pdf');
      const langText = query.get('lang') ?? 'it';
      if (langText !== 'it' && langText !== 'en') throw new HttpError('VALIDATION', 'lang must be it or en');
      const input = { ...load(params.id), lang: /** @type {'it' | 'en'} */ (langText) };
      let data;
      if (format === 'md') data = Buffer.from(toMarkdown(input), 'utf8');
      else if (format === 'json') data = Buffer.from(JSON.stringify(toJson(input), null, 2), 'utf8');
      // The PDF library is loaded on first use: it takes a second to load.
      else data = await (await import('./pdf.mjs')).toPdf(input);
      return {
        body: null,
        file: { contentType: TYPES[format], data },
        headers: { 'Content-Disposition': exportDisposition(input.map.title, format) },
      };
    }),
  ];
}
