// The panels laid over the cosmo scene: telescope, link proposals, picked body,
// picked discovery cluster, heads-up corner and legend.
import { useEffect, type CSSProperties } from 'react';
import { ExternalLink } from '../core/links';
import { useT } from '../core/i18n';
import { QUALIFIER_CATALOGUE, QUESTION_QUALIFIERS } from '../plan/geometry';
import { useMapStore } from '../plan/store';
import type { CosmosBody, CosmosGraph } from './graph';
import type { DiscoveryCluster, LinkProposal } from './proposals';
import type { SceneStats } from './scene';
import type { TelescopeResult } from './CosmoView';

export const hud: CSSProperties = {
  background: 'var(--hud-bg)',
  border: '1px solid var(--border-subtle)',
  borderRadius: 8,
  padding: '8px 12px',
  color: 'var(--text-secondary)',
  zIndex: 5,
};

const closeButton: CSSProperties = { background: 'none', border: 'none', color: 'var(--text-soft)', fontSize: 16, cursor: 'pointer', padding: 0 };
const caps: CSSProperties = { fontSize: 11, textTransform: 'uppercase', letterSpacing: 1, color: 'var(--text-dim)' };
const ellipsis: CSSProperties = { overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap', minWidth: 0 };
const corner: CSSProperties = { position: 'absolute', top: 12, right: 12 };

const NOTE_CUT = 87;
const NOTE_LIMIT = 90;
const SHOWN_NOTES = 3;
const SHOWN_SIMILAR = 3;
const SHOWN_HITS = 5;

export function TelescopePanel(props: {
  mapId: string;
  text: string;
  onText: (text: string) => void;
  searching: boolean;
  result: TelescopeResult | null;
  error: string | null;
  onSearch: () => void;
  onClear: () => void;
}) {
  const t = useT();
  const { result, mapId } = props;
  const best = result?.bestInMap ?? null;
  return (
    <>
      <div style={{ position: 'absolute', top: 10, left: '50%', transform: 'translateX(-50%)', display: 'flex', gap: 6, zIndex: 5 }}>
        <input
          data-testid="telescope-input"
          value={props.text}
          placeholder={t('cosmo.telescope.placeholderWorkspace')}
          onChange={(e) => props.onText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') props.onSearch();
            else if (e.key === 'Escape') props.onClear();
          }}
          style={{
            width: 300,
            background: 'var(--bg-inset)',
            border: '1px solid var(--border-strong)',
            color: 'var(--text-primary)',
            borderRadius: 6,
            padding: '6px 10px',
            fontSize: 13,
          }}
        />
        <button type="button" data-testid="telescope-btn" disabled={props.searching || props.text.trim() === ''} onClick={props.onSearch}>
          {props.searching ? '…' : t('cosmo.telescope.observe')}
        </button>
        {result && (
          <button type="button" data-testid="telescope-clear" title={t('cosmo.telescope.clearTitle')} onClick={props.onClear}>
            ×
          </button>
        )}
      </div>
      {result && (
        <div
          data-testid="telescope-panel"
          style={{ ...hud, position: 'absolute', top: 48, left: '50%', transform: 'translateX(-50%)', minWidth: 380, maxWidth: 520 }}
        >
          {best ? (
            <div data-testid="telescope-best">
              <span style={{ color: 'var(--gold-bright)', fontWeight: 600 }}>{t('cosmo.telescope.bestLabel')}</span>{' '}
              <span data-testid="telescope-best-title" style={{ fontWeight: 600 }}>
                {best.title}
              </span>
              {best.kind === 'transcription' && ` (${t('cosmo.telescope.transcriptionTag')})`}{' '}
              <span style={{ color: 'var(--text-dim)' }}>{t('cosmo.telescope.bestMeta', { score: best.score.toFixed(3) })}</span>
            </div>
          ) : (
            <div style={{ color: 'var(--text-soft-hi)' }}>{t('cosmo.telescope.noMatch')}</div>
          )}
          <div data-testid="telescope-results" style={{ fontSize: 12, marginTop: 6 }}>
            {result.hits.slice(0, SHOWN_HITS).map((hit, i) => {
              const here = hit.mapId === mapId;
              const kind =
                hit.kind === 'source'
                  ? t('cosmo.telescope.kindSource')
                  : hit.kind === 'transcription'
                    ? t('cosmo.telescope.kindTranscription')
                    : here
                      ? t('cosmo.telescope.thisMap')
                      : hit.mapTitle;
              return (
                <div key={i} style={{ display: 'flex', justifyContent: 'space-between', gap: 10, opacity: here ? 1 : 0.65 }}>
                  <span style={ellipsis}>
                    {hit.kind === 'source' && hit.url ? (
                      <ExternalLink href={hit.url} style={{ color: 'var(--link-alt)' }}>
                        {hit.title}
                      </ExternalLink>
                    ) : hit.kind === 'transcription' && hit.mediaId ? (
                      <button
                        type="button"
                        data-testid="telescope-media-hit"
                        title={t('cosmo.telescope.mediaHitTitle')}
                        onClick={() => useMapStore.getState().openMediaDetail(hit.mediaId!)}
                        style={{ border: 'none', background: 'none', padding: 0, textDecoration: 'underline', color: 'var(--link-alt)', cursor: 'pointer' }}
                      >
                        {hit.title}
                      </button>
                    ) : (
                      hit.title
                    )}
                    {hit.kind === 'transcription' && hit.nodeTitle && <span style={{ color: 'var(--text-dim)' }}>{` → ${hit.nodeTitle}`}</span>}
                  </span>
                  <span style={{ color: 'var(--text-dim)', flexShrink: 0 }}>{`${hit.score.toFixed(3)} · ${kind}`}</span>
                </div>
              );
            })}
          </div>
        </div>
      )}
      {props.error !== null && (
        <div
          data-testid="telescope-error"
          style={{
            ...hud,
            position: 'absolute',
            top: 48,
            left: '50%',
            transform: 'translateX(-50%)',
            maxWidth: 460,
            borderColor: 'var(--warn-border)',
            color: 'var(--warn-text)',
          }}
        >
          {props.error}
        </div>
      )}
    </>
  );
}

