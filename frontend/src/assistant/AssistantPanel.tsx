// The assistant side panel: provider and model, what may go with a question,
// the confirmation gate, the streamed turns and their proposals.
import { memo, useCallback, useEffect, useRef, useState, type CSSProperties } from 'react';
import { apiUrl } from '../core/api';
import { formatApiError } from '../core/errors';
import { translate, useT } from '../core/i18n';
import { ExternalLink } from '../core/links';
import { MarkdownView } from '../core/MarkdownView';
import type { ProviderInfo } from '../core/records';
import { summaryForMap } from '../cosmo/summary';
import { nodeMarkdown, nodeNotes } from '../plan/geometry';
import { primaryOf } from '../plan/state/selection';
import { useMapStore } from '../plan/store';
import {
  chatModels,
  documentOutlineSummary,
  markdownCitationLinks,
  proposalOf,
  reportDecision,
  streamAnswer,
  type AssistantProposal,
  type HistoryMessage,
  type MapContext,
  type QuestionBody,
  webSearchAvailable,
} from './client';
import { appendMarkdown, applyProposal } from './proposals';

export interface AssistantTurn {
  key: number;
  question: string;
  answer: string;
  state: 'streaming' | 'done' | 'error';
  toolName: string | null;
  webQueries: string[];
  sources: Array<{ title: string; url: string }>;
  proposals: AssistantProposal[];
  mapIncluded: boolean;
  webIncluded: boolean;
}

type Scope = 'titles' | 'titles+content';
const MAX_WEB_QUERY = 400;
const STICK_DISTANCE = 80;

/** The history of a new question: every finished exchange, oldest first. */
export function historyOf(turns: readonly AssistantTurn[]): HistoryMessage[] {
  return turns
    .filter((turn) => turn.state === 'done')
    .flatMap((turn): HistoryMessage[] => [
      { role: 'user', content: turn.question },
      { role: 'assistant', content: turn.answer },
    ]);
}

/**
 * A turn with one event of its answer applied; `proposal` is the record of a
 * proposal event, made by the caller (it numbers them).
 */
export function applyEvent(turn: AssistantTurn, e: Record<string, unknown>, proposal: AssistantProposal | null): AssistantTurn {
  switch (e.type) {
    case 'delta':
      return typeof e.text === 'string' && e.text !== '' ? { ...turn, answer: turn.answer + e.text } : turn;
    case 'tool': {
      if (typeof e.name !== 'string') return turn;
      const q = (e.args as { q?: unknown } | undefined)?.q;
      return { ...turn, toolName: e.name, webQueries: typeof q === 'string' && q !== '' ? [...turn.webQueries, q] : turn.webQueries };
    }
    case 'source':
      if (typeof e.url !== 'string' || e.url === '') return turn;
      return { ...turn, sources: [...turn.sources, { url: e.url, title: typeof e.title === 'string' && e.title !== '' ? e.title : e.url }] };
    case 'proposal':
      return proposal ? { ...turn, proposals: [...turn.proposals, proposal] } : turn;
    case 'done':
      return turn.state === 'streaming' ? { ...turn, state: 'done' } : turn;
    case 'error':
      return {
        ...turn,
        state: 'error',
        answer: formatApiError({
          ...(typeof e.code === 'string' ? { code: e.code } : {}),
          ...(typeof e.message === 'string' ? { message: e.message } : {}),
        }),
      };
    default:
      return turn;
  }
}

export function AssistantPanel() {
  const t = useT();
  const mapId = useMapStore((s) => s.map?.id ?? null);
  if (!mapId) {
    return (
      <div data-testid="assistant-panel" className="muted" style={{ padding: 12, color: 'var(--text-dim)' }}>
        {t('assistant.noMap')}
      </div>
    );
  }
  return <AssistantSession key={mapId} mapId={mapId} />;
}

const ROW: CSSProperties = { display: 'flex', alignItems: 'center', gap: 6 };
const SMALL_DANGER: CSSProperties = { color: 'var(--danger)', fontSize: 12 };

