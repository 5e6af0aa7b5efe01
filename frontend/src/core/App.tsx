import { useState, type ReactNode } from 'react';
import { FeedbackDialog, TelemetryConsentDialog } from './dialogs';
import { useT, type TextKey } from './i18n';
import { LanguageSelect, ThemeSelect } from './selects';
import { getTelemetryConsent } from './telemetry';
import { UpdateControl } from './UpdateControl';
import { APP_NAME, APP_VERSION } from './version';

export type Page = 'home' | 'maps' | 'settings' | 'sync';

/** A feature's page in the frame; `go` switches the frame to another page. */
export type PageView = (nav: { go: (page: Page) => void }) => ReactNode;
/** The pages the features bring; a page no feature brings yet shows what it will hold. */
export type FeaturePages = Partial<Record<Page, PageView>>;

const TABS: ReadonlyArray<{ page: Page; label: TextKey }> = [
  { page: 'home', label: 'nav.home' },
  { page: 'maps', label: 'nav.maps' },
  { page: 'settings', label: 'nav.settings' },
  { page: 'sync', label: 'nav.sync' },
];

function drivenByAutomation(): boolean {
  try {
    return typeof navigator !== 'undefined' && navigator.webdriver === true;
  } catch {
    return false;
  }
}

/** A page still to come: says what will be there. */
function PagePlaceholder({ page }: { page: Page }) {
  const t = useT();
  return (
    <p className="muted" data-testid={`page-${page}`}>
      {t(`${page}.placeholder`)}
    </p>
  );
}

export function App({ pages = {} }: { pages?: FeaturePages }) {
  const t = useT();
  const [page, setPage] = useState<Page>('home');
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const [consentOpen, setConsentOpen] = useState(() => !drivenByAutomation() && getTelemetryConsent() === null);

  return (
    <>
      <header className="app-header">
        <h1 className="app-title">
          {APP_NAME} <small>{APP_VERSION}</small> <UpdateControl />
        </h1>
        <nav className="app-nav" aria-label={t('nav.aria')}>
          {TABS.map((tab) => (
            <button
              key={tab.page}
              type="button"
              className="nav-tab"
              data-testid={`nav-${tab.page}`}
              aria-current={page === tab.page ? 'page' : undefined}
              onClick={() => setPage(tab.page)}
            >
              {t(tab.label)}
            </button>
          ))}
          <button type="button" className="nav-tab" data-testid="feedback-open" onClick={() => setFeedbackOpen(true)}>
            {t('nav.feedback')}
          </button>
        </nav>
        <div className="header-lang">
          <ThemeSelect />
          <LanguageSelect />
        </div>
      </header>
      {consentOpen && <TelemetryConsentDialog onChoice={() => setConsentOpen(false)} />}
      {feedbackOpen && <FeedbackDialog onClose={() => setFeedbackOpen(false)} />}
      {pages[page]?.({ go: setPage }) ?? (
        <div className="page">
          <PagePlaceholder page={page} />
        </div>
      )}
    </>
  );
}
