// A test of the AI setup: one question to a chosen provider and model, its
// answer streamed, optionally with a web search whose exact query the user
// confirms first. No map, history or language goes with it.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { apiUrl } from '../core/api';
import { formatApiError } from '../core/errors';
import { translate, useT } from '../core/i18n';
import { ExternalLink } from '../core/links';
import { chatModels, failingAnswerError, webSearchAvailable } from '../assistant/client';
import { readEventStream } from '../core/stream';

export interface QaProvider {
  id: string;
  label: string;
  local: boolean;
  models: string[];
}

interface Source {
  title: string;
  url: string;
}

type Phase = 'idle' | 'streaming' | 'done' | 'error';
const MAX_QUERY = 400;
const LINK_STYLE = { color: 'var(--link-alt)' };

/** The text with each marker "[n]" naming an existing source turned into a link to it. */
export function linkifyCitations(text: string, sources: readonly Source[]): ReactNode[] {
  return text.split(/(\[\d+\])/).map((piece, i) => {
    const match = /^\[(\d+)\]$/.exec(piece);
    const n = match ? Number(match[1]) : 0;
    if (n < 1 || n > sources.length) return piece;
    return (
      <ExternalLink key={i} href={sources[n - 1]!.url} style={LINK_STYLE}>
        {piece}
      </ExternalLink>
    );
  });
}

