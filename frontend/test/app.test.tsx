import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/core/App';
import { FEATURE_PAGES } from '../src/features';
import { APP_VERSION } from '../src/core/version';

afterEach(() => {
  cleanup();
  document.body.innerHTML = '';
  delete window.__VELMORANT_MOUNTED__;
});

describe('App frame', () => {
  it('shows the product name and version in the header', () => {
    render(<App pages={FEATURE_PAGES} />);
    const title = screen.getByRole('heading', { level: 1 });
    expect(title.closest('header')?.className).toBe('app-header');
    expect(title.textContent?.trim()).toBe(`Velmorant ${APP_VERSION}`);
    expect(title.querySelector('small')?.textContent).toBe(APP_VERSION);
  });
});

describe('pages', () => {
  it('come from the features: a frame without them shows what each page will hold', () => {
    render(<App />);
    expect(screen.getByTestId('page-home').closest('.page')).not.toBeNull();
    expect(screen.queryByTestId('home-page')).toBeNull();
  });
});

describe('boot', () => {
  it('sets the start-up mark and renders the frame into #root', async () => {
    document.body.innerHTML = '<div id="root"></div>';
    vi.resetModules();
    await import('../src/main');
    expect(window.__VELMORANT_MOUNTED__).toBe(true);
    const heading = await screen.findByRole('heading', { level: 1 });
    expect(document.getElementById('root')?.contains(heading)).toBe(true);
  });

  it.each([
    ['on', 1],
    ['off', 0],
    [null, 0],
  ])('with the stored consent %j starts error reporting %i time(s), without waiting for it', async (consent, starts) => {
    document.body.innerHTML = '<div id="root"></div>';
    if (consent) window.localStorage.setItem('velmorant.telemetry', consent);
    vi.resetModules();
    const start = vi.fn(() => new Promise<boolean>(() => {}));
    vi.doMock('../src/core/telemetry', async (importOriginal) => ({
      ...(await importOriginal<typeof import('../src/core/telemetry')>()),
      startErrorReporting: start,
    }));
    try {
      await import('../src/main');
      expect(start).toHaveBeenCalledTimes(starts);
      expect(window.__VELMORANT_MOUNTED__).toBe(true);
    } finally {
      vi.doUnmock('../src/core/telemetry');
      window.localStorage.clear();
    }
  });

  it('fails with a clear message when the page has no root element', async () => {
    vi.resetModules();
    await expect(import('../src/main')).rejects.toThrow(/element with the id "root"/);
    expect(window.__VELMORANT_MOUNTED__).toBeUndefined();
  });
});