type ShownProposal = LinkProposal & { state: string };

export function ProposalsPanel(props: {
  open: boolean;
  onOpen: (open: boolean) => void;
  proposals: readonly ShownProposal[];
  qualifiers: ReadonlyMap<string, string>;
  accepting: ReadonlySet<string>;
  onQualifier: (key: string, qualifier: string) => void;
  onAccept: (p: ShownProposal) => void;
  onReject: (p: ShownProposal) => void;
}) {
  const t = useT();
  const place: CSSProperties = { position: 'absolute', bottom: 12, left: 12 };
  if (!props.open) {
    return (
      <button
        type="button"
        data-testid="proposal-toggle"
        title={t('cosmo.proposals.toggleTitle')}
        onClick={() => props.onOpen(true)}
        style={{
          ...place,
          zIndex: 5,
          padding: '4px 12px',
          fontSize: 12,
          borderRadius: 999,
          border: '1px solid var(--border-strong)',
          background: 'var(--bg-raised)',
          color: 'var(--text-soft-hi)',
        }}
      >
        {`⏾ ${t('cosmo.proposals.toggleCount', { count: props.proposals.length })}`}
      </button>
    );
  }
  return (
    <div data-testid="proposal-panel" style={{ ...hud, ...place, minWidth: 320, maxWidth: 420 }}>
      <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', gap: 8 }}>
        <span style={caps}>{t('cosmo.proposals.panelTitle')}</span>
        <button type="button" data-testid="proposal-collapse" title={t('cosmo.proposals.collapseTitle')} onClick={() => props.onOpen(false)} style={closeButton}>
          ⏾
        </button>
      </div>
      {props.proposals.map((p) => {
        const chosen = props.qualifiers.get(p.key) ?? 'relates';
        return (
          <div key={p.key} data-testid="proposal-item" style={{ borderTop: '1px solid var(--border-subtle)', padding: '6px 0' }}>
            <div style={{ ...ellipsis, color: 'var(--link-teal)' }}>{`${p.aTitle} ↔ ${p.bTitle}`}</div>
            <div style={{ fontSize: 11, color: 'var(--text-dim)' }}>
              {`${t('cosmo.proposals.similarity', { score: p.score.toFixed(3) })} · ${
                p.crossSystem ? t('cosmo.proposals.crossSystem') : t('cosmo.proposals.sameSystem')
              }`}
            </div>
            <div style={{ display: 'flex', alignItems: 'center', gap: 4, flexWrap: 'wrap', marginTop: 4 }}>
              <div data-testid="proposal-qualifier" style={{ display: 'flex', gap: 4, flexWrap: 'wrap', flex: 1 }}>
                {[...QUESTION_QUALIFIERS, 'relates' as const].map((q) => {
                  const on = q === chosen;
                  return (
                    <button
                      key={q}
                      type="button"
                      data-testid={`proposal-qualifier-${q}`}
                      aria-pressed={on}
                      title={QUALIFIER_CATALOGUE[q].hint}
                      onClick={() => props.onQualifier(p.key, q)}
                      style={{
                        padding: '1px 8px',
                        fontSize: 11,
                        borderRadius: 999,
                        border: `1px solid ${on ? 'var(--accent)' : 'var(--border-strong)'}`,
                        background: on ? 'var(--ok-bg)' : 'none',
                        color: on ? 'var(--ok-text)' : 'var(--text-soft-hi)',
                      }}
                    >
                      {QUALIFIER_CATALOGUE[q].chip}
                    </button>
                  );
                })}
              </div>
              <button
                type="button"
                data-testid="proposal-accept"
                title={t('cosmo.proposals.acceptTitle')}
                disabled={props.accepting.has(p.key)}
                onClick={() => props.onAccept(p)}
              >
                {t('cosmo.proposals.accept')}
              </button>
              <button type="button" data-testid="proposal-reject" title={t('cosmo.proposals.rejectTitle')} onClick={() => props.onReject(p)}>
                {t('cosmo.proposals.reject')}
              </button>
            </div>
          </div>
        );
      })}
    </div>
  );
}

