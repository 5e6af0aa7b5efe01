// The sync page: the storage, the passphrase, and each map's synchronisation
// with its latest outcome and the retry queue.
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { useT, type TextKey } from '../core/i18n';
import { ConfirmDialog } from '../core/Modal';
import { syncApi, type MaskedStorage, type StorageConfig } from './api';
import { formatSyncDate, syncReportText } from './format';
import { useSyncStore } from './store';

export interface StorageForm {
  type: 'webdav' | 's3';
  url: string;
  username: string;
  password: string;
  endpoint: string;
  bucket: string;
  accessKeyId: string;
  secretAccessKey: string;
  region: string;
  prefix: string;
  forcePathStyle: boolean;
}

type TextFieldName = Exclude<keyof StorageForm, 'type' | 'forcePathStyle'>;

export const defaultStorageForm: StorageForm = {
  type: 'webdav',
  url: '',
  username: '',
  password: '',
  endpoint: '',
  bucket: '',
  accessKeyId: '',
  secretAccessKey: '',
  region: 'us-east-1',
  prefix: 'velmorant',
  forcePathStyle: false,
};

/** The configuration sent for the form: trimmed fields, secrets as typed. */
export function storageConfigOf(form: StorageForm): StorageConfig {
  if (form.type === 's3') {
    return {
      type: 's3',
      endpoint: form.endpoint.trim(),
      region: form.region.trim() || 'us-east-1',
      bucket: form.bucket.trim(),
      accessKeyId: form.accessKeyId.trim(),
      secretAccessKey: form.secretAccessKey,
      prefix: form.prefix.trim(),
      forcePathStyle: form.forcePathStyle,
    };
  }
  return { type: 'webdav', url: form.url.trim(), username: form.username.trim(), password: form.password, prefix: form.prefix.trim() };
}

/** The form for replacing a saved storage: its shown settings, never its secrets. */
export function formFromMasked(masked: MaskedStorage): StorageForm {
  const textOr = (value: unknown, fallback: string) => (typeof value === 'string' ? value : fallback);
  return {
    ...defaultStorageForm,
    type: masked.type === 's3' ? 's3' : 'webdav',
    url: textOr(masked.url, ''),
    username: textOr(masked.username, ''),
    endpoint: textOr(masked.endpoint, ''),
    bucket: textOr(masked.bucket, ''),
    region: textOr(masked.region, 'us-east-1'),
    prefix: textOr(masked.prefix, ''),
    forcePathStyle: masked.forcePathStyle === true,
    password: '',
    accessKeyId: '',
    secretAccessKey: '',
  };
}

interface Outcome {
  text: string;
  ok: boolean;
}

const LABEL: CSSProperties = { display: 'block', fontSize: '0.8rem', opacity: 0.7, marginTop: '0.6rem' };
const INPUT: CSSProperties = { flex: '1 1 14rem', width: '100%', boxSizing: 'border-box' };
const ROW: CSSProperties = { display: 'flex', gap: '0.5rem', flexWrap: 'wrap', alignItems: 'center', marginTop: '0.6rem' };
const HEADER: CSSProperties = { display: 'flex', gap: '0.5rem', alignItems: 'center', justifyContent: 'space-between' };
const NOTE: CSSProperties = { fontSize: '0.8rem', opacity: 0.6, marginTop: '0.6rem' };
/** How often the page asks how far a running synchronisation's media files are (ms). */
export const TRANSFER_POLL_MS = 1000;

const MB = 1024 * 1024;
/** Megabytes with one decimal below 10, whole above. */
const megabytes = (bytes: number) => (bytes < 10 * MB ? (bytes / MB).toFixed(1) : String(Math.round(bytes / MB)));

const small = (color?: string): CSSProperties => ({ fontSize: '0.85rem', marginTop: '0.5rem', color });

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label style={LABEL}>
      {label}
      <div style={{ display: 'flex' }}>{children}</div>
    </label>
  );
}

