import { lazy, Suspense, useEffect, useMemo, useState } from 'react';
import { useT } from '../core/i18n';
import { cancelMemoryRelease } from '../core/memory';
import { ConfirmDialog } from '../core/Modal';
import { useMapStore } from './store';
import './pages.css';

// The editor (with the canvas library) is not part of the first page: it loads,
// and readies a renderer and its fonts, while the maps list shows, so that
// opening a map does not wait for them.
type EditorModule = typeof import('./MapEditor');
let loadedEditor: EditorModule['MapEditor'] | null = null;
const loadEditor = () =>
  import('./MapEditor').then((m) => {
    loadedEditor = m.MapEditor;
    return m;
  });
const LazyEditor = lazy(() => loadEditor().then((m) => ({ default: m.MapEditor })));
const PRELOAD_DELAY_MS = 400;

/** The command that starts the engine while developing. */
const ENGINE_COMMAND = 'node resources/sidecar/server.mjs';

/** The map list: create, open and delete maps; the editor in its place while a map is open. */
export function MapsPage() {
  const t = useT();
  const map = useMapStore((s) => s.map);
  const maps = useMapStore((s) => s.maps);
  const mapsLoading = useMapStore((s) => s.mapsLoading);
  const mapsError = useMapStore((s) => s.mapsError);
  const [title, setTitle] = useState('');
  const [creating, setCreating] = useState(false);
  const [confirmId, setConfirmId] = useState<string | null>(null);
  // The map being opened: its records are on their way, the list shows it is busy.
  const [openingId, setOpeningId] = useState<string | null>(null);
  const open = map !== null;
  // An editor already loaded is shown at once: a lazy one would hold its content
  // back behind the loading text for a moment even then. Chosen once per opened
  // map, so that the editor is never swapped while it shows.
  const Editor = useMemo(() => loadedEditor ?? LazyEditor, [open]);

  useEffect(() => {
    if (!open) void useMapStore.getState().refreshMaps();
  }, [open]);

  useEffect(() => {
    // Unit tests render this page without a browser's drawing surfaces.
    if (open || import.meta.env.MODE === 'test') return;
    const timer = setTimeout(() => {
      loadEditor()
        .then((m) => m.prepareEditor())
        .catch(() => {
          // Opening a map loads it again and reports the failure there.
        });
    }, PRELOAD_DELAY_MS);
    return () => clearTimeout(timer);
  }, [open]);

  if (map) {
    return (
      <Suspense fallback={<p className="muted">{t('maps.opening')}</p>}>
        <Editor />
      </Suspense>
    );
  }

  const openMap = async (mapId: string) => {
    // A release asked for the map closed before would pause this one's opening.
    cancelMemoryRelease();
    setOpeningId(mapId);
    try {
      await useMapStore.getState().openMap(mapId);
    } finally {
      setOpeningId((id) => (id === mapId ? null : id));
    }
  };

  const create = async () => {
    const trimmed = title.trim();
    if (trimmed === '') return;
    setCreating(true);
    const created = await useMapStore.getState().createMap(trimmed);
    setCreating(false);
    if (created) {
      setTitle('');
      cancelMemoryRelease();
      await useMapStore.getState().openMap(created.id);
    }
  };

  return (
    <section className="page" data-testid="maps-page">
      <h2 className="page-title">{t('maps.title')}</h2>
      <div className="create-row">
        <input
          data-testid="new-map-title"
          value={title}
          placeholder={t('maps.newPlaceholder')}
          onChange={(e) => setTitle(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void create();
          }}
        />
        <button
          type="button"
          className="btn-primary"
          data-testid="create-map-btn"
          disabled={creating || title.trim() === ''}
          onClick={() => void create()}
        >
          {creating ? t('maps.creating') : t('maps.create')}
        </button>
      </div>
      {mapsError !== null && (
        <p className="error-text" data-testid="maps-error">
          {t('maps.error', { message: mapsError })} (<code>{ENGINE_COMMAND}</code>)
        </p>
      )}
      {mapsLoading && <p className="muted">{t('maps.loading')}</p>}
      <div className="maps-grid">
        {maps.map((m) => (
          <div key={m.id} className="map-card" data-testid={`map-card-${m.id}`}>
            <div className="map-card-body">
              <div className="map-card-title" data-map-title={m.title}>
                {m.title}
              </div>
              <div className="map-card-meta">{t('maps.nodeCount', { count: m.nodeCount })}</div>
            </div>
            <button type="button" data-testid="open-map-btn" aria-busy={openingId === m.id} onClick={() => void openMap(m.id)}>
              {openingId === m.id ? t('maps.opening') : t('maps.open')}
            </button>
            <button type="button" className="btn-danger" data-testid="delete-map-btn" onClick={() => setConfirmId(m.id)}>
              {t('maps.delete')}
            </button>
          </div>
        ))}
      </div>
      {!mapsLoading && maps.length === 0 && mapsError === null && <p className="muted">{t('maps.empty')}</p>}
      {confirmId !== null && (
        <ConfirmDialog
          title={t('maps.deleteTitle')}
          message={t('maps.deleteMessage')}
          confirmLabel={t('maps.deleteConfirm')}
          testId="confirm-delete-map"
          onConfirm={() => void useMapStore.getState().deleteMap(confirmId)}
          onClose={() => setConfirmId(null)}
        />
      )}
    </section>
  );
}
