// The two text tables, merged from one table per feature group in a fixed order.
// Each feature keeps its own groups; this is the one place that lists them.
import * as assistant from '../../assistant/texts';
import * as cosmo from '../../cosmo/texts';
import * as maps from '../../plan/texts';
import * as mediaTexts from '../../media/texts';
import * as research from '../../research/texts';
import * as settings from '../../settings/texts';
import * as sync from '../../sync/texts';
import * as core from './core';
import * as nav from './nav';
import * as pages from './pages';
import * as writing from '../../writing/texts';
import type { TextTable } from './types';

const GROUPS = [
  nav,
  maps.maps,
  maps.plan,
  research.research,
  writing.writing,
  assistant.assistant,
  cosmo.cosmo,
  mediaTexts.media,
  pages.settings,
  settings.settingsPage,
  pages.sync,
  sync.sync,
  maps.home,
  core.feedback,
  core.errors,
  core.update,
  core.theme,
] as const;

type Union = (typeof GROUPS)[number]['it'];
type Merge<U> = (U extends unknown ? (k: U) => void : never) extends (k: infer I) => void ? I : never;

/** Every key of the interface's texts. */
export type TextKey = keyof Merge<Union>;

export type Lang = 'it' | 'en';

function merge(lang: Lang): Record<TextKey, TextTable[string]> {
  const table: TextTable = {};
  for (const g of GROUPS) Object.assign(table, g[lang]);
  return table as Record<TextKey, TextTable[string]>;
}

export const DICTIONARIES: Record<Lang, Record<TextKey, TextTable[string]>> = {
  it: merge('it'),
  en: merge('en'),
};
