// The AI settings page: one card per provider (status, models, tool probe),
// the question-answer test, diagnostics and language.
import { useCallback, useEffect, useRef, useState } from 'react';
import { apiUrl } from '../core/api';
import { translate, useT, type TextKey } from '../core/i18n';
import type { ProviderInfo } from '../core/records';
import { engineErrorOf } from '../core/request';
import { DiagnosticsCard, LanguageCard } from './DiagnosticsCard';
import { QaTestPanel } from './QaTestPanel';

export interface ToolProbeResult {
  toolsSupported: boolean;
  reason?: string;
  detail?: string;
  durationMs: number;
}

const STATUS_TEXT: Record<string, TextKey> = {
  ok: 'settings.status.ok',
  ready: 'settings.status.ready',
  'needs-key': 'settings.status.needsKey',
  unreachable: 'settings.status.unreachable',
};

/** The message of a failure, else null. */
const messageOf = (err: unknown): string | null => (err instanceof Error && err.message ? err.message : null);

export function SettingsPage() {
  const t = useT();
  const [providers, setProviders] = useState<ProviderInfo[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  const load = useCallback(async () => {
    setFailure(null);
    try {
      const res = await fetch(apiUrl('/api/ai/providers'));
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      const body = (await res.json()) as { providers?: ProviderInfo[] } | null;
      setProviders(Array.isArray(body?.providers) ? body.providers : []);
    } catch (err) {
      setFailure(messageOf(err) ?? translate('settings.fallbackError'));
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  if (failure !== null) return <p data-testid="settings-error">{t('settings.providersError', { error: failure })}</p>;
  if (providers === null) return <p>{t('settings.loadingProviders')}</p>;

  return (
    <section data-testid="settings-page">
      <h2>{t('settings.title')}</h2>
      <p style={{ maxWidth: '56ch', opacity: 0.75 }}>{t('settings.intro')}</p>
      <button type="button" onClick={() => void load()}>
        {t('settings.refresh')}
      </button>
      <div style={{ display: 'grid', gap: '1rem', marginTop: '1rem' }}>
        {providers.map((p) => (
          <ProviderCard key={p.id} provider={p} />
        ))}
      </div>
      <QaTestPanel providers={providers.map(({ id, label, local, models }) => ({ id, label, local, models }))} />
      <div style={{ marginTop: '1rem' }}>
        <DiagnosticsCard />
      </div>
      <div style={{ marginTop: '1rem' }}>
        <LanguageCard />
      </div>
    </section>
  );
}

export function ProviderCard({ provider }: { provider: ProviderInfo }) {
  const t = useT();
  const [models, setModels] = useState<string[] | null>(null);
  const [note, setNote] = useState('');
  // Why the engine answered its known models instead of a live listing.
  const [fallbackReason, setFallbackReason] = useState('');
  const [key, setKey] = useState('');
  const [probe, setProbe] = useState<ToolProbeResult | null>(null);
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const needsTypedKey = provider.requiresApiKey && !provider.hasApiKey;
  const statusKey = STATUS_TEXT[provider.status];
  const suffix = provider.requiresApiKey ? (provider.hasApiKey ? t('settings.badgeKeyEnv') : '') : t('settings.badgeLocal');

  const listModels = async () => {
    setBusy(true);
    setModels(null);
    setFallbackReason('');
    try {
      const res = await fetch(apiUrl('/api/ai/models?provider=' + provider.id));
      const body = (await res.json()) as { models?: unknown; source?: unknown; reason?: unknown } | null;
      if (!res.ok) {
        const message = engineErrorOf(body)?.message;
        throw new Error(typeof message === 'string' && message ? message : `HTTP ${res.status}`);
      }
      if (!alive.current) return;
      setModels(Array.isArray(body?.models) ? body.models.filter((m): m is string => typeof m === 'string') : []);
      setNote(t(body?.source === 'live' ? 'settings.modelsSourceLive' : 'settings.modelsSourceKnown'));
      if (body?.source !== 'live' && typeof body?.reason === 'string') setFallbackReason(body.reason);
    } catch (err) {
      if (!alive.current) return;
      setModels(null);
      setNote(messageOf(err) ?? t('settings.fallbackError'));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const probeTools = async () => {
    setBusy(true);
    setProbe(null);
    let result: ToolProbeResult;
    try {
      const res = await fetch(apiUrl('/api/ai/probe-tools'), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ provider: provider.id, model: provider.models[0] ?? '', ...(key !== '' ? { apiKey: key } : {}) }),
      });
      result = (await res.json()) as ToolProbeResult;
    } catch (err) {
      result = { toolsSupported: false, detail: messageOf(err) ?? t('settings.fallbackError'), durationMs: 0 };
    }
    if (!alive.current) return;
    setProbe(result);
    setBusy(false);
  };

  return (
    <div className="card" data-testid={`provider-${provider.id}`}>
      <div style={{ display: 'flex', flexWrap: 'wrap', gap: '.5rem', alignItems: 'baseline' }}>
        <b>{provider.label}</b>
        <code style={{ fontSize: '.8rem' }}>{provider.baseUrl}</code>
        <span className={provider.status === 'ok' || provider.status === 'ready' ? 'badge badge-ok' : 'badge badge-warn'}>
          {statusKey ? t(statusKey) : provider.status}
          {suffix}
        </span>
      </div>
      <div style={{ display: 'flex', flexWrap: 'wrap', gap: '.5rem', marginTop: '.5rem', alignItems: 'center' }}>
        <button type="button" disabled={busy} onClick={() => void listModels()}>
          {t('settings.listModels')}
        </button>
        <button type="button" disabled={busy || (needsTypedKey && key === '')} onClick={() => void probeTools()}>
          {t('settings.probeTools')}
        </button>
        {needsTypedKey && (
          <input
            type="password"
            autoComplete="off"
            placeholder={t('settings.apiKeyPlaceholder')}
            aria-label={t('settings.apiKeyPlaceholder')}
            value={key}
            onChange={(e) => setKey(e.target.value)}
            style={{ flex: '1 1 14rem' }}
          />
        )}
      </div>
      {note !== '' && (
        <div data-testid={`models-${provider.id}`} title={fallbackReason || undefined} style={{ marginTop: '.5rem', fontSize: '.85rem' }}>
          {note}
          {models && models.length > 0 ? `: ${models.slice(0, 6).join(', ')}${models.length > 6 ? '…' : ''}` : ''}
        </div>
      )}
      {probe && (
        <div data-testid={`probe-${provider.id}`} style={{ marginTop: '.5rem', fontSize: '.85rem' }}>
          {t('settings.probePrefix')}
          <b>{t(probe.toolsSupported ? 'settings.probeToolsSupported' : 'settings.probeNoTools')}</b>
          {probe.reason ? ` (${probe.reason})` : ''}
          {' · '}
          {probe.durationMs}ms
          {probe.detail ? ` · ${probe.detail.slice(0, 120)}` : ''}
        </div>
      )}
    </div>
  );
}
