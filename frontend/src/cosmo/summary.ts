import { translate } from '../core/i18n';
import type { CosmosGraph } from './graph';
import type { DiscoveryCluster } from './proposals';

const MAX_SYSTEMS = 12;
const MAX_BODIES = 6;
const MAX_CLUSTERS = 4;
const MAX_LENGTH = 4000;

/** A plain-text picture of the cosmos for the assistant, in the current language. */
export function cosmosSummaryText(graph: CosmosGraph, clusters: readonly DiscoveryCluster[]): string {
  const lines = [translate('cosmo.summary.header'), translate('cosmo.summary.systems', { count: graph.systems.length })];
  const bodiesPerSystem = new Array<number>(graph.systems.length).fill(0);
  for (const body of graph.bodies) if (body.system < bodiesPerSystem.length) bodiesPerSystem[body.system]! += 1;
  graph.systems.slice(0, MAX_SYSTEMS).forEach((system, i) => {
    lines.push(translate('cosmo.summary.systemLine', { title: system.title, count: bodiesPerSystem[i]! }));
  });

  const heavy = graph.bodies
    .map((body, order) => ({ body, order }))
    .sort((a, b) => b.body.degreeTotal - a.body.degreeTotal || a.order - b.order)
    .slice(0, MAX_BODIES);
  if (heavy.length > 0) {
    lines.push(translate('cosmo.summary.heavyBodies'));
    for (const { body } of heavy) {
      lines.push(
        translate('cosmo.summary.bodyLine', {
          title: body.title,
          degree: body.degreeTotal,
          children: body.childCount,
          hub: body.isHub ? translate('cosmo.summary.hubTag') : '',
        }),
      );
    }
  }

  if (clusters.length > 0) {
    const titleOf = new Map<string, string>();
    for (const body of graph.bodies) if (!titleOf.has(body.nodeId)) titleOf.set(body.nodeId, body.title);
    lines.push(translate('cosmo.summary.discoveries'));
    for (const cluster of clusters.slice(0, MAX_CLUSTERS)) {
      lines.push(
        translate('cosmo.summary.discoveryLine', {
          score: cluster.meanScore.toFixed(2),
          members: cluster.memberNodeIds.map((id) => titleOf.get(id) ?? '?').join(', '),
        }),
      );
    }
  }

  const text = lines.join('\n');
  return text.length > MAX_LENGTH ? `${text.slice(0, MAX_LENGTH - 3)}…` : text;
}

/** The summary's text when it describes the given map; another map's summary is never offered. */
export function summaryForMap(summary: { mapId: string; text: string } | null, mapId: string | null | undefined): string | null {
  return summary && mapId && summary.mapId === mapId ? summary.text : null;
}
