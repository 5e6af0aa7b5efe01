// The research client (web-search settings, confirmed web search, sources with
// snapshots, citations, suggestions, pruning, source archives) and the
// quotation helpers that turn a selected passage into a citation.
import { apiUrl } from '../core/api';
import { filenameFromDisposition, saveBlob } from '../core/download';
import { translate } from '../core/i18n';
import type { SearchConfig, SourceListItem, SourceRecord, SourceSuggestion, NodeCitation, TranscriptSegment } from '../core/records';
import { ResearchApiError, researchRequest } from '../core/request';

export { ResearchApiError, researchRequest };

export const MIN_QUOTE_LENGTH = 8;
export const MAX_QUOTE_LENGTH = 5000;

export interface WebSearchResult {
  title: string;
  url: string;
  snippet?: string;
}

export interface PrunePreview {
  days: number;
  candidates: number;
  sample: { id: string; title: string; url: string }[];
}

/** A source-archive file as the interface accepts it: the inner format is the engine's. */
export interface SourceArchive {
  sources: unknown[];
  citations?: unknown[];
  [member: string]: unknown;
}

export type SearchConfigPatch = Partial<{
  provider: string;
  apiKey: string;
  baseUrl: string;
  maxResults: number;
  language: string;
  tavilyDepth: string;
}>;

const enc = encodeURIComponent;

export const researchApi = {
  getConfig: () => researchRequest<{ config: SearchConfig }>('GET', '/sources/config'),
  saveConfig: (fields: SearchConfigPatch) => researchRequest<{ config: SearchConfig }>('PATCH', '/sources/config', fields),
  webSearch: (q: string, confirmed: boolean, options: { deep?: boolean; contextText?: string } = {}) =>
    researchRequest<{ results: WebSearchResult[] }>(
      'POST',
      '/search/web',
      options.deep ? { q, confirmed, deep: true, contextText: options.contextText ?? '' } : { q, confirmed },
    ),
  visit: (url: string, title: string) => researchRequest<{ source: SourceRecord }>('POST', '/sources/visit', { url, title }),
  listSources: (mapId: string) => researchRequest<{ sources: SourceListItem[] }>('GET', '/sources?mapId=' + enc(mapId)),
  cite: async (citation: { nodeId: string; sourceId: string; quote: string; locator: string | null }): Promise<void> => {
    await researchRequest('POST', '/sources/cite', citation);
  },
  citations: (nodeId: string) => researchRequest<{ citations: NodeCitation[] }>('GET', '/sources/citations/' + nodeId),
  /** `indexing`: how far the engine has come embedding many sources; no suggestions until it is done. */
  suggest: (nodeId: string) =>
    researchRequest<{ sources: SourceSuggestion[]; indexing?: { done: number; total: number } }>('GET', '/sources/suggest?nodeId=' + enc(nodeId)),
  snapshot: (sourceId: string, mapId: string) =>
    researchRequest<{ snapshotText: string }>('GET', '/sources/' + enc(sourceId) + '/snapshot?mapId=' + enc(mapId)),
  remove: (sourceId: string, mapId: string, force: boolean) =>
    researchRequest<{ cascadedCitations: number }>('DELETE', '/sources/' + enc(sourceId) + '?mapId=' + enc(mapId) + (force ? '&force=true' : '')),
  prunePreview: (mapId: string, days: number) =>
    researchRequest<PrunePreview>('GET', '/sources/prune-preview?days=' + String(days) + '&mapId=' + enc(mapId)),
  prune: (mapId: string, days: number) => researchRequest<{ pruned: number }>('POST', '/sources/prune', { days, mapId }),
  downloadArchive: async (mapId: string, baseName = 'archivio-fonti'): Promise<string> => {
    let res: Response;
    try {
      res = await fetch(apiUrl('/api/sources/export?mapId=' + enc(mapId)));
    } catch {
      throw new ResearchApiError(0, 'NETWORK', translate('research.backendUnreachable'));
    }
    if (!res.ok) throw new ResearchApiError(res.status, 'EXPORT_FAILED', translate('research.exportFailed', { status: res.status }));
    const data = await res.blob();
    const name = filenameFromDisposition(res.headers.get('Content-Disposition')) ?? baseName + '.json';
    saveBlob(data, name);
    return name;
  },
  importArchive: (mapId: string, archive: SourceArchive) =>
    researchRequest<{ citationsLinked: number; citationsUnlinked: number }>('POST', '/sources/import', { mapId, archive }),
};

/** Every run of white space (Unicode included) as one blank, ends trimmed. */
export function collapseWhitespace(text: string): string {
  return text.replace(/[\s\u0085\u180e\u200b]+/gu, ' ').trim();
}

/** The paragraphs of a snapshot as the panel shows them. */
export function snapshotParagraphs(snapshot: string): string[] {
  return snapshot
    .split(/\n+/)
    .map((p) => p.trim())
    .filter((p) => p !== '');
}

/** "§n" for the first paragraph holding the quote, else "snapshot". */
export function paragraphLocator(snapshot: string, quote: string): string {
  const q = collapseWhitespace(quote);
  if (!q) return 'snapshot';
  const index = snapshotParagraphs(snapshot).findIndex((p) => collapseWhitespace(p).includes(q));
  return index === -1 ? 'snapshot' : '§' + (index + 1);
}

export function isQuotable(text: string): boolean {
  const length = text.trim().length;
  return length >= MIN_QUOTE_LENGTH && length <= MAX_QUOTE_LENGTH;
}

const two = (n: number) => String(n).padStart(2, '0');

/** m:ss, or h:mm:ss from one hour on. */
export function formatDuration(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const seconds = s % 60;
  return hours > 0 ? `${hours}:${two(minutes)}:${two(seconds)}` : `${minutes}:${two(seconds)}`;
}

export function defaultTranscriptLocator(): string {
  return translate('research.locatorTranscript');
}

/** "[a]" or "[a–b]" spanning the first and last segments holding the quote. */
export function transcriptLocator(segments: readonly TranscriptSegment[], quote: string): string {
  const q = collapseWhitespace(quote);
  if (!q || segments.length === 0) return defaultTranscriptLocator();
  const matches = segments.filter((s) => collapseWhitespace(s.text).includes(q));
  const first = matches[0];
  const last = matches[matches.length - 1];
  if (!first || !last) return defaultTranscriptLocator();
  const a = formatDuration(first.startMs);
  const b = formatDuration(last.endMs);
  return a === b ? `[${a}]` : `[${a}–${b}]`;
}

/** The two-line markdown quote of a transcript passage. */
export function quoteMarkdown(who: string, quote: string, locator: string): string {
  const w = who.trim() || defaultTranscriptLocator();
  const line1 = '> ' + translate('research.quoteWrapOpen') + quote.trim() + translate('research.quoteWrapClose');
  const line2 = '> ' + translate('research.citationAttribution', { who: w, locator });
  return line1 + '\n' + line2;
}
