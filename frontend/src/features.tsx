// The features that plug into the frame: their pages, by the frame's page names.
import type { FeaturePages } from './core/App';
import { mapsFeaturePages } from './plan/pages';
import { settingsFeaturePages } from './settings/pages';
import { syncFeaturePages } from './sync/pages';

export const FEATURE_PAGES: FeaturePages = { ...mapsFeaturePages, ...settingsFeaturePages, ...syncFeaturePages };
