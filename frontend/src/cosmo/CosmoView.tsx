// The map as a small universe: the scene, and the banners, telescope, proposals,
// panels, heads-up corner and legend laid over it.
import { useEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import { formatApiError } from '../core/errors';
import { translate, useLangStore, useT } from '../core/i18n';
import { reducedMotionAsked } from '../core/motion';
import { useThemeStore } from '../core/theme';
import { useMapStore } from '../plan/store';
import { clearSimilarHits, graphApi, type ReindexProgress, type SearchHit } from './api';
import { buildCosmosGraph, type MapMetrics, type SimilarHit } from './graph';
import { isSpaceKey, keepsSpace } from './keys';
import { layoutCosmos } from './layout';
import { fetchedNodeIds, loadSimilar, type EmbedStatus } from './loading';
import { paletteForTheme } from './palettes';
import { discoveryClusters, linkProposals, type DiscoveryCluster } from './proposals';
import { hashString, seededRandom } from './random';
import { CosmoScene, type SceneStats } from './scene';
import { cosmosSummaryText } from './summary';
import { BodyPanel, DiscoveryPanel, HudCorner, Legend, ProposalsPanel, TelescopePanel, hud } from './panels';

export interface TelescopeResult {
  hits: SearchHit[];
  bestInMap: SearchHit | null;
}

type ProposalState = 'accepted' | 'rejected';

/** How often a running re-index is asked how far it has come. */
const REINDEX_POLL_MS = 500;

/** The hits of one map as node id → score, or null when there are none. */
function scoresInMap(hits: readonly SearchHit[], mapId: string): Map<string, number> | null {
  const scores = new Map<string, number>();
  for (const h of hits) if (h.mapId === mapId && h.nodeId) scores.set(h.nodeId, h.score);
  return scores.size > 0 ? scores : null;
}

/** The discovery question's member list: «title» in Italian, "title" in English. */
export function quotedTitles(titles: readonly string[], lang: string): string {
  return titles.map((title) => (lang === 'it' ? `«${title}»` : `"${title}"`)).join(', ');
}

export function CosmoView() {
  const t = useT();
  const lang = useLangStore((s) => s.lang);
  const map = useMapStore((s) => s.map);
  const nodes = useMapStore((s) => s.nodes);
  const connections = useMapStore((s) => s.connections);
  const theme = useThemeStore((s) => s.theme);
  const palette = paletteForTheme(theme);

  const containerRef = useRef<HTMLDivElement | null>(null);
  const sceneRef = useRef<CosmoScene | null>(null);
  const [sceneGen, setSceneGen] = useState(0);
  const [engineError, setEngineError] = useState<string | null>(null);
  const [metrics, setMetrics] = useState<MapMetrics | null>(null);
  const [similar, setSimilar] = useState<Map<string, SimilarHit[]> | null>(null);
  const [status, setStatus] = useState<EmbedStatus>('loading');
  const [reindexing, setReindexing] = useState(false);
  const [indexProgress, setIndexProgress] = useState<ReindexProgress | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [selectedBody, setSelectedBody] = useState<number | null>(null);
  const [clusters, setClusters] = useState<DiscoveryCluster[]>([]);
  const [selectedDiscovery, setSelectedDiscovery] = useState<string | null>(null);
  const [stats, setStats] = useState<SceneStats | null>(null);
  const [proposalStates, setProposalStates] = useState<ReadonlyMap<string, ProposalState>>(new Map());
  const [qualifiers, setQualifiers] = useState<ReadonlyMap<string, string>>(new Map());
  const [accepting, setAccepting] = useState<ReadonlySet<string>>(new Set());
  const [proposalsOpen, setProposalsOpen] = useState(false);
  const [query, setQueryText] = useState('');
  const [searching, setSearching] = useState(false);
  const [result, setResult] = useState<TelescopeResult | null>(null);
  const [telescopeError, setTelescopeError] = useState<string | null>(null);
  const [legendOpen, setLegendOpen] = useState(false);
  // With reduced motion asked the orbits stand still until the user starts them.
  const [paused, setPaused] = useState(reducedMotionAsked);
  const resultRef = useRef(result);
  resultRef.current = result;

  const fetched = useMemo(() => fetchedNodeIds(nodes.values()), [nodes]);
  const fetchedRef = useRef(fetched);
  fetchedRef.current = fetched;

  // A loading run per map and node change; an overtaken run is dropped whole.
  const runRef = useRef(0);
  const mapId = map?.id ?? null;
  useEffect(() => {
    if (!mapId) return;
    const run = ++runRef.current;
    setStatus('loading');
    setMetrics(null);
    setSimilar(null);
    const ids = fetched;
    void (async () => {
      // The metrics and the similar lists are asked together.
      const [m, loaded] = await Promise.all([
        graphApi.metrics(mapId).catch(() => null),
        loadSimilar(ids),
      ]);
      if (run !== runRef.current) return;
      // Marks for the benchmarks: data in, graph laid out, handed to the scene.
      performance.mark('cosmo-data');
      setMetrics(m);
      setSimilar(loaded.similar);
      setStatus(loaded.status);
    })();
    return () => {
      runRef.current += 1;
    };
  }, [mapId, fetched]);

  // Requests go out first: making the renderer takes a while.
  // One scene per palette; released when the view leaves or the theme changes.
  useEffect(() => {
    const el = containerRef.current;
    if (!el) return;
    let scene: CosmoScene;
    try {
      scene = new CosmoScene(
        el,
        {
          onPick: (pick) => {
            setSelectedBody(pick?.kind === 'body' ? pick.layoutIndex : null);
            setSelectedDiscovery(pick?.kind === 'discovery' ? pick.key : null);
          },
          onStats: setStats,
        },
        palette,
      );
    } catch (err) {
      setEngineError(translate('cosmo.error.engine', { message: formatApiError(err as Error) }));
      return;
    }
    performance.mark('cosmo-scene-made'); // for the benchmarks, like the marks below
    sceneRef.current = scene;
    setSceneGen((g) => g + 1);
    return () => {
      scene.dispose();
      if (sceneRef.current === scene) sceneRef.current = null;
    };
  }, [palette]);

  const graph = useMemo(() => {
    if (!map || !similar) return null;
    return buildCosmosGraph({ nodes: [...nodes.values()], similar, metrics }, { systemColors: palette.systemColors });
    // Connections are a dependency: every change of them rebuilds the graph.
  }, [map, nodes, connections, similar, metrics, palette]);

  const proposals = useMemo(
    () => (graph ? linkProposals(graph, [...connections.values()]) : []).map((p) => ({ ...p, state: proposalStates.get(p.key) ?? ('pending' as const) })),
    [graph, connections, proposalStates],
  );
  const pending = proposals.filter((p) => p.state === 'pending');

  // Feed the scene with every new graph or scene.
  const acceptedRef = useRef(proposalStates);
  acceptedRef.current = proposalStates;
  useEffect(() => {
    const scene = sceneRef.current;
    if (!scene || !graph || !map) return;
    performance.mark('cosmo-graph');
    const random = seededRandom(hashString(map.id));
    const layout = layoutCosmos(graph, random);
    performance.mark('cosmo-layout');
    scene.setGraph(graph, layout, random);
    performance.mark('cosmo-scene-set');
    const accepted = [...acceptedRef.current].filter(([, s]) => s === 'accepted').map(([key]) => key.split('|') as [string, string]);
    scene.setConnectionLinks([
      ...[...connections.values()].map((c) => ({ aId: c.sourceId, bId: c.targetId })),
      ...accepted.map(([aId, bId]) => ({ aId, bId })),
    ]);
    const found = discoveryClusters(graph);
    scene.setDiscoveries(found, seededRandom(hashString(map.id + ':disc')));
    setClusters(found);
    setSelectedBody(null);
    setSelectedDiscovery(null);
    useMapStore.getState().setCosmoSummary({ mapId: map.id, text: cosmosSummaryText(graph, found) });
    const shown = resultRef.current;
    if (shown) scene.setQuery(scoresInMap(shown.hits, map.id), shown.bestInMap?.nodeId ?? null);
    // The graph already follows the map and its connections.
  }, [graph, sceneGen]);

  useEffect(() => sceneRef.current?.setMotionPaused(paused), [paused, sceneGen]);
  useEffect(() => sceneRef.current?.select(selectedBody), [selectedBody, sceneGen]);
  useEffect(
    () => sceneRef.current?.setProposals(proposals.map(({ key, aId, bId, score, state }) => ({ key, aId, bId, score, state }))),
    [proposals, sceneGen],
  );

  // Space pauses and resumes the motion, except where the focused control has a use for it.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isSpaceKey(e) || keepsSpace(e.target)) return;
      e.preventDefault();
      setPaused((p) => !p);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  if (!map) return null;

  const accept = async (key: string, aId: string, bId: string) => {
    if (accepting.has(key)) return;
    setAccepting((s) => new Set(s).add(key));
    setActionError(null);
    try {
      const c = await graphApi.createConnection({ mapId: map.id, sourceId: aId, targetId: bId, qualifier: qualifiers.get(key) ?? 'relates' });
      sceneRef.current?.addSolidTrail(aId, bId);
      setProposalStates((s) => new Map(s).set(key, 'accepted'));
      const record = { ...c, label: '', weight: null, aiGenerated: false, createdAt: new Date().toISOString() };
      useMapStore.setState((s) => ({ connections: new Map(s.connections).set(c.id, record) }));
    } catch (err) {
      setActionError(translate('cosmo.error.proposal', { message: formatApiError(err as Error) }));
    } finally {
      setAccepting((s) => {
        const next = new Set(s);
        next.delete(key);
        return next;
      });
    }
  };

  const search = async () => {
    const q = query.trim();
    if (!q || searching) return;
    setSearching(true);
    setTelescopeError(null);
    try {
      const hits = await graphApi.search(q, 20);
      const bestInMap = hits.find((h) => h.mapId === map.id) ?? null;
      setResult({ hits, bestInMap });
      sceneRef.current?.setQuery(scoresInMap(hits, map.id), bestInMap?.nodeId ?? null);
    } catch (err) {
      setResult(null);
      setTelescopeError(translate('cosmo.error.telescope', { message: formatApiError(err as Error) }));
    } finally {
      setSearching(false);
    }
  };

  const clearTelescope = () => {
    setQueryText('');
    setResult(null);
    setTelescopeError(null);
    sceneRef.current?.setQuery(null, null);
  };

  const reindex = async () => {
    setReindexing(true);
    setActionError(null);
    clearSimilarHits();
    // The engine tells how far it has come while it works: asked now and every half second.
    let polling = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      try {
        const p = await graphApi.reindexProgress(map.workspaceId);
        if (polling && p.running) setIndexProgress(p);
      } catch {
        // Progress is a courtesy: the re-index itself reports its failure.
      }
      if (polling) timer = setTimeout(() => void poll(), REINDEX_POLL_MS);
    };
    void poll();
    try {
      await graphApi.reindex(map.workspaceId);
      polling = false;
      clearTimeout(timer);
      setIndexProgress(null);
      const loaded = await loadSimilar(fetchedRef.current);
      setSimilar(loaded.similar);
      setStatus(loaded.similar.size > 0 ? 'ok' : 'none');
    } catch (err) {
      setActionError(translate('cosmo.error.reindex', { message: formatApiError(err as Error) }));
    } finally {
      polling = false;
      clearTimeout(timer);
      setIndexProgress(null);
      setReindexing(false);
    }
  };

  const titleOf = (id: string) => nodes.get(id)?.title ?? id;
  const discovery = selectedDiscovery ? clusters.find((c) => c.key === selectedDiscovery) ?? null : null;
  const body = graph && selectedBody !== null ? graph.bodies[selectedBody] ?? null : null;

  const askAboutDiscovery = (cluster: DiscoveryCluster) => {
    useMapStore.getState().openAssistant({
      question: t('cosmo.discovery.askQuestion', {
        members: quotedTitles(cluster.memberNodeIds.map(titleOf), lang),
        score: cluster.meanScore.toFixed(2),
      }),
      note: t('cosmo.discovery.askNote'),
    });
  };

  const groupDiscovery = async (cluster: DiscoveryCluster) => {
    // The new node goes under the root: the root (or a root-type node) never moves under it.
    const members = cluster.memberNodeIds.filter((id) => id !== map.rootNodeId && nodes.get(id)?.type !== 'root');
    setSelectedDiscovery(null);
    if (members.length > 0) await useMapStore.getState().createDiscoveryNode(members, cluster.meanScore);
  };

  const banner: CSSProperties = { ...hud, position: 'absolute', top: 54, left: 12, maxWidth: 420 };

  return (
    <div data-testid="cosmo-view" style={{ position: 'relative', flex: 1, minWidth: 0, height: '100%', overflow: 'hidden' }}>
      {engineError !== null ? (
        <div data-testid="cosmo-webgl-error" style={{ ...hud, margin: '40px auto', maxWidth: 420, textAlign: 'center' }}>
          <div style={{ fontWeight: 600 }}>{t('cosmo.webgl.title')}</div>
          <div style={{ fontSize: 12, color: 'var(--text-soft-hi)' }}>{engineError}</div>
          <div style={{ fontSize: 12, color: 'var(--text-soft-hi)', marginTop: 6 }}>{t('cosmo.webgl.fallback')}</div>
        </div>
      ) : (
        <div data-testid="cosmo-canvas" ref={containerRef} style={{ position: 'absolute', inset: 0, overflow: 'hidden' }} />
      )}
      {status === 'loading' && (
        <div data-testid="cosmo-loading" style={banner}>
          {t('cosmo.embed.loading')}
        </div>
      )}
      {status === 'none' && (
        <div data-testid="cosmo-embed-banner" style={banner}>
          <div style={{ fontWeight: 600 }}>{t('cosmo.embed.noneTitle')}</div>
          <div style={{ fontSize: 12, color: 'var(--text-soft-hi)', margin: '4px 0 6px' }}>{t('cosmo.embed.noneBody')}</div>
          <button type="button" data-testid="cosmo-reindex-btn" disabled={reindexing} onClick={() => void reindex()}>
            {reindexing ? t('cosmo.embed.reindexing') : t('cosmo.embed.reindexNow')}
          </button>
          {reindexing && indexProgress !== null && indexProgress.total > 0 && (
            <div data-testid="cosmo-reindex-progress" style={{ fontSize: 12, color: 'var(--text-soft-hi)', marginTop: 6 }}>
              <progress value={indexProgress.done} max={indexProgress.total} style={{ width: '100%' }} />
              <div>{t('cosmo.embed.progress', { done: indexProgress.done, total: indexProgress.total })}</div>
            </div>
          )}
        </div>
      )}
      {status === 'error' && (
        <div data-testid="cosmo-embed-banner" style={{ ...banner, borderColor: 'var(--warn-border)' }}>
          {t('cosmo.embed.errorBody')}
        </div>
      )}
      {actionError !== null && (
        <div
          data-testid="cosmo-action-error"
          style={{ ...hud, position: 'absolute', bottom: 56, left: 12, maxWidth: 460, borderColor: 'var(--warn-border)', color: 'var(--warn-text)' }}
        >
          {actionError}
        </div>
      )}
      <TelescopePanel
        mapId={map.id}
        text={query}
        onText={setQueryText}
        searching={searching}
        result={result}
        error={telescopeError}
        onSearch={() => void search()}
        onClear={clearTelescope}
      />
      {pending.length > 0 && (
        <ProposalsPanel
          open={proposalsOpen}
          onOpen={setProposalsOpen}
          proposals={pending}
          qualifiers={qualifiers}
          accepting={accepting}
          onQualifier={(key, q) => setQualifiers((s) => new Map(s).set(key, q))}
          onAccept={(p) => void accept(p.key, p.aId, p.bId)}
          onReject={(p) => setProposalStates((s) => new Map(s).set(p.key, 'rejected'))}
        />
      )}
      {body && graph && (
        <BodyPanel body={body} graph={graph} titleOf={titleOf} onClose={() => setSelectedBody(null)} />
      )}
      {discovery && (
        <DiscoveryPanel
          cluster={discovery}
          titleOf={titleOf}
          onClose={() => setSelectedDiscovery(null)}
          onFly={() => sceneRef.current?.flyToDiscovery(discovery.key)}
          onAsk={() => askAboutDiscovery(discovery)}
          onCreate={() => void groupDiscovery(discovery)}
        />
      )}
      <HudCorner paused={paused} onPause={() => setPaused((p) => !p)} legendOpen={legendOpen} onLegend={() => setLegendOpen((o) => !o)} stats={stats} />
      {legendOpen && <Legend onClose={() => setLegendOpen(false)} />}
    </div>
  );
}
