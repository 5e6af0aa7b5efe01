// The texts of the cosmo view.
import { group } from '../core/texts/types';

export const cosmo = group(
  {
    'cosmo.summary.header': "Struttura Cosmo (riepilogo per l'assistente):",
    'cosmo.summary.systems': 'Sistemi ({count}):',
    'cosmo.summary.systemLine': '- {title} — {count} corpi',
    'cosmo.summary.heavyBodies': 'Corpi più massicci (grado):',
    'cosmo.summary.bodyLine': '- {title} — grado {degree}, figli {children}{hub}',
    'cosmo.summary.hubTag': ', hub',
    'cosmo.summary.discoveries': 'Galassie di scoperta (nodi affini cross-sistema):',
    'cosmo.summary.discoveryLine': '- similarità media {score}: {members}',
  },
  {
    'cosmo.summary.header': 'Cosmo structure (summary for the assistant):',
    'cosmo.summary.systems': 'Systems ({count}):',
    'cosmo.summary.systemLine': '- {title} — {count} bodies',
    'cosmo.summary.heavyBodies': 'Most massive bodies (degree):',
    'cosmo.summary.bodyLine': '- {title} — degree {degree}, children {children}{hub}',
    'cosmo.summary.hubTag': ', hub',
    'cosmo.summary.discoveries': 'Discovery galaxies (cross-system related nodes):',
    'cosmo.summary.discoveryLine': '- mean similarity {score}: {members}',
  },
);