function cutNote(note: string): string {
  return note.length > NOTE_LIMIT ? `${note.slice(0, NOTE_CUT)}…` : note;
}

export function BodyPanel({ body, graph, titleOf, onClose }: { body: CosmosBody; graph: CosmosGraph; titleOf: (id: string) => string; onClose: () => void }) {
  const t = useT();
  const kind = body.kind === 'moon' ? 'cosmo.node.kindMoon' : body.kind === 'star' ? 'cosmo.node.kindStar' : 'cosmo.node.kindPlanet';
  const pairs = graph.simPairs.filter((p) => p.a === body.nodeId || p.b === body.nodeId).slice(0, SHOWN_SIMILAR);
  return (
    <div data-testid="cosmo-node-panel" style={{ ...hud, ...corner, minWidth: 280, maxWidth: 360 }}>
      <div style={{ display: 'flex', justifyContent: 'space-between', gap: 8 }}>
        <div style={{ minWidth: 0 }}>
          <div data-testid="cosmo-node-kind" style={caps}>
            {t(kind)}
          </div>
          <div data-testid="cosmo-node-title" style={{ fontWeight: 600, fontSize: 15 }}>
            {body.title}
          </div>
        </div>
        <button type="button" data-testid="cosmo-node-close" title={t('cosmo.closeTitle')} onClick={onClose} style={closeButton}>
          ×
        </button>
      </div>
      <div style={{ display: 'grid', gridTemplateColumns: 'auto 1fr', gap: '2px 8px', fontSize: 12, color: 'var(--text-soft-hi)', marginTop: 6 }}>
        <span>{t('cosmo.node.systemLabel')}</span>
        <span>{graph.systems[body.system]?.title ?? '—'}</span>
        <span>{t('cosmo.node.massLabel')}</span>
        <span>
          {t('cosmo.node.massValue', { degree: body.degreeTotal, children: body.childCount })}
          {body.isHub && ` · ${t('cosmo.node.hubTag')}`}
        </span>
        <span>{t('cosmo.node.varcoLabel')}</span>
        <span>{t('cosmo.node.betweenness', { value: body.betweenness.toFixed(3) })}</span>
        {body.isIsolated && (
          <>
            <span>{t('cosmo.node.stateLabel')}</span>
            <span style={{ color: 'var(--text-soft)' }}>{t('cosmo.node.isolated')}</span>
          </>
        )}
      </div>
      {body.notes.length > 0 && (
        <div style={{ borderTop: '1px solid var(--border-subtle)', marginTop: 6, paddingTop: 4, fontSize: 12 }}>
          {body.notes.slice(0, SHOWN_NOTES).map((note, i) => (
            <div key={i}>{`· ${cutNote(note)}`}</div>
          ))}
        </div>
      )}
      {pairs.length > 0 && (
        <div style={{ marginTop: 6 }}>
          <div style={{ fontSize: 10, textTransform: 'uppercase', color: 'var(--text-dim)' }}>{t('cosmo.node.similarityTitle')}</div>
          {pairs.map((p) => (
            <div key={`${p.a}|${p.b}`} style={{ display: 'flex', justifyContent: 'space-between', gap: 8, fontSize: 12 }}>
              <span style={ellipsis}>{titleOf(p.a === body.nodeId ? p.b : p.a)}</span>
              <span>{p.score.toFixed(3)}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

export function DiscoveryPanel(props: {
  cluster: DiscoveryCluster;
  titleOf: (id: string) => string;
  onClose: () => void;
  onFly: () => void;
  onAsk: () => void;
  onCreate: () => void;
}) {
  const t = useT();
  const { cluster } = props;
  return (
    <div data-testid="discovery-panel" style={{ ...hud, ...corner, minWidth: 300, maxWidth: 400, borderColor: 'var(--gold-border)' }}>
      <div style={{ display: 'flex', justifyContent: 'space-between', gap: 8 }}>
        <div>
          <div data-testid="discovery-kind" style={{ ...caps, color: 'var(--amber-soft)' }}>
            {t('cosmo.discovery.kind')}
          </div>
          <div data-testid="discovery-title" style={{ fontWeight: 600 }}>
            {t('cosmo.discovery.title', { count: cluster.memberNodeIds.length, systems: cluster.systems })}
          </div>
        </div>
        <button type="button" data-testid="discovery-close" title={t('cosmo.closeTitle')} onClick={props.onClose} style={closeButton}>
          ×
        </button>
      </div>
      <div style={{ fontSize: 12, margin: '4px 0' }}>
        {t('cosmo.discovery.meanLabel')} <b>{cluster.meanScore.toFixed(3)}</b> {t('cosmo.discovery.meanTail')}
      </div>
      {cluster.memberNodeIds.map((id) => (
        <div key={id} data-testid="discovery-member" style={{ fontSize: 12 }}>
          {`· ${props.titleOf(id)}`}
        </div>
      ))}
      <div style={{ display: 'flex', gap: 6, marginTop: 6, flexWrap: 'wrap' }}>
        <button type="button" data-testid="discovery-fly" title={t('cosmo.discovery.flyTitle')} onClick={props.onFly}>
          {t('cosmo.discovery.fly')}
        </button>
        <button type="button" data-testid="discovery-ask-ai" title={t('cosmo.discovery.askTitle')} onClick={props.onAsk}>
          {t('cosmo.discovery.ask')}
        </button>
        <button type="button" data-testid="discovery-create-node" title={t('cosmo.discovery.createTitle')} onClick={props.onCreate}>
          {t('cosmo.discovery.create')}
        </button>
      </div>
    </div>
  );
}

export function HudCorner(props: { paused: boolean; onPause: () => void; legendOpen: boolean; onLegend: () => void; stats: SceneStats | null }) {
  const t = useT();
  const round = (on: boolean): CSSProperties => ({
    width: 26,
    height: 26,
    borderRadius: '50%',
    padding: 0,
    background: 'var(--hud-bg)',
    color: on ? 'var(--amber-soft)' : 'var(--text-soft)',
    border: `1px solid ${on ? 'var(--gold-border)' : 'var(--border-subtle)'}`,
    cursor: 'pointer',
  });
  const { stats } = props;
  return (
    <div style={{ position: 'absolute', bottom: 12, right: 12, display: 'flex', flexDirection: 'column', alignItems: 'flex-end', gap: 6, zIndex: 5 }}>
      <div style={{ display: 'flex', gap: 6 }}>
        <button
          type="button"
          data-testid="cosmo-pause-toggle"
          aria-pressed={props.paused}
          title={props.paused ? t('cosmo.hud.resumeTitle') : t('cosmo.hud.pauseTitle')}
          onClick={props.onPause}
          style={round(props.paused)}
        >
          {props.paused ? '▶' : '❚❚'}
        </button>
        <button
          type="button"
          data-testid="cosmo-legend-toggle"
          aria-expanded={props.legendOpen}
          title={t('cosmo.hud.legendToggleTitle')}
          onClick={props.onLegend}
          style={round(false)}
        >
          ?
        </button>
      </div>
      <div data-testid="cosmo-counts" style={{ fontSize: 12, color: 'var(--text-dim)', textAlign: 'right', pointerEvents: 'none' }}>
        {stats
          ? t('cosmo.hud.counts', { count: stats.bodies, trails: stats.trails, fps: stats.fps, band: stats.band }) +
            (props.paused ? ` · ${t('cosmo.hud.paused')}` : '')
          : '…'}
      </div>
    </div>
  );
}

const LEGEND_TERMS = ['star', 'planet', 'grain', 'trail', 'cluster', 'comet', 'nebula'] as const;

export function Legend({ onClose }: { onClose: () => void }) {
  const t = useT();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <div
      data-testid="cosmo-legend-backdrop"
      onClick={onClose}
      style={{ position: 'absolute', inset: 0, zIndex: 20, background: 'var(--backdrop-scene)', display: 'flex', alignItems: 'center', justifyContent: 'center' }}
    >
      <div data-testid="cosmo-legend" onClick={(e) => e.stopPropagation()} style={{ ...hud, width: 'min(540px, 100% - 32px)' }}>
        <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
          <span style={{ fontSize: 13, fontWeight: 700 }}>{t('cosmo.legend.title')}</span>
          <button type="button" data-testid="cosmo-legend-close" title={t('cosmo.legend.closeTitle')} onClick={onClose} style={closeButton}>
            ×
          </button>
        </div>
        <div style={{ display: 'grid', gridTemplateColumns: 'auto 1fr', gap: '4px 12px', margin: '8px 0' }}>
          {LEGEND_TERMS.map((term) => (
            <div key={term} style={{ display: 'contents' }}>
              <b style={{ color: 'var(--text-secondary)' }}>{t(`cosmo.legend.${term}`)}</b>
              <span style={{ color: 'var(--text-soft)' }}>{t(`cosmo.legend.${term}Desc`)}</span>
            </div>
          ))}
        </div>
        <div style={{ fontSize: 11, color: 'var(--text-dim)', borderTop: '1px solid var(--border-subtle)', paddingTop: 6 }}>{t('cosmo.legend.footer')}</div>
      </div>
    </div>
  );
}
