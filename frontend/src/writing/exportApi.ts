// The document view's client for the engine's map exports.
import { apiUrl } from '../core/api';
import { downloadFile, failureText } from '../core/download';
import { translate, useLangStore } from '../core/i18n';
import type { RuleCitation } from '../../../resources/sidecar/src/shared/document-rules.mjs';

export type MapCitation = RuleCitation;
export type ExportFormat = 'md' | 'json' | 'pdf';

/** GET of an engine path under "/api"; a failing answer becomes a plain error with the engine's message. */
export async function exportRequest<T>(path: string): Promise<T> {
  const res = await fetch(apiUrl('/api' + path), { method: 'GET' });
  if (!res.ok) throw new Error(await failureText(res, (status) => translate('writing.httpError', { status })));
  return (await res.json()) as T;
}

export const exportApi = {
  mapCitations: (mapId: string) => exportRequest<{ citations: MapCitation[] }>(`/export/map/${mapId}/citations`),
  downloadExport: async (mapId: string, format: ExportFormat, baseName: string): Promise<void> => {
    const lang = useLangStore.getState().lang;
    await downloadFile(apiUrl(`/api/export/map/${mapId}?format=${format}&lang=${lang}`), `${baseName}.${format}`, {
      unreachable: () => translate('errors.network'),
      httpError: (status) => translate('writing.exportFailed', { status }),
    });
  },
};
