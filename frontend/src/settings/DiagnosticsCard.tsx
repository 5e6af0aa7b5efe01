// The diagnostics card (error reporting on or off, the feedback outbox) and
// the language card.
import { useEffect, useRef, useState } from 'react';
import { getFeedbackPending, retryFeedback } from '../core/feedback';
import { useT } from '../core/i18n';
import { LanguageSelect } from '../core/selects';
import {
  errorReportDsn,
  errorReportHost,
  getTelemetryConsent,
  isErrorReportingStarted,
  setTelemetryConsent,
  startErrorReporting,
  stopErrorReporting,
  type Consent,
} from '../core/telemetry';

const CARD = { padding: 16, display: 'grid', gap: 10 } as const;
const HEADING = { margin: 0, fontSize: 15 } as const;
const SOFT = { margin: 0, fontSize: 12, color: 'var(--text-soft-lo)', maxWidth: '60ch' } as const;
const ROW = { display: 'flex', flexWrap: 'wrap', alignItems: 'center', gap: 10 } as const;

type Note = { key: 'settings.diagBackendUnreachable' | 'settings.diagStillOffline' | 'settings.diagQueueEmpty' } | { key: 'settings.diagDrained'; count: number };

export function DiagnosticsCard() {
  const t = useT();
  const [consent, setConsent] = useState<Consent | null>(() => getTelemetryConsent());
  const [running, setRunning] = useState(() => isErrorReportingStarted());
  const [pending, setPending] = useState<number | null>(null);
  const [note, setNote] = useState<Note | null>(null);
  // Only the latest press may say whether reporting runs: a start still
  // loading when reporting was turned off again reports nothing.
  const press = useRef(0);
  const alive = useRef(true);
  const hasDsn = errorReportDsn() !== '';

  useEffect(() => {
    alive.current = true;
    void getFeedbackPending().then((count) => {
      if (alive.current && count !== null) setPending(count);
    });
    return () => {
      alive.current = false;
    };
  }, []);

  const toggle = async () => {
    const mine = ++press.current;
    if (consent === 'on') {
      setTelemetryConsent('off');
      setConsent('off');
      await stopErrorReporting();
      if (alive.current && mine === press.current) setRunning(false);
    } else {
      setTelemetryConsent('on');
      setConsent('on');
      const started = await startErrorReporting();
      if (alive.current && mine === press.current) setRunning(started);
    }
  };

  const retry = async () => {
    setNote(null);
    const result = await retryFeedback();
    if (!alive.current) return;
    if (!result) {
      setNote({ key: 'settings.diagBackendUnreachable' });
      return;
    }
    setPending(result.remaining);
    setNote(
      result.drained > 0
        ? { key: 'settings.diagDrained', count: result.drained }
        : { key: result.remaining > 0 ? 'settings.diagStillOffline' : 'settings.diagQueueEmpty' },
    );
  };

  const status = consent === 'on' ? (running ? 'settings.diagTelemetryActive' : 'settings.diagTelemetryOnNoDsn') : 'settings.diagTelemetryOff';
  return (
    <div className="card" data-testid="diagnostics-card" style={CARD}>
      <h3 style={HEADING}>{t('settings.diagTitle')}</h3>
      <div style={ROW}>
        <span data-testid="telemetry-status" className={consent === 'on' ? 'badge badge-ok' : 'badge'}>
          {t(status)}
        </span>
        <button type="button" data-testid="telemetry-toggle" onClick={() => void toggle()}>
          {t(consent === 'on' ? 'settings.diagDisable' : 'settings.diagEnable')}
        </button>
      </div>
      <p style={SOFT}>
        {t('settings.diagExplain', { host: errorReportHost() })}
        {hasDsn ? '' : t('settings.diagNoDsn')}
      </p>
      <div style={ROW}>
        <span data-testid="feedback-queue-badge" className="badge">
          {t('settings.diagQueueCount', { count: pending ?? '?' })}
        </span>
        <button type="button" data-testid="feedback-retry-btn" onClick={() => void retry()}>
          {t('settings.diagRetryNow')}
        </button>
        {note && (
          <span data-testid="feedback-retry-note" style={{ fontSize: 12, color: 'var(--text-soft-lo)' }}>
            {note.key === 'settings.diagDrained' ? t(note.key, { count: note.count }) : t(note.key)}
          </span>
        )}
      </div>
      <p style={SOFT}>{t('settings.diagQueueExplain')}</p>
    </div>
  );
}

export function LanguageCard() {
  const t = useT();
  return (
    <div className="card" data-testid="language-card" style={CARD}>
      <h3 style={HEADING}>{t('lang.title')}</h3>
      <LanguageSelect testId="lang-select-settings" />
      <p style={SOFT}>{t('lang.hint')}</p>
    </div>
  );
}
