// The research side panel: the web-search settings, the confirmed web search
// whose results become source nodes, and the open map's sources.
import { useCallback, useEffect, useRef, useState } from 'react';
import { formatApiError, type ErrorLike } from '../core/errors';
import { translate, useT, type TextKey } from '../core/i18n';
import type { SearchConfig, SearchProvider } from '../core/records';
import { planApi } from '../plan/api';
import { nodeMarkdown, nodeNotes } from '../plan/geometry';
import { useMapStore } from '../plan/store';
import { MAX_QUOTE_LENGTH, ResearchApiError, researchApi, type SearchConfigPatch, type WebSearchResult } from './api';
import { box, button, card, chip, dim, errorLine, field, heading, okButton, section, small } from './looks';
import { SourcesSection } from './SourcesSection';

export const SEARCH_PROVIDERS: readonly { id: SearchProvider; label: TextKey }[] = [
  { id: 'disabled', label: 'research.provider.disabled' },
  { id: 'ddg', label: 'research.provider.ddg' },
  { id: 'searxng', label: 'research.provider.searxng' },
  { id: 'tavily', label: 'research.provider.tavily' },
  { id: 'serper', label: 'research.provider.serper' },
  { id: 'brave', label: 'research.provider.brave' },
];

const KEYED: ReadonlySet<string> = new Set(['tavily', 'serper', 'brave']);
const CONTEXT_LIMIT = 4000;

/** The context text of a deep search, read from the map store now. */
export function deepSearchContext(): string {
  const { map, nodes, selectedIds } = useMapStore.getState();
  if (!map) return '';
  const selected = selectedIds[selectedIds.length - 1];
  if (selected !== undefined) {
    const node = nodes.get(selected);
    if (!node) return '';
    const parts = [node.title, nodeMarkdown(node.contentJson), nodeNotes(node.contentJson).join('\n')];
    return parts.filter((p) => p.trim() !== '').join('\n\n').slice(0, CONTEXT_LIMIT);
  }
  return [...nodes.values()]
    .map((n) => n.title)
    .filter((title) => title !== '')
    .join('\n')
    .slice(0, CONTEXT_LIMIT);
}

/** The state the panel's sections share. */
export interface SharedResearch {
  setError: (text: string | null) => void;
  busy: boolean;
  setBusy: (busy: boolean) => void;
  cited: ReadonlySet<string>;
  addCited: (mark: string) => void;
  reloadCount: number;
  raiseReload: () => void;
  sourcesReload: number;
  reloadSources: () => void;
}

const errorText = (err: unknown) => formatApiError(err as ErrorLike);

