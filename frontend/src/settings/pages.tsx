// The frame's page that the settings feature brings.
import type { FeaturePages } from '../core/App';
import { SettingsPage } from './SettingsPage';

export const settingsFeaturePages: FeaturePages = {
  settings: () => (
    <div className="page">
      <SettingsPage />
    </div>
  ),
};
