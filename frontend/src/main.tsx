import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
// The language and theme stores set the page's language (reporting it to the
// shell) and theme when their modules are evaluated, before anything renders.
import './core/i18n';
import './core/theme';
import { App } from './core/App';
import { getTelemetryConsent, startErrorReporting } from './core/telemetry';
import { FEATURE_PAGES } from './features';
import './core/styles.css';

const rootElement = document.getElementById('root');
if (!rootElement) {
  throw new Error('Velmorant: the page has no element with the id "root"');
}

if (getTelemetryConsent() === 'on') void startErrorReporting();

window.__VELMORANT_MOUNTED__ = true;
createRoot(rootElement).render(
  <StrictMode>
    <App pages={FEATURE_PAGES} />
  </StrictMode>,
);