export function QaTestPanel({ providers }: { providers: QaProvider[] }) {
  const t = useT();
  const offered = providers.filter((p) => p.local || p.models.length > 0);
  const [provider, setProvider] = useState(() => offered[0]?.id ?? '');
  const [models, setModels] = useState<string[]>(() => offered[0]?.models ?? []);
  const [model, setModel] = useState(() => offered[0]?.models[0] ?? '');
  const [question, setQuestion] = useState(() => translate('settings.qaDefaultQuestion'));
  const [answer, setAnswer] = useState('');
  const [phase, setPhase] = useState<Phase>('idle');
  const [webOn, setWebOn] = useState(false);
  const [webAvailable, setWebAvailable] = useState<boolean | null>(null);
  const [gateOpen, setGateOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [sources, setSources] = useState<Source[]>([]);
  const [searching, setSearching] = useState(false);
  const request = useRef(0);

  // The provider chosen when the list arrives after the first drawing.
  const firstOffered = offered[0]?.id ?? '';
  useEffect(() => {
    if (provider === '' && firstOffered !== '') setProvider(firstOffered);
  }, [provider, firstOffered]);

  useEffect(() => {
    setModels([]);
    setModel('');
    if (!provider) return;
    const mine = ++request.current;
    (async () => {
      try {
        const res = await fetch(apiUrl('/api/ai/models?provider=' + provider));
        const list = chatModels(((await res.json()) as { models?: unknown } | null)?.models);
        if (mine !== request.current) return;
        setModels(list);
        setModel(list[0] ?? '');
      } catch {
        // A failing listing leaves the list empty, silently.
      }
    })();
    return () => {
      request.current += 1;
    };
  }, [provider]);

  useEffect(() => {
    let alive = true;
    void webSearchAvailable().then((available) => {
      if (alive) setWebAvailable(available);
    });
    return () => {
      alive = false;
    };
  }, []);

  const send = async (webSearchQuery?: string) => {
    setAnswer('');
    setSources([]);
    setSearching(false);
    setPhase('streaming');
    try {
      const res = await fetch(apiUrl('/api/ai/qa'), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ provider, model, question, ...(webSearchQuery !== undefined ? { webSearchQuery } : {}) }),
      });
      if (!res.ok || !res.body) throw new Error(formatApiError((await failingAnswerError(res)) ?? { message: `HTTP ${res.status}` }));
      let failed = false;
      await readEventStream(res.body, (event) => {
        const e = event as Record<string, unknown>;
        switch (e.type) {
          case 'delta':
            if (typeof e.text === 'string' && e.text !== '') {
              setSearching(false);
              setAnswer((a) => a + (e.text as string));
            }
            break;
          case 'tool':
            setSearching(true);
            break;
          case 'source':
            if (typeof e.url === 'string' && e.url !== '') {
              const url = e.url;
              setSources((list) => [...list, { url, title: typeof e.title === 'string' && e.title !== '' ? e.title : url }]);
            }
            break;
          case 'done':
            setSearching(false);
            setPhase('done');
            break;
          case 'error':
            failed = true;
            setPhase('error');
            setAnswer(typeof e.message === 'string' && e.message !== '' ? e.message : translate('settings.qaErrorProvider'));
            break;
          default:
            break;
        }
      });
      if (!failed) setPhase('done');
    } catch (err) {
      setPhase('error');
      setAnswer(err instanceof Error && err.message ? err.message : translate('settings.fallbackError'));
    }
  };

  const ask = () => {
    if (webOn) {
      setQuery(question);
      setGateOpen(true);
      return;
    }
    void send();
  };

  return (
    <section style={{ marginTop: '2rem' }}>
      <h2>{t('settings.qaTitle')}</h2>
      <div style={{ display: 'flex', flexWrap: 'wrap', gap: '.5rem', alignItems: 'center' }}>
        <select aria-label={t('settings.qaProviderLabel')} value={provider} onChange={(e) => setProvider(e.target.value)}>
          {offered.map((p) => (
            <option key={p.id} value={p.id}>
              {p.label}
            </option>
          ))}
        </select>
        <select aria-label={t('settings.qaModelLabel')} value={model} disabled={model === ''} onChange={(e) => setModel(e.target.value)}>
          {models.map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </select>
        <button type="button" disabled={phase === 'streaming' || !provider || !model} onClick={ask}>
          {t('settings.qaAsk')}
        </button>
        <label style={{ fontSize: 13 }}>
          <input type="checkbox" data-testid="web-search-toggle" checked={webOn} disabled={webAvailable !== true} onChange={(e) => setWebOn(e.target.checked)} />{' '}
          {t('settings.qaWebSearch')}
        </label>
        {webAvailable === false && <span className="hint-warn">{t('settings.qaSearchUnavailable')}</span>}
      </div>
      <textarea
        aria-label={t('settings.qaQuestionLabel')}
        rows={2}
        value={question}
        onChange={(e) => setQuestion(e.target.value)}
        style={{ width: '100%', marginTop: '.5rem', boxSizing: 'border-box' }}
      />
      {gateOpen && (
        <div className="callout" data-testid="web-query-gate">
          <div style={{ fontSize: 13, marginBottom: '.5rem' }}>
            {t('settings.qaGatePrefix')}
            <b>{t('settings.qaGateExact')}</b>
            {t('settings.qaGateSuffix')}
          </div>
          <div style={{ display: 'flex', flexWrap: 'wrap', gap: '.5rem' }}>
            <input
              data-testid="web-query-input"
              aria-label={t('settings.qaQueryLabel')}
              value={query}
              onChange={(e) => {
                const value = e.target.value;
                // Typing stops at the limit; a longer question placed here stays whole.
                if (value.length <= MAX_QUERY || value.length < query.length) setQuery(value);
              }}
              style={{ flex: '1 1 220px', minWidth: 220 }}
            />
            <button
              type="button"
              data-testid="web-query-confirm"
              disabled={query.trim().length < 2}
              onClick={() => {
                setGateOpen(false);
                void send(query.trim());
              }}
            >
              {t('settings.qaGateConfirm')}
            </button>
            <button type="button" data-testid="web-query-cancel" onClick={() => setGateOpen(false)}>
              {t('settings.qaGateCancel')}
            </button>
          </div>
        </div>
      )}
      {phase !== 'idle' && (
        <p className="well" data-testid="qa-answer" style={{ whiteSpace: 'pre-wrap', marginTop: '.75rem' }}>
          {answer !== '' ? linkifyCitations(answer, sources) : phase === 'streaming' ? (searching ? t('settings.qaSearching') : '…') : null}
        </p>
      )}
      {sources.length > 0 && (
        <ol data-testid="web-sources" data-ai-source-count={sources.length} style={{ marginTop: '.5rem', paddingLeft: '1.4rem', fontSize: 13 }}>
          {sources.map((s, i) => (
            <li key={i} style={{ marginBottom: 2 }}>
              <ExternalLink href={s.url} style={LINK_STYLE}>
                {s.title}
              </ExternalLink>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