export function SyncPage() {
  const t = useT();
  const status = useSyncStore((s) => s.status);
  const loadError = useSyncStore((s) => s.error);
  const passphrase = useSyncStore((s) => s.passphrase);
  const store = useSyncStore.getState;

  const [form, setForm] = useState<StorageForm>(defaultStorageForm);
  const [replacing, setReplacing] = useState(false);
  const [busy, setBusy] = useState(false);
  const [storageError, setStorageError] = useState<string | null>(null);
  const [testResult, setTestResult] = useState<Outcome | null>(null);
  const [keyResult, setKeyResult] = useState<Outcome | null>(null);
  const [reports, setReports] = useState<Record<string, string>>({});
  const [drainResult, setDrainResult] = useState<string | null>(null);
  const [confirmingRemoval, setConfirmingRemoval] = useState(false);
  const [transfer, setTransfer] = useState<{ mapId: string; done: number; total: number } | null>(null);
  const transferTimer = useRef<ReturnType<typeof setInterval> | undefined>(undefined);

  useEffect(() => {
    if (useSyncStore.getState().status === null) void useSyncStore.getState().load();
    return () => {
      clearInterval(transferTimer.current);
      transferTimer.current = undefined;
    };
  }, []);

  const storage = status?.storage ?? null;
  const configured = storage !== null;
  const pending = status?.pending ?? [];
  const maps = status?.maps ?? [];
  const noPassphrase = passphrase.length === 0;
  const edit = (changes: Partial<StorageForm>) => setForm((f) => ({ ...f, ...changes }));
  /** A labelled text field of the storage form; the WebDAV and S3 fields in the same place share a test id. */
  const textField = (label: TextKey, testId: string, name: TextFieldName, options: { secret?: boolean; placeholder?: string } = {}) => (
    <Field label={t(label)}>
      <input
        data-testid={testId}
        type={options.secret ? 'password' : 'text'}
        style={INPUT}
        value={form[name]}
        placeholder={options.placeholder}
        autoComplete="off"
        onChange={(e) => edit({ [name]: e.target.value })}
      />
    </Field>
  );

  async function saveAndTest() {
    setBusy(true);
    setStorageError(null);
    setTestResult(null);
    const saved = await store().saveStorage(storageConfigOf(form));
    if (!saved.ok) {
      setBusy(false);
      setStorageError(saved.error || t('sync.saveFailed'));
      return;
    }
    const tested = await store().testStorage();
    setBusy(false);
    if (tested.ok === true) setTestResult({ text: t('sync.testOkReady'), ok: true });
    else {
      const message = tested.ok === false ? String(tested.error ?? '') : t('sync.unknownOutcome');
      setTestResult({ text: t('sync.savedButTestFailed', { message }), ok: false });
    }
  }

  async function testConnection() {
    setBusy(true);
    setTestResult(null);
    const tested = await store().testStorage();
    setBusy(false);
    if (tested.ok === true) setTestResult({ text: t('sync.testOkFull'), ok: true });
    else setTestResult({ text: tested.ok === false ? String(tested.error ?? '') : t('sync.unknownOutcome'), ok: false });
  }

  function startReplacing() {
    if (!storage) return;
    setForm(formFromMasked(storage.masked));
    setReplacing(true);
  }

  async function remove() {
    setBusy(true);
    setStorageError(null);
    setTestResult(null);
    const result = await store().clearStorage();
    setBusy(false);
    setReplacing(false);
    setForm(defaultStorageForm);
    if (!result.ok) setStorageError(result.error || t('sync.removeFailed'));
  }

  async function activate() {
    if (noPassphrase) return;
    setBusy(true);
    setKeyResult(null);
    const result = await store().activateKey();
    setBusy(false);
    setKeyResult(result.ok ? { text: t('sync.keyActive'), ok: true } : { text: result.error || t('sync.keyActivateFailed'), ok: false });
  }

  /** While a map synchronises, how far its media files are, read apart from the store's status. */
  function watchTransfer(mapId: string) {
    let asking = false;
    transferTimer.current = setInterval(() => {
      if (asking) return;
      asking = true;
      syncApi
        .status()
        .then((answer) => {
          if (transferTimer.current === undefined) return;
          const moving = answer.maps.find((m) => m.mapId === mapId)?.transfer;
          setTransfer(moving && moving.total > 0 ? { mapId, done: moving.done, total: moving.total } : null);
        })
        .catch(() => {})
        .finally(() => {
          asking = false;
        });
    }, TRANSFER_POLL_MS);
  }

  function stopWatchingTransfer() {
    clearInterval(transferTimer.current);
    transferTimer.current = undefined;
    setTransfer(null);
  }

  async function syncNow(mapId: string) {
    setBusy(true);
    watchTransfer(mapId);
    const result = await store().syncNow(mapId);
    stopWatchingTransfer();
    setBusy(false);
    const text = result.ok && result.report ? syncReportText(result.report) : result.error || t('sync.syncFailed');
    setReports((r) => ({ ...r, [mapId]: text }));
  }

  async function drain() {
    setBusy(true);
    setDrainResult(null);
    const result = await store().drain();
    setBusy(false);
    if (!result.ok) {
      setDrainResult(result.error || t('sync.drainFailed'));
      return;
    }
    const results = result.results ?? [];
    const failed = results.filter((r) => r.ok !== true);
    let text = t('sync.drainResult', { retried: results.length, ok: results.length - failed.length });
    if (failed.length > 0) text += t('sync.drainStillQueued', { count: failed.length, error: failed[0]?.error ?? '' });
    setDrainResult(text);
  }

  const showForm = !configured || replacing;

  return (
    <section className="page" data-testid="sync-panel">
      <h2 className="page-title">{t('sync.title')}</h2>
      <p style={{ maxWidth: '56ch', opacity: 0.75 }}>{t('sync.intro')}</p>

      {loadError !== null && (
        <p data-testid="sync-load-error" style={{ color: 'var(--error)' }}>
          {t('sync.loadError', { error: loadError })}{' '}
          <button type="button" disabled={busy} onClick={() => void store().load()}>
            {t('sync.retry')}
          </button>
        </p>
      )}

      <div className="card" data-testid="sync-storage" style={{ marginTop: '1rem' }}>
        <div style={HEADER}>
          <strong>{t('sync.storage')}</strong>
          <span className={configured ? 'badge badge-ok' : 'badge badge-warn'}>{t(configured ? 'sync.configured' : 'sync.notConfigured')}</span>
        </div>
        {storage && !replacing && (
          <>
            <ul style={{ fontSize: '0.9rem', color: 'var(--text-secondary)' }}>
              {Object.entries(storage.masked)
                .filter(([name]) => name !== 'type')
                .map(([name, value]) => (
                  <li key={name}>
                    {name}: <strong>{String(value)}</strong>
                  </li>
                ))}
            </ul>
            <div data-testid="sync-storage-id" style={{ fontSize: '0.8rem', opacity: 0.6 }}>
              {storage.id}
            </div>
            <div style={ROW}>
              <button type="button" data-testid="sync-test-btn" disabled={busy} onClick={() => void testConnection()}>
                {t('sync.testConnection')}
              </button>
              <button type="button" data-testid="sync-edit-btn" disabled={busy} onClick={startReplacing}>
                {t('sync.replace')}
              </button>
              <button type="button" data-testid="sync-remove-btn" disabled={busy} onClick={() => setConfirmingRemoval(true)}>
                {t('sync.remove')}
              </button>
            </div>
          </>
        )}
        {showForm && (
          <form
            data-testid="sync-storage-form"
            onSubmit={(event) => {
              event.preventDefault();
              if (!busy) void saveAndTest();
            }}
          >
            <Field label={t('sync.typeLabel')}>
              <select
                data-testid="sync-type-select"
                value={form.type}
                style={INPUT}
                onChange={(e) => edit({ type: e.target.value === 's3' ? 's3' : 'webdav' })}
              >
                <option value="webdav">{t('sync.typeWebdav')}</option>
                <option value="s3">{t('sync.typeS3')}</option>
              </select>
            </Field>
            {form.type === 'webdav' ? (
              <>
                {textField('sync.urlLabel', 'sync-url-input', 'url', { placeholder: 'https://cloud.example.com/remote.php/dav/files/me/' })}
                {textField('sync.userLabel', 'sync-user-input', 'username')}
                {textField('sync.passwordLabel', 'sync-secret-input', 'password', { secret: true })}
              </>
            ) : (
              <>
                {textField('sync.endpointLabel', 'sync-url-input', 'endpoint', { placeholder: t('sync.endpointPlaceholder') })}
                {textField('sync.bucketLabel', 'sync-bucket-input', 'bucket')}
                {textField('sync.accessKeyLabel', 'sync-user-input', 'accessKeyId')}
                {textField('sync.secretLabel', 'sync-secret-input', 'secretAccessKey', { secret: true })}
                {textField('sync.regionLabel', 'sync-region-input', 'region')}
                <label style={{ ...LABEL, display: 'flex', gap: '0.4rem', alignItems: 'center' }}>
                  <input
                    data-testid="sync-pathstyle-input"
                    type="checkbox"
                    checked={form.forcePathStyle}
                    onChange={(e) => edit({ forcePathStyle: e.target.checked })}
                  />
                  {t('sync.pathStyleLabel')}
                </label>
              </>
            )}
            {textField('sync.prefixLabel', 'sync-prefix-input', 'prefix', { placeholder: 'velmorant' })}
            <div style={ROW}>
              <button type="submit" data-testid="sync-save-btn" disabled={busy}>
                {t('sync.saveAndTest')}
              </button>
              {replacing && (
                <button type="button" disabled={busy} onClick={() => setReplacing(false)}>
                  {t('sync.cancel')}
                </button>
              )}
            </div>
          </form>
        )}
        {storageError !== null && (
          <div data-testid="sync-storage-error" style={small('var(--error)')}>
            {storageError}
          </div>
        )}
        {testResult !== null && (
          <div data-testid="sync-test-result" style={small(testResult.ok ? 'var(--ok-alt)' : 'var(--warn-alt)')}>
            {testResult.text}
          </div>
        )}
        <div style={NOTE}>{t('sync.storagePrivacy')}</div>
      </div>

      <div className="card" data-testid="sync-passphrase" style={{ marginTop: '1rem' }}>
        <div style={HEADER}>
          <strong>{t('sync.passphraseTitle')}</strong>
          <span data-testid="sync-key-badge" className={status?.keyReady === true ? 'badge badge-ok' : 'badge badge-warn'}>
            {t(status?.keyReady === true ? 'sync.keyActive' : 'sync.keyNotActive')}
          </span>
        </div>
        <form
          style={ROW}
          onSubmit={(event) => {
            event.preventDefault();
            if (!busy) void activate();
          }}
        >
          <input
            data-testid="sync-passphrase-input"
            type="password"
            autoComplete="off"
            placeholder={t('sync.passphrasePlaceholder')}
            style={{ flex: '1 1 16rem' }}
            value={passphrase}
            onChange={(e) => store().setPassphrase(e.target.value)}
          />
          <button type="submit" data-testid="sync-passphrase-btn" disabled={busy || noPassphrase}>
            {t('sync.activateKey')}
          </button>
        </form>
        {keyResult !== null && (
          <div data-testid="sync-key-result" style={small(keyResult.ok ? 'var(--ok-alt)' : 'var(--error)')}>
            {keyResult.text}
          </div>
        )}
        <div style={NOTE}>
          {t('sync.passphrasePrivacyPrefix')} <strong>{t('sync.passphrasePrivacyStrong')}</strong> {t('sync.passphrasePrivacySuffix')}
        </div>
      </div>

      <div className="card" data-testid="sync-maps" style={{ marginTop: '1rem' }}>
        <div style={HEADER}>
          <strong>{t('sync.maps')}</strong>
          {pending.length > 0 && (
            <span data-testid="sync-pending-badge" className="badge badge-warn" title={pending[0]?.lastError}>
              {t('sync.pendingCount', { count: pending.length })}
            </span>
          )}
        </div>
        {!configured && <p className="muted">{t('sync.configureFirst')}</p>}
        {maps.map((m) => (
          <div key={m.mapId} data-testid={`sync-map-row-${m.mapId}`} style={{ padding: '0.5rem 0', borderBottom: '1px solid var(--border-subtle)' }}>
            <div style={{ display: 'flex', alignItems: 'center', gap: '0.5rem' }}>
              <div style={{ flex: 1, minWidth: 0 }}>
                <strong>{m.title}</strong>
                <div style={{ fontSize: '0.8rem', opacity: 0.65 }}>{t('sync.lastSync', { date: formatSyncDate(m.syncedAt) })}</div>
              </div>
              {m.pending && (
                <span data-testid={`sync-map-pending-${m.mapId}`} className="badge badge-warn" title={m.pending.lastError}>
                  {t('sync.queued')}
                </span>
              )}
              <button type="button" data-testid={`sync-now-${m.mapId}`} disabled={busy || !configured || noPassphrase} onClick={() => void syncNow(m.mapId)}>
                {t('sync.syncNow')}
              </button>
            </div>
            {transfer?.mapId === m.mapId && (
              <div data-testid={`sync-transfer-${m.mapId}`} style={{ fontSize: '0.8rem', color: 'var(--text-secondary)', marginTop: '0.25rem' }}>
                <progress value={transfer.done} max={transfer.total} style={{ verticalAlign: 'middle', marginRight: '0.5rem' }} />
                {t('sync.mediaTransfer', { done: megabytes(transfer.done), total: megabytes(transfer.total) })}
              </div>
            )}
            {reports[m.mapId] !== undefined && (
              <div data-testid={`sync-report-${m.mapId}`} style={{ fontSize: '0.8rem', color: 'var(--text-secondary)', marginTop: '0.25rem' }}>
                {reports[m.mapId]}
              </div>
            )}
          </div>
        ))}
        {configured && maps.length === 0 && <p className="muted">{t('sync.noMaps')}</p>}
        {pending.length > 0 && (
          <div style={ROW}>
            <button type="button" data-testid="sync-drain-btn" disabled={busy || noPassphrase} onClick={() => void drain()}>
              {t('sync.drain')}
            </button>
          </div>
        )}
        {drainResult !== null && (
          <div data-testid="sync-drain-result" style={small()}>
            {drainResult}
          </div>
        )}
      </div>

      {confirmingRemoval && (
        <ConfirmDialog
          title={t('sync.remove')}
          message={t('sync.confirmRemove')}
          confirmLabel={t('sync.remove')}
          testId="sync-remove-confirm"
          onConfirm={() => void remove()}
          onClose={() => setConfirmingRemoval(false)}
        />
      )}
    </section>
  );
}
