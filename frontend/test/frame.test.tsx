import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/core/App';
import { FEATURE_PAGES } from '../src/features';
import { useLangStore } from '../src/core/i18n';
import { ConfirmDialog, Modal } from '../src/core/Modal';
import { LanguageSelect } from '../src/core/selects';
import { useThemeStore } from '../src/core/theme';
import { APP_VERSION } from '../src/core/version';

beforeEach(() => {
  useLangStore.setState({ lang: 'it' });
  useThemeStore.setState({ theme: 'scuro' });
});
afterEach(() => {
  cleanup();
  window.localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
});

// jsdom has no webdriver flag; define it as an automated browser would.
function webdriver(value: boolean) {
  Object.defineProperty(window.navigator, 'webdriver', { configurable: true, get: () => value });
}

describe('App frame', () => {
  it('shows name, version, tabs, the feedback button and the selects; no update control outside the shell', () => {
    webdriver(true);
    render(<App pages={FEATURE_PAGES} />);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe(`Velmorant ${APP_VERSION} `);
    const nav = screen.getByRole('navigation', { name: 'Vista principale' });
    expect(within(nav).getAllByRole('button').map((b) => b.textContent)).toEqual(['Home', 'Mappe', 'Impostazioni AI', 'Sync', 'Feedback']);
    expect(screen.getByTestId('nav-home').getAttribute('aria-current')).toBe('page');
    expect(screen.queryByTestId('update-ctl')).toBeNull();
    expect(screen.getByTestId('theme-select')).toBeTruthy();
    expect(screen.getByTestId('lang-select')).toBeTruthy();
    expect(screen.getByTestId('home-page').textContent).not.toBe('');
  });

  it('switches pages by state; the feedback button changes no page', () => {
    webdriver(true);
    render(<App pages={FEATURE_PAGES} />);
    fireEvent.click(screen.getByTestId('nav-sync'));
    expect(screen.getByTestId('sync-panel').closest('.page')).not.toBeNull();
    expect(screen.queryByTestId('home-page')).toBeNull();
    expect(screen.getByTestId('nav-sync').getAttribute('aria-current')).toBe('page');
    expect(screen.getByTestId('nav-home').hasAttribute('aria-current')).toBe(false);
    fireEvent.click(screen.getByTestId('feedback-open'));
    expect(screen.getByTestId('feedback-dialog')).toBeTruthy();
    expect(screen.getByTestId('nav-sync').getAttribute('aria-current')).toBe('page');
    expect(screen.getByTestId('feedback-open').hasAttribute('aria-current')).toBe(false);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByTestId('feedback-dialog')).toBeNull();
    fireEvent.click(screen.getByTestId('nav-maps'));
    expect(screen.getByTestId('maps-page').closest('.page')).not.toBeNull();
  });

  it('offers the consent once; closing it stores "off"', () => {
    webdriver(false);
    render(<App pages={FEATURE_PAGES} />);
    expect(screen.getByTestId('telemetry-consent')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByTestId('telemetry-consent')).toBeNull();
    expect(window.localStorage.getItem('velmorant.telemetry')).toBe('off');
    cleanup();
    render(<App pages={FEATURE_PAGES} />);
    expect(screen.queryByTestId('telemetry-consent')).toBeNull();
  });

  it('stores "on" from the consent button, and never offers it under automation', () => {
    webdriver(false);
    render(<App pages={FEATURE_PAGES} />);
    fireEvent.click(screen.getByTestId('telemetry-consent-yes'));
    expect(window.localStorage.getItem('velmorant.telemetry')).toBe('on');
    expect(screen.queryByTestId('telemetry-consent')).toBeNull();
    cleanup();
    window.localStorage.clear();
    webdriver(true);
    render(<App pages={FEATURE_PAGES} />);
    expect(screen.queryByTestId('telemetry-consent')).toBeNull();
  });

  it('the consent text names no server when the build has none', () => {
    webdriver(false);
    useLangStore.setState({ lang: 'en' });
    render(<App pages={FEATURE_PAGES} />);
    expect(screen.getByTestId('telemetry-consent').textContent).toContain('our server (no server is configured in this build)');
  });

  it('switches the theme and the language through the header selects', () => {
    webdriver(true);
    render(<App pages={FEATURE_PAGES} />);
    fireEvent.change(screen.getByTestId('theme-select'), { target: { value: 'chiaro' } });
    expect(document.documentElement.getAttribute('data-theme')).toBe('chiaro');
    expect(window.localStorage.getItem('velmorant.theme')).toBe('chiaro');
    fireEvent.change(screen.getByTestId('theme-select'), { target: { value: 'scuro' } });
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
    fireEvent.change(screen.getByTestId('lang-select'), { target: { value: 'en' } });
    expect(screen.getByTestId('nav-settings').textContent).toBe('AI Settings');
    expect(document.documentElement.lang).toBe('en');
    expect((screen.getByTestId('theme-select') as HTMLSelectElement).selectedOptions[0]?.textContent).toBe('Dark');
  });

  it('two language selects show the same store value', () => {
    render(
      <>
        <LanguageSelect />
        <LanguageSelect testId="settings-lang" />
      </>,
    );
    fireEvent.change(screen.getByTestId('lang-select'), { target: { value: 'en' } });
    expect((screen.getByTestId('settings-lang') as HTMLSelectElement).value).toBe('en');
    expect(Array.from((screen.getByTestId('settings-lang') as HTMLSelectElement).options, (o) => o.textContent)).toEqual(['Italiano', 'English']);
  });
});

