// The frame's page that the sync feature brings.
import type { FeaturePages } from '../core/App';
import { SyncPage } from './SyncPage';

export const syncFeaturePages: FeaturePages = {
  sync: () => <SyncPage />,
};
