// The groups of the features still to come: what the frame and the shared
// request functions need of them. Each feature adds the rest of its group when
// it arrives, in a table of its own (as the maps feature's are in plan/texts.ts).
import { group } from './types';

// The settings group: the page's placeholder and the error-report consent.
export const settings = group(
  {
    'settings.placeholder': 'Qui troverai i provider AI con i loro modelli, la diagnostica e la scelta della lingua.',
    'settings.consentTitle': 'Segnalazione errori anonima',
    'settings.consentP1Prefix': 'Velmorant può inviare automaticamente i ',
    'settings.consentAppErrors': "errori dell'app",
    'settings.consentP1Suffix':
      ' (crash e eccezioni, con numero di versione) al server degli sviluppatori quando qualcosa si rompe — per trovare e correggere i bug prima che li incontri tu.',
    'settings.consentNever': 'Non parte mai',
    'settings.consentP2Suffix':
      " altro: né mappe, né titoli, né contenuti, né dati personali. Solo l'errore e la versione. Tutto viaggia verso il nostro server ({host}), non verso terze parti.",
    'settings.consentNoServer': 'nessun server configurato in questa versione',
    'settings.consentChangeNote': 'Puoi cambiare idea quando vuoi da Impostazioni → Diagnostica.',
    'settings.consentNo': 'No, grazie',
    'settings.consentYes': 'Attiva la segnalazione errori',
  },
  {
    'settings.placeholder': 'This is where you will find the AI providers with their models, diagnostics and the language choice.',
    'settings.consentTitle': 'Anonymous error reporting',
    'settings.consentP1Prefix': 'Velmorant can automatically send ',
    'settings.consentAppErrors': 'app errors',
    'settings.consentP1Suffix':
      " (crashes and exceptions, with the version number) to the developers' server when something breaks — to find and fix bugs before you run into them.",
    'settings.consentNever': 'Nothing else',
    'settings.consentP2Suffix':
      ' is ever sent: no maps, no titles, no content, no personal data. Only the error and the version. Everything travels to our server ({host}), not to third parties.',
    'settings.consentNoServer': 'no server is configured in this build',
    'settings.consentChangeNote': 'You can change your mind anytime from Settings → Diagnostics.',
    'settings.consentNo': 'No, thanks',
    'settings.consentYes': 'Enable error reporting',
  },
);

export const sync = group(
  {
    'sync.placeholder':
      'Qui configurerai lo storage di sincronizzazione (WebDAV o compatibile S3) e la passphrase, e sincronizzerai ogni mappa.',
  },
  {
    'sync.placeholder': 'This is where you will set up the sync storage (WebDAV or S3-compatible) and the passphrase, and sync each map.',
  },
);