describe('dialogs', () => {
  it('Modal closes on Escape and on a press on the layer, not on the panel', () => {
    const onClose = vi.fn();
    render(
      <Modal title="Titolo" onClose={onClose}>
        <p>contenuto</p>
      </Modal>,
    );
    const layer = screen.getByRole('dialog', { name: 'Titolo' });
    fireEvent.mouseDown(screen.getByText('contenuto'));
    fireEvent.mouseDown(screen.getByText('contenuto').parentElement!);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseUp(layer);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(layer);
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(2);
    fireEvent.keyDown(window, { key: 'Enter' });
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('ConfirmDialog confirms then closes at once; Escape closes without confirming', () => {
    const order: string[] = [];
    const props = {
      title: 'Elimina',
      message: 'Sicuro?',
      confirmLabel: 'Elimina',
      testId: 'confirm-delete-map',
      onConfirm: () => order.push('confirm'),
      onClose: () => order.push('close'),
    };
    render(<ConfirmDialog {...props} />);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(order).toEqual(['close']);
    fireEvent.click(screen.getByText('Annulla'));
    expect(order).toEqual(['close', 'close']);
    const confirm = screen.getByTestId('confirm-delete-map');
    expect(confirm.style.background).toBe('var(--danger-bg)');
    expect(confirm.style.color).toBe('var(--accent-ink)');
    fireEvent.click(confirm);
    expect(order).toEqual(['close', 'close', 'confirm', 'close']);
  });

  // An owner as the pages have one: a button that shows the confirmation, a field elsewhere.
  function Owner({ onConfirm = () => {} }: { onConfirm?: () => void }) {
    const [open, setOpen] = useState(false);
    return (
      <>
        <input data-testid="elsewhere" />
        <button type="button" data-testid="opener" onClick={() => setOpen(true)}>
          Elimina…
        </button>
        {open && (
          <ConfirmDialog
            title="Elimina"
            message="Sicuro?"
            confirmLabel="Elimina"
            testId="confirm-delete-map"
            onConfirm={onConfirm}
            onClose={() => setOpen(false)}
          />
        )}
      </>
    );
  }

  const tab = (shiftKey = false) => fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey });

  it('ConfirmDialog takes the focus on Cancel, keeps Tab inside, and gives the focus back on close', () => {
    const pageKeys = vi.fn();
    window.addEventListener('keydown', pageKeys);
    try {
      render(<Owner />);
      const opener = screen.getByTestId('opener');
      opener.focus();
      fireEvent.click(opener);
      const cancel = screen.getByText('Annulla');
      const confirm = screen.getByTestId('confirm-delete-map');
      expect(document.activeElement).toBe(cancel);
      tab();
      expect(document.activeElement).toBe(confirm);
      tab();
      expect(document.activeElement).toBe(cancel);
      tab(true);
      expect(document.activeElement).toBe(confirm);
      // A press on the panel off the buttons does not take the focus out; a press on a button may.
      expect(fireEvent.mouseDown(screen.getByText('Sicuro?'))).toBe(false);
      expect(fireEvent.mouseDown(cancel)).toBe(true);
      // Focus lost to the page all the same comes back in on the next Tab.
      confirm.blur();
      tab();
      expect(document.activeElement).toBe(cancel);
      // The page's own shortcuts never see a Tab meant for the dialog.
      expect(pageKeys).not.toHaveBeenCalled();
      fireEvent.keyDown(window, { key: 'Escape' });
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(document.activeElement).toBe(opener);
      tab();
      expect(pageKeys).toHaveBeenCalledTimes(2);
    } finally {
      window.removeEventListener('keydown', pageKeys);
    }
  });

  it('ConfirmDialog gives the focus back after confirming, unless the step moved it', () => {
    // A press focuses the button it lands on, as a browser does.
    const press = (el: HTMLElement) => {
      el.focus();
      fireEvent.click(el);
    };
    const { unmount } = render(<Owner />);
    const opener = screen.getByTestId('opener');
    press(opener);
    press(screen.getByTestId('confirm-delete-map'));
    expect(document.activeElement).toBe(opener);
    unmount();

    render(<Owner onConfirm={() => screen.getByTestId('elsewhere').focus()} />);
    press(screen.getByTestId('opener'));
    press(screen.getByTestId('confirm-delete-map'));
    expect(document.activeElement).toBe(screen.getByTestId('elsewhere'));
  });
});