function AssistantSession({ mapId }: { mapId: string }) {
  const t = useT();
  const nodes = useMapStore((s) => s.nodes);
  const selectedIds = useMapStore((s) => s.selectedIds);
  const cosmoSummary = summaryForMap(useMapStore((s) => s.cosmoSummary), mapId);
  const preseed = useMapStore((s) => s.assistantPreseed);

  const [providers, setProviders] = useState<ProviderInfo[]>([]);
  const [provider, setProvider] = useState('');
  const [models, setModels] = useState<string[]>([]);
  const [model, setModel] = useState('');
  const [webAvailable, setWebAvailable] = useState<boolean | null>(null);
  const [providersError, setProvidersError] = useState(false);
  const [modelsError, setModelsError] = useState<'empty' | 'failed' | null>(null);
  const [question, setQuestion] = useState('');
  const [mapOn, setMapOn] = useState(true);
  const [scope, setScope] = useState<Scope>('titles');
  const [webOn, setWebOn] = useState(false);
  const [deepOn, setDeepOn] = useState(false);
  const [cosmoOn, setCosmoOn] = useState(false);
  const [docOn, setDocOn] = useState(false);
  const [gateOpen, setGateOpen] = useState(false);
  const [gateQuery, setGateQuery] = useState('');
  const [draft, setDraft] = useState(false);
  // The prepared question's word for the user, shown until that question is sent.
  const [preseedNote, setPreseedNote] = useState<string | null>(null);
  const [turns, setTurns] = useState<AssistantTurn[]>([]);
  const [busy, setBusy] = useState(false);
  const [accepting, setAccepting] = useState<ReadonlySet<number>>(new Set());

  const turnsRef = useRef(turns);
  turnsRef.current = turns;
  const turnCounter = useRef(0);
  const proposalCounter = useRef(0);
  const acceptingRef = useRef(new Set<number>());
  // Proposals accepted or rejected here, known at once: the turns show a
  // decision only from the next drawing on.
  const decidedRef = useRef(new Set<number>());
  const modelsRequest = useRef(0);
  const stick = useRef(true);
  const root = useRef<HTMLDivElement>(null);

  const focusId = primaryOf(selectedIds);
  const focusNode = focusId ? (nodes.get(focusId) ?? null) : null;
  const cosmoUsable = mapOn && cosmoSummary !== null;
  const outline = docOn ? documentOutlineSummary(nodes) : '';

  // Providers and web availability, once per showing.
  useEffect(() => {
    let alive = true;
    (async () => {
      try {
        const res = await fetch(apiUrl('/api/ai/providers'));
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        const body = (await res.json()) as { providers?: ProviderInfo[] } | null;
        if (!alive) return;
        const offered = (Array.isArray(body?.providers) ? body.providers : []).filter((p) => p.local || (Array.isArray(p.models) && p.models.length > 0));
        setProviders(offered);
        setProvider(offered[0]?.id ?? '');
        setProvidersError(false);
      } catch {
        if (alive) setProvidersError(true);
      }
    })();
    void webSearchAvailable().then((available) => {
      if (alive) setWebAvailable(available);
    });
    return () => {
      alive = false;
    };
  }, []);

  // Models of the chosen provider; an answer for an earlier choice is dropped.
  useEffect(() => {
    setModels([]);
    setModel('');
    if (!provider) return;
    const request = ++modelsRequest.current;
    (async () => {
      let list: string[];
      try {
        const res = await fetch(apiUrl('/api/ai/models?provider=' + provider));
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        list = chatModels(((await res.json()) as { models?: unknown } | null)?.models);
      } catch {
        if (request === modelsRequest.current) setModelsError('failed');
        return;
      }
      if (request !== modelsRequest.current) return;
      setModels(list);
      setModel(list[0] ?? '');
      setModelsError(list.length === 0 ? 'empty' : null);
    })();
    return () => {
      modelsRequest.current += 1;
    };
  }, [provider]);

  // A prepared question is taken once no question runs.
  useEffect(() => {
    if (!preseed || busy) return;
    setQuestion(preseed.question);
    setPreseedNote(typeof preseed.note === 'string' && preseed.note.trim() !== '' ? preseed.note : null);
    if (preseed.draft) {
      setDraft(true);
      setMapOn(true);
      setScope('titles+content');
    } else {
      setDraft(false);
    }
    useMapStore.getState().consumeAssistantPreseed();
  }, [preseed, busy]);

  // The pending count for the editor's close guard.
  useEffect(() => {
    const pending = turns.reduce((n, turn) => n + turn.proposals.filter((p) => p.status === 'pending').length, 0);
    useMapStore.getState().setAssistantPendingProposals(pending);
  }, [turns]);
  useEffect(() => () => useMapStore.getState().setAssistantPendingProposals(0), []);

  useEffect(() => {
    const el = root.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [turns]);

  const updateTurn = useCallback((key: number, change: (turn: AssistantTurn) => AssistantTurn) => {
    setTurns((list) => list.map((turn) => (turn.key === key ? change(turn) : turn)));
  }, []);

  const updateProposal = useCallback((key: number, status: AssistantProposal['status']) => {
    setTurns((list) =>
      list.map((turn) =>
        turn.proposals.some((p) => p.key === key)
          ? { ...turn, proposals: turn.proposals.map((p) => (p.key === key ? { ...p, status } : p)) }
          : turn,
      ),
    );
  }, []);

  const send = async (context: { mapContext?: MapContext; webSearchQuery?: string; webSearchDeep?: true; documentSummary?: string }) => {
    const key = ++turnCounter.current;
    const asked = question.trim();
    setPreseedNote(null);
    const body: QuestionBody = {
      provider,
      model,
      question: asked,
      ...(draft && context.mapContext ? { draft: true as const } : {}),
      ...(context.webSearchQuery ? { webSearchQuery: context.webSearchQuery } : {}),
      ...(context.webSearchQuery && context.webSearchDeep ? { webSearchDeep: true as const } : {}),
      ...(context.mapContext ? { mapContext: context.mapContext } : {}),
      ...(context.documentSummary !== undefined ? { documentSummary: context.documentSummary } : {}),
      history: historyOf(turnsRef.current),
    };
    setTurns((list) => [
      ...list,
      {
        key,
        question: asked,
        answer: '',
        state: 'streaming',
        toolName: null,
        webQueries: [],
        sources: [],
        proposals: [],
        mapIncluded: context.mapContext !== undefined,
        webIncluded: context.webSearchQuery !== undefined,
      },
    ]);
    setBusy(true);
    try {
      await streamAnswer(body, (event) => {
        if (typeof event !== 'object' || event === null) return;
        const e = event as Record<string, unknown>;
        const proposal = e.type === 'proposal' ? proposalOf(e, proposalCounter.current + 1) : null;
        if (proposal) proposalCounter.current = proposal.key;
        updateTurn(key, (turn) => applyEvent(turn, e, proposal));
      });
      updateTurn(key, (turn) => (turn.state === 'streaming' ? { ...turn, state: 'done' } : turn));
    } catch (err) {
      const message = err instanceof Error && err.message ? err.message : t('assistant.error');
      updateTurn(key, (turn) => ({ ...turn, state: 'error', answer: message }));
    } finally {
      setBusy(false);
    }
  };

  const canAsk = !busy && question.trim() !== '' && provider !== '' && model !== '';
  const anyContext = mapOn || webOn || (cosmoUsable && cosmoOn) || docOn;

  const ask = () => {
    if (!canAsk) return;
    if (anyContext) {
      setGateQuery(webOn && focusNode ? `${question.trim()} — ${focusNode.title}`.slice(0, MAX_WEB_QUERY) : question);
      setGateOpen(true);
      return;
    }
    void send({});
  };

  const webQueryReady = gateQuery.trim().length >= 2;
  const confirm = () => {
    if (busy || (webOn && !webQueryReady)) return;
    setGateOpen(false);
    const mapContext: MapContext | undefined = mapOn
      ? {
          mapId,
          include: scope,
          confirmed: true,
          ...(focusNode ? { focusNodeId: focusNode.id } : {}),
          ...(cosmoOn && cosmoSummary !== null ? { cosmoSummary } : {}),
        }
      : undefined;
    void send({
      ...(mapContext ? { mapContext } : {}),
      ...(webOn && webQueryReady ? { webSearchQuery: gateQuery.trim(), ...(deepOn ? { webSearchDeep: true as const } : {}) } : {}),
      ...(docOn ? { documentSummary: documentOutlineSummary(useMapStore.getState().nodes) } : {}),
    });
  };

  /** The proposal while it still waits for a decision and none is under way, else null. */
  const undecided = useCallback((key: number) => {
    if (acceptingRef.current.has(key) || decidedRef.current.has(key)) return null;
    const current = turnsRef.current.flatMap((turn) => turn.proposals).find((p) => p.key === key);
    return current?.status === 'pending' ? current : null;
  }, []);

  const accept = useCallback(
    async (proposal: AssistantProposal) => {
      // One acceptance per proposal: a second press, or accept-all reaching a
      // proposal already being (or already) accepted, does nothing.
      const current = undecided(proposal.key);
      if (!current) return;
      acceptingRef.current.add(proposal.key);
      setAccepting(new Set(acceptingRef.current));
      try {
        if (await applyProposal(current)) {
          decidedRef.current.add(proposal.key);
          updateProposal(proposal.key, 'accepted');
          reportDecision(current, 'accepted');
        }
      } finally {
        acceptingRef.current.delete(proposal.key);
        setAccepting(new Set(acceptingRef.current));
      }
    },
    [undecided, updateProposal],
  );

  const reject = useCallback(
    (proposal: AssistantProposal) => {
      // A proposal whose acceptance is under way is decided by that acceptance.
      const current = undecided(proposal.key);
      if (!current) return;
      decidedRef.current.add(proposal.key);
      updateProposal(proposal.key, 'rejected');
      reportDecision(current, 'rejected');
    },
    [undecided, updateProposal],
  );

  const acceptAll = useCallback(
    async (turnKey: number) => {
      const turn = turnsRef.current.find((x) => x.key === turnKey);
      const pending = turn?.proposals.filter((p) => p.proposalType === 'content' && p.status === 'pending') ?? [];
      for (const proposal of pending) await accept(proposal);
    },
    [accept],
  );

  const applyAnswer = useCallback(async (turn: AssistantTurn, nodeId: string | null) => {
    const store = useMapStore.getState();
    const node = nodeId ? store.nodes.get(nodeId) : undefined;
    if (!node) return;
    const markdown = appendMarkdown(nodeMarkdown(node.contentJson), turn.answer);
    if (await store.saveNodeContent(node.id, markdown, nodeNotes(node.contentJson))) {
      store.notify(translate('assistant.answerApplied', { title: node.title }));
    }
  }, []);

  const scopeLabel = t(scope === 'titles' ? 'assistant.scope.titles' : 'assistant.scope.titlesContent');

  return (
    <div
      data-testid="assistant-panel"
      ref={root}
      onScroll={(e) => {
        const el = e.currentTarget;
        stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_DISTANCE;
      }}
      style={{ display: 'flex', flexDirection: 'column', gap: 12, padding: '10px 12px', height: '100%', overflowY: 'auto', fontSize: 13, boxSizing: 'border-box' }}
    >
      {providersError && providers.length === 0 && (
        <div data-testid="assistant-providers-error" style={SMALL_DANGER}>
          {t('assistant.providersError')}
        </div>
      )}
      {!providersError && modelsError && models.length === 0 && (
        <div data-testid="assistant-models-error" style={SMALL_DANGER}>
          {t(modelsError === 'empty' ? 'assistant.modelsEmpty' : 'assistant.modelsError')}
        </div>
      )}
      <div style={{ display: 'flex', gap: 6 }}>
        <select aria-label={t('assistant.providerAria')} value={provider} onChange={(e) => setProvider(e.target.value)} style={{ flex: 1, minWidth: 110 }}>
          {providers.map((p) => (
            <option key={p.id} value={p.id}>
              {p.label}
            </option>
          ))}
        </select>
        <select aria-label={t('assistant.modelAria')} value={model} disabled={model === ''} onChange={(e) => setModel(e.target.value)} style={{ flex: 1, minWidth: 110 }}>
          {models.map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </select>
      </div>
      {draft && (
        <div data-testid="assistant-draft-banner" className="callout" style={{ ...ROW, justifyContent: 'space-between' }}>
          <span>{t('assistant.draftBanner')}</span>
          <button type="button" data-testid="assistant-draft-exit" title={t('assistant.draftExitTitle')} onClick={() => setDraft(false)}>
            ✕
          </button>
        </div>
      )}
      <div style={{ border: '1px solid var(--border-subtle)', borderRadius: 8, padding: 10, display: 'grid', gap: 6 }}>
        <label style={ROW}>
          <input
            type="checkbox"
            data-testid="assistant-map-toggle"
            checked={mapOn}
            onChange={(e) => {
              setMapOn(e.target.checked);
              if (!e.target.checked) setDraft(false);
            }}
          />
          {t('assistant.includeMap')}
        </label>
        {mapOn && (
          <div style={{ marginLeft: 20, display: 'grid', gap: 4 }}>
            <div style={ROW}>
              <select
                data-testid="assistant-map-scope"
                value={scope}
                disabled={draft}
                title={draft ? t('assistant.draftScopeTitle') : undefined}
                onChange={(e) => setScope(e.target.value as Scope)}
              >
                <option value="titles">{t('assistant.scope.titles')}</option>
                <option value="titles+content">{t('assistant.scope.titlesContent')}</option>
              </select>
              <span data-testid="assistant-map-count">{t('assistant.nodesCount', { count: nodes.size })}</span>
            </div>
            <div style={{ fontSize: 12, color: 'var(--text-dim)' }}>
              {focusNode ? t('assistant.focusNode', { title: focusNode.title }) : t('assistant.focusNone')}
            </div>
          </div>
        )}
        <label style={ROW}>
          <input type="checkbox" data-testid="assistant-web-toggle" checked={webOn} disabled={webAvailable !== true} onChange={(e) => setWebOn(e.target.checked)} />
          {t('assistant.webSearch')}
        </label>
        {webAvailable === false && (
          <div className="hint-warn" style={{ fontSize: 11 }}>
            {t('assistant.webUnavailableHint')}
          </div>
        )}
        {cosmoUsable && (
          <>
            <label style={ROW}>
              <input type="checkbox" data-testid="assistant-cosmo-toggle" checked={cosmoOn} onChange={(e) => setCosmoOn(e.target.checked)} />
              {t('assistant.includeCosmo')}
            </label>
            <div style={{ fontSize: 11, color: 'var(--text-dim)', marginLeft: 20 }}>{t('assistant.cosmoHint', { count: cosmoSummary.length })}</div>
          </>
        )}
        <label style={ROW}>
          <input type="checkbox" data-testid="assistant-document-toggle" checked={docOn} onChange={(e) => setDocOn(e.target.checked)} />
          {t('assistant.includeDocument')}
        </label>
        {docOn && <div style={{ fontSize: 11, color: 'var(--text-dim)', marginLeft: 20 }}>{t('assistant.documentHint', { count: outline.length })}</div>}
      </div>

      {gateOpen && (
        <div data-testid="assistant-gate" className="callout" style={{ display: 'grid', gap: 6 }}>
          <div>
            {t('assistant.gate.intro')}
            <b>{t('assistant.gate.exactly')}</b>
            {t('assistant.gate.outro')}
          </div>
          {mapOn && (
            <div data-testid="assistant-gate-map">
              {t('assistant.gate.mapPrefix')}
              <b>{t('assistant.nodesCount', { count: nodes.size })}</b> ({scopeLabel})
              {focusNode ? t('assistant.gate.mapFocus', { title: focusNode.title }) : ''}
            </div>
          )}
          {cosmoUsable && cosmoOn && <div data-testid="assistant-gate-cosmo">{t('assistant.gate.cosmo', { count: cosmoSummary.length })}</div>}
          {docOn && <div data-testid="assistant-gate-document">{t('assistant.gate.document', { count: outline.length })}</div>}
          {webOn && (
            <div style={{ display: 'grid', gap: 4 }}>
              <span>{t('assistant.gate.webQueryLabel')}</span>
              <input
                data-testid="assistant-web-input"
                aria-label={t('assistant.webQueryAria')}
                value={gateQuery}
                onChange={(e) => {
                  const value = e.target.value;
                  // Typing stops at the limit; a longer preset query stays whole.
                  if (value.length <= MAX_WEB_QUERY || value.length < gateQuery.length) setGateQuery(value);
                }}
              />
              <label style={ROW}>
                <input type="checkbox" data-testid="assistant-deep-toggle" checked={deepOn} onChange={(e) => setDeepOn(e.target.checked)} />
                {t('assistant.deepSearch')}
              </label>
              <span style={{ fontSize: 11, color: 'var(--text-dim)' }}>{t('assistant.deepSearchHint')}</span>
            </div>
          )}
          <div style={ROW}>
            <button type="button" data-testid="assistant-gate-confirm" disabled={busy || (webOn && !webQueryReady)} onClick={confirm}>
              {t('assistant.gate.confirm')}
            </button>
            <button type="button" data-testid="assistant-gate-cancel" onClick={() => setGateOpen(false)}>
              {t('assistant.gate.cancel')}
            </button>
          </div>
        </div>
      )}

      {turns.length === 0 ? (
        <div style={{ color: 'var(--text-dim)' }}>{t('assistant.emptyState')}</div>
      ) : (
        turns.map((turn) => (
          <TurnView
            key={turn.key}
            turn={turn}
            busy={busy}
            accepting={accepting}
            focusNodeId={focusNode?.id ?? null}
            onAccept={accept}
            onReject={reject}
            onAcceptAll={acceptAll}
            onApply={applyAnswer}
          />
        ))
      )}

      <div style={{ marginTop: 'auto', display: 'grid', gap: 6 }}>
        {preseedNote !== null && (
          <div data-testid="assistant-preseed-note" style={{ fontSize: 12, color: 'var(--text-dim)' }}>
            {preseedNote}
          </div>
        )}
        <textarea
          data-testid="assistant-question-input"
          rows={2}
          style={{ resize: 'vertical' }}
          placeholder={t('assistant.questionPlaceholder')}
          value={question}
          onChange={(e) => setQuestion(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              ask();
            }
          }}
        />
        <button type="button" data-testid="assistant-ask" disabled={!canAsk} onClick={ask}>
          {busy ? '…' : t('assistant.ask')}
        </button>
      </div>
    </div>
  );
}

interface TurnProps {
  turn: AssistantTurn;
  busy: boolean;
  accepting: ReadonlySet<number>;
  focusNodeId: string | null;
  onAccept: (p: AssistantProposal) => void;
  onReject: (p: AssistantProposal) => void;
  onAcceptAll: (turnKey: number) => void;
  onApply: (turn: AssistantTurn, nodeId: string | null) => void;
}

const TurnView = memo(function TurnView({ turn, busy, accepting, focusNodeId, onAccept, onReject, onAcceptAll, onApply }: TurnProps) {
  const t = useT();
  const focusTitle = useMapStore((s) => (focusNodeId ? s.nodes.get(focusNodeId)?.title : undefined));
  const pendingContent = turn.proposals.filter((p) => p.proposalType === 'content' && p.status === 'pending').length;
  const lastQuery = turn.webQueries[turn.webQueries.length - 1];
  return (
    <div data-testid="assistant-turn" style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
      <div data-testid="assistant-question" style={{ fontWeight: 600 }}>
        {turn.question}
        {turn.mapIncluded && (
          <span title={t('assistant.mapSentTitle')} style={{ color: 'var(--accent)', marginLeft: 6 }}>
            🗺
          </span>
        )}
        {turn.webIncluded && (
          <span title={t('assistant.webConfirmedTitle')} style={{ marginLeft: 6 }}>
            🌐
          </span>
        )}
      </div>
      <div data-testid="assistant-answer" className="well">
        {turn.answer !== '' ? (
          turn.state === 'error' ? (
            turn.answer
          ) : (
            <MarkdownView text={markdownCitationLinks(turn.answer, turn.sources)} webLinksOnly />
          )
        ) : turn.state === 'streaming' ? (
          turn.toolName !== null ? (
            <span data-testid="assistant-tool-indicator">
              {t('assistant.usingTool', { tool: turn.toolName })}
              {lastQuery !== undefined ? t('assistant.toolQuerySuffix', { query: lastQuery }) : ''}…
            </span>
          ) : (
            '…'
          )
        ) : null}
      </div>
      {turn.webQueries.length > 0 && (
        <div data-testid="assistant-web-queries" style={{ fontSize: 11, color: 'var(--text-dim)' }}>
          {t('assistant.webQueriesLabel')}
          {turn.webQueries.map((q) => t('assistant.webQueryQuoted', { query: q })).join(' · ')}
        </div>
      )}
      {turn.sources.length > 0 && (
        <ol data-testid="assistant-sources" style={{ fontSize: 12, margin: 0, paddingLeft: 20 }}>
          {turn.sources.map((s, i) => (
            <li key={i}>
              <ExternalLink href={s.url}>{s.title}</ExternalLink>
            </li>
          ))}
        </ol>
      )}
      {turn.proposals.map((p) => (
        <ProposalCard key={p.key} proposal={p} busy={busy} accepting={accepting.has(p.key)} onAccept={onAccept} onReject={onReject} />
      ))}
      {pendingContent >= 2 && (
        <button type="button" data-testid="proposal-accept-all" title={t('assistant.acceptAllTitle')} disabled={busy} onClick={() => onAcceptAll(turn.key)}>
          {t('assistant.acceptAll', { count: pendingContent })}
        </button>
      )}
      {turn.state === 'done' && turn.answer !== '' && (
        <button
          type="button"
          data-testid="apply-answer-to-node"
          disabled={focusTitle === undefined}
          title={focusTitle !== undefined ? t('assistant.applyTitle', { title: focusTitle }) : t('assistant.applySelectFirst')}
          onClick={() => onApply(turn, focusNodeId)}
        >
          {t('assistant.applyToNode')}
        </button>
      )}
      {turn.state === 'error' && <div style={SMALL_DANGER}>{t('assistant.errorPrefix', { message: turn.answer })}</div>}
    </div>
  );
});

interface CardProps {
  proposal: AssistantProposal;
  busy: boolean;
  accepting: boolean;
  onAccept: (p: AssistantProposal) => void;
  onReject: (p: AssistantProposal) => void;
}

export const ProposalCard = memo(function ProposalCard({ proposal: p, busy, accepting, onAccept, onReject }: CardProps) {
  const t = useT();
  const nodeTitle = useMapStore((s) => (p.nodeId ? s.nodes.get(p.nodeId)?.title : undefined)) ?? t('assistant.proposal.nodeFallback');
  const title =
    p.proposalType === 'node'
      ? t('assistant.proposal.nodeTitle', { title: p.title ?? '?', parent: p.parentTitle ?? '?' })
      : p.proposalType === 'citation'
        ? t('assistant.proposal.citationTitle', { node: nodeTitle, source: p.sourceTitle ?? p.sourceUrl ?? '?' })
        : t('assistant.proposal.contentTitle', { mode: p.mode ?? 'append', node: nodeTitle });
  return (
    <div
      data-testid="proposal-card"
      data-proposal-status={p.status}
      style={{ border: '1px solid var(--ok-border)', background: 'var(--ok-bg)', borderRadius: 8, padding: 8, display: 'grid', gap: 6 }}
    >
      <div data-testid="proposal-title" style={{ fontWeight: 700 }}>
        {title}
      </div>
      {p.note && <div style={{ fontSize: 12, color: 'var(--text-dim)' }}>{p.note}</div>}
      {p.markdown && (
        <div data-testid="proposal-markdown" style={{ maxHeight: 180, overflowY: 'auto' }}>
          <MarkdownView text={p.markdown} webLinksOnly />
        </div>
      )}
      {p.quote && (
        <div data-testid="proposal-quote" style={{ maxHeight: 140, overflowY: 'auto' }}>
          «{p.quote}»
          {p.sourceUrl && <div style={{ fontSize: 11, wordBreak: 'break-all' }}>{p.sourceUrl}</div>}
        </div>
      )}
      {p.status === 'pending' ? (
        <div style={ROW}>
          <button type="button" data-testid="proposal-accept" disabled={busy || accepting} onClick={() => onAccept(p)}>
            {t('assistant.accept')}
          </button>
          <button type="button" data-testid="proposal-reject" onClick={() => onReject(p)}>
            {t('assistant.reject')}
          </button>
        </div>
      ) : (
        <div
          data-testid="proposal-status"
          style={p.status === 'accepted' ? { color: 'var(--accent)' } : { color: 'var(--text-dim)' }}
        >
          {p.status === 'accepted'
            ? t(p.proposalType === 'citation' ? 'assistant.proposal.acceptedCitation' : 'assistant.proposal.accepted')
            : t('assistant.proposal.rejected')}
        </div>
      )}
    </div>
  );
});
