// How sync dates and reports read on the page.
import { translate, uiLocale } from '../core/i18n';
import type { SyncReport } from './api';

/** The time of a last sync in the interface's locale, or "never synced". */
export function formatSyncDate(value: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value)) return translate('sync.neverSynced');
  return new Intl.DateTimeFormat(uiLocale(), {
    day: 'numeric',
    month: 'short',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  }).format(value);
}

/** One line for a sync's outcome: adoption, counts, conflicts, media, the first note. */
export function syncReportText(report: SyncReport): string {
  const parts: string[] = [];
  const { apply } = report;
  if (report.adopted === true) parts.push(translate('sync.reportAdopted'));
  parts.push(translate('sync.reportNodes', { upserted: apply.upsertedNodes, deleted: apply.deletedNodes }));
  if (apply.upsertedConnections > 0 || apply.deletedConnections > 0) {
    parts.push(translate('sync.reportConnections', { upserted: apply.upsertedConnections, deleted: apply.deletedConnections }));
  }
  if (report.conflicts.length > 0) parts.push(translate('sync.reportConflicts', { count: report.conflicts.length }));
  if (report.mediaPushed.length > 0) parts.push(translate('sync.reportMediaPushed', { count: report.mediaPushed.length }));
  if (report.mediaPulled.length > 0) parts.push(translate('sync.reportMediaPulled', { count: report.mediaPulled.length }));
  if (report.notes.length > 0) parts.push(String(report.notes[0]));
  return parts.join(' · ');
}
