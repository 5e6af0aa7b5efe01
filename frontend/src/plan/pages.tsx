// The frame's pages that the maps feature brings: home and maps.
import type { FeaturePages } from '../core/App';
import { HomePage } from './HomePage';
import { MapsPage } from './MapsPage';

export const mapsFeaturePages: FeaturePages = {
  home: ({ go }) => <HomePage onOpenMaps={() => go('maps')} />,
  maps: () => <MapsPage />,
};