export function ResearchPanel() {
  const t = useT();
  const map = useMapStore((s) => s.map);
  const hasSelection = useMapStore((s) => s.selectedIds.length > 0);

  const [config, setConfig] = useState<SearchConfig | null>(null);
  // The settings fields wait for the stored settings: a choice made before
  // they arrive would be overwritten by them, and saved wrong.
  const [configLoaded, setConfigLoaded] = useState(false);
  const [provider, setProvider] = useState<SearchProvider>('disabled');
  const [keyText, setKeyText] = useState('');
  const [baseUrl, setBaseUrl] = useState('');
  const [countText, setCountText] = useState('8');
  const [language, setLanguage] = useState('');
  const [depth, setDepth] = useState<'basic' | 'advanced'>('basic');
  const [saved, setSaved] = useState(false);
  const [query, setQuery] = useState('');
  const [pending, setPending] = useState<string | null>(null);
  const [results, setResults] = useState<WebSearchResult[]>([]);
  const [searching, setSearching] = useState(false);
  const [deep, setDeep] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The result being turned into a source node: its page is fetched meanwhile.
  const [adding, setAdding] = useState<WebSearchResult | null>(null);
  const [cited, setCited] = useState<ReadonlySet<string>>(new Set());
  const [reloadCount, setReloadCount] = useState(0);
  const [sourcesReload, setSourcesReload] = useState(0);
  const hasMap = map !== null;

  useEffect(() => {
    if (!hasMap) return;
    let live = true;
    researchApi.getConfig().then(
      ({ config: c }) => {
        if (!live) return;
        setConfig(c);
        setProvider(c.provider);
        setBaseUrl(c.baseUrl ?? '');
        setCountText(c.maxResults === undefined ? '8' : String(c.maxResults));
        setLanguage(c.language ?? '');
        setDepth(c.tavilyDepth ?? 'basic');
        setConfigLoaded(true);
      },
      (err: unknown) => {
        if (!live) return;
        setError(errorText(err));
        setConfigLoaded(true);
      },
    );
    return () => {
      live = false;
    };
  }, [hasMap]);

  const addCited = useCallback((mark: string) => setCited((old) => (old.has(mark) ? old : new Set(old).add(mark))), []);
  const shared: SharedResearch = {
    setError,
    busy,
    setBusy,
    cited,
    addCited,
    reloadCount,
    raiseReload: () => setReloadCount((n) => n + 1),
    sourcesReload,
    reloadSources: () => setSourcesReload((n) => n + 1),
  };

  const queryRef = useRef(query);
  queryRef.current = query;

  if (!map) {
    return (
      <div data-testid="research-panel" style={{ padding: 12, fontSize: 13, color: 'var(--text-dim)' }}>
        {t('research.openMap')}
      </div>
    );
  }

  const saveConfig = async () => {
    setError(null);
    setSaved(false);
    const count = parseInt(countText, 10);
    const fields: SearchConfigPatch = { provider };
    if (keyText.trim() !== '') fields.apiKey = keyText.trim();
    if (provider === 'searxng' && baseUrl.trim() !== '') fields.baseUrl = baseUrl.trim();
    if (!Number.isNaN(count)) fields.maxResults = count;
    fields.language = language.trim();
    if (provider === 'tavily') fields.tavilyDepth = depth;
    try {
      const answer = await researchApi.saveConfig(fields);
      setConfig(answer.config);
      setKeyText('');
      setSaved(true);
      useMapStore.getState().notify(translate('research.configSaved'));
    } catch (err) {
      setError(errorText(err));
    }
  };

  const ask = async () => {
    const q = queryRef.current.trim();
    setError(null);
    setResults([]);
    setPending(null);
    if (!q) return;
    try {
      await researchApi.webSearch(q, false);
    } catch (err) {
      if (err instanceof ResearchApiError && err.status === 428 && typeof err.query === 'string' && err.query !== '') setPending(err.query);
      else setError(errorText(err));
    }
  };

  const confirm = async () => {
    if (pending === null) return;
    setSearching(true);
    setError(null);
    try {
      const answer = await researchApi.webSearch(pending, true, deep ? { deep: true, contextText: deepSearchContext() } : {});
      setResults(answer.results);
      setPending(null);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSearching(false);
    }
  };

  const createSourceNode = async (result: WebSearchResult) => {
    const state = useMapStore.getState();
    const open = state.map;
    if (!open) return;
    setBusy(true);
    setAdding(result);
    setError(null);
    try {
      const selected = state.selectedIds[state.selectedIds.length - 1];
      const node = await state.createNode({ parentId: selected ?? open.rootNodeId, title: (result.title || result.url).slice(0, 500) });
      if (!node) throw new ResearchApiError(0, 'NODE', translate('research.nodeNotCreated'));
      const { node: changed } = await planApi.patchNode(node.id, { entityType: 'url', metadata: { url: result.url } });
      useMapStore.setState((s) => (s.nodes.has(changed.id) ? { nodes: new Map(s.nodes).set(changed.id, changed) } : {}));
      const { source } = await researchApi.visit(result.url, result.title);
      const quote = (result.snippet || result.title || result.url).slice(0, MAX_QUOTE_LENGTH);
      await researchApi.cite({ nodeId: node.id, sourceId: source.id, quote, locator: result.url });
      addCited(result.url);
      useMapStore.getState().notify(translate('research.sourceAdded'));
      shared.reloadSources();
    } catch (err) {
      setError(translate('research.sourceNotAdded', { message: errorText(err) }));
    } finally {
      setBusy(false);
      setAdding(null);
    }
  };

  const label = (text: string) => <span style={dim(12)}>{text}</span>;
  const context = t(hasSelection ? 'research.contextSelectedNode' : 'research.contextMap');

  return (
    <div
      data-testid="research-panel"
      style={{ display: 'flex', flexDirection: 'column', gap: 14, padding: '10px 12px', overflowY: 'auto', height: '100%', fontSize: 13, boxSizing: 'border-box' }}
    >
      <fieldset data-testid="research-config" disabled={!configLoaded} aria-busy={!configLoaded} style={{ ...section, margin: 0, minWidth: 0 }}>
        <div style={heading}>{t('research.webSearch')}</div>
        <div style={{ display: 'flex', flexDirection: 'column', gap: 6, marginTop: 8 }}>
          <label style={{ display: 'flex', flexDirection: 'column', gap: 2 }}>
            {label(t('research.provider'))}
            <select data-testid="research-provider-select" style={field} value={provider} onChange={(e) => setProvider(e.target.value as SearchProvider)}>
              {SEARCH_PROVIDERS.map((p) => (
                <option key={p.id} value={p.id}>
                  {t(p.label)}
                </option>
              ))}
            </select>
          </label>
          {KEYED.has(provider) && (
            <label style={{ display: 'flex', flexDirection: 'column', gap: 2 }}>
              {label('API key')}
              {config?.apiKeyMasked && (
                <span data-testid="research-key-masked" style={dim(11)}>
                  {t('research.keyCurrent', { masked: config.apiKeyMasked })}
                  {config.apiKeySource === 'env' ? ' ' + t('research.keyFromEnv') : ''}
                </span>
              )}
              <input
                data-testid="research-api-key-input"
                type="password"
                autoComplete="off"
                style={field}
                value={keyText}
                placeholder={t(config?.hasApiKey ? 'research.keyKeepPlaceholder' : 'research.keyPlaceholder')}
                onChange={(e) => setKeyText(e.target.value)}
              />
            </label>
          )}
          {provider === 'searxng' && (
            <label style={{ display: 'flex', flexDirection: 'column', gap: 2 }}>
              {label(t('research.baseUrlLabel'))}
              <input data-testid="research-base-url-input" style={field} value={baseUrl} placeholder="http://localhost:8888" onChange={(e) => setBaseUrl(e.target.value)} />
            </label>
          )}
          <div style={{ display: 'flex', gap: 8 }}>
            <label style={{ display: 'flex', flexDirection: 'column', gap: 2, flex: 1, minWidth: 0 }}>
              {label(t('research.maxResultsLabel'))}
              <input data-testid="research-max-results-input" type="number" min={1} max={10} style={field} value={countText} onChange={(e) => setCountText(e.target.value)} />
            </label>
            <label style={{ display: 'flex', flexDirection: 'column', gap: 2, flex: 1, minWidth: 0 }}>
              {label(t('research.languageLabel'))}
              <input data-testid="research-language-input" style={field} value={language} placeholder="it" onChange={(e) => setLanguage(e.target.value)} />
            </label>
          </div>
          {provider === 'tavily' && (
            <label style={{ display: 'flex', flexDirection: 'column', gap: 2 }}>
              {label(t('research.tavilyDepthLabel'))}
              <select data-testid="research-tavily-depth-select" style={field} value={depth} onChange={(e) => setDepth(e.target.value as 'basic' | 'advanced')}>
                <option value="basic">{t('research.tavilyBasic')}</option>
                <option value="advanced">{t('research.tavilyAdvanced')}</option>
              </select>
            </label>
          )}
        </div>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, marginTop: 8 }}>
          <button type="button" data-testid="research-save-config" style={button} onClick={() => void saveConfig()}>
            {t('research.saveConfig')}
          </button>
          {saved && (
            <span data-testid="research-config-saved" style={{ fontSize: 12, color: 'var(--accent)' }}>
              {t('research.saved')}
            </span>
          )}
        </div>
      </fieldset>

      <div style={section}>
        <div style={{ display: 'flex', gap: 6 }}>
          <input
            data-testid="research-query-input"
            style={{ ...field, flex: 1, minWidth: 0 }}
            value={query}
            placeholder={t('research.searchPlaceholder')}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                void ask();
              }
            }}
          />
          <button type="button" data-testid="research-search-btn" style={button} onClick={() => void ask()}>
            {t('research.search')}
          </button>
        </div>
        <label style={{ display: 'block', marginTop: 8, fontSize: 12, color: 'var(--text-secondary)' }}>
          <input data-testid="research-deep-toggle" type="checkbox" checked={deep} onChange={(e) => setDeep(e.target.checked)} /> {t('research.deep')}{' '}
          <span style={dim(11)}>{t('research.deepHint', { context })}</span>
        </label>
        {pending !== null && (
          <div data-testid="research-confirm-box" style={box('var(--gold-border)', 'var(--search-hit-bg)')}>
            <div style={{ color: 'var(--amber-soft)' }}>{t('research.confirmTitle')}</div>
            <div data-testid="research-confirm-query" style={{ fontFamily: 'monospace', margin: '6px 0', color: 'var(--gold-palest)', wordBreak: 'break-word' }}>
              {t('research.confirmEcho', { query: pending })}
            </div>
            {deep && (
              <div data-testid="research-confirm-deep" style={{ fontSize: 11, color: 'var(--text-secondary)', marginBottom: 6 }}>
                {t('research.confirmDeep', { context: t(hasSelection ? 'research.contextSelectedNode' : 'research.contextDocument') })}
              </div>
            )}
            <button type="button" data-testid="research-confirm-btn" style={okButton()} disabled={searching} onClick={() => void confirm()}>
              {searching ? t(deep ? 'research.searchingDeep' : 'research.searching') : t('research.confirm')}
            </button>
          </div>
        )}
        {error && (
          <div data-testid="research-error" role="alert" style={errorLine}>
            {error}
          </div>
        )}
        {results.length > 0 && (
          <div data-testid="research-results" style={{ marginTop: 8, display: 'flex', flexDirection: 'column', gap: 8 }}>
            {results.map((r, i) => (
              <div key={r.url + i} data-testid="research-result" aria-busy={adding === r} style={adding === r ? { ...card, cursor: 'progress' } : card}>
                <div style={{ fontWeight: 600, color: 'var(--text-primary)' }}>{r.title || r.url}</div>
                <div style={{ ...dim(11), wordBreak: 'break-all' }}>{r.url}</div>
                {r.snippet && <div style={{ fontSize: 12, color: 'var(--text-secondary)', marginTop: 4 }}>{r.snippet}</div>}
                <div style={{ display: 'flex', alignItems: 'center', gap: 8, marginTop: 6 }}>
                  <button type="button" data-testid="research-create-node-btn" style={small(12)} disabled={busy} onClick={() => void createSourceNode(r)}>
                    {t('research.createSourceNode')}
                  </button>
                  {adding === r && (
                    <span data-testid="research-adding-source" role="status" style={dim(11)}>
                      {t('research.addingSource')}
                    </span>
                  )}
                  {cited.has(r.url) && (
                    <span data-testid="research-source-chip" style={chip}>
                      {t('research.sourceChip')}
                    </span>
                  )}
                </div>
              </div>
            ))}
          </div>
        )}
      </div>

      <SourcesSection shared={shared} />
    </div>
  );
}
