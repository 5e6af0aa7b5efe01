import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useLangStore } from '../src/core/i18n';
import { updateReducer, type UpdateAction, type UpdatePhase } from '../src/core/update';
import { UpdateControl } from '../src/core/UpdateControl';
import { APP_VERSION } from '../src/core/version';

const PHASES: UpdatePhase[] = [
  { phase: 'idle' },
  { phase: 'checking' },
  { phase: 'available', version: '0.6.0' },
  { phase: 'upToDate', version: '0.5.0' },
  { phase: 'installing', version: '0.6.0' },
  { phase: 'error', message: 'rete assente' },
];

const ACTIONS: UpdateAction[] = [
  { type: 'check' },
  { type: 'checkResult', result: { status: 'available', version: '0.7.0' }, currentVersion: '0.5.0' },
  { type: 'checkResult', result: { status: 'up_to_date' }, currentVersion: '0.5.0' },
  { type: 'checkError', message: 'timeout' },
  { type: 'install' },
  { type: 'installError', message: 'firma non valida' },
];

// The expected phase for every (phase, action) pair, row by phase, column by action.
const EXPECTED: UpdatePhase[][] = PHASES.map((from) => {
  const check: UpdatePhase = from.phase === 'installing' ? from : { phase: 'checking' };
  const install: UpdatePhase = from.phase === 'available' ? { phase: 'installing', version: from.version } : from;
  const installError: UpdatePhase = from.phase === 'installing' ? { phase: 'error', message: 'firma non valida' } : from;
  return [
    check,
    { phase: 'available', version: '0.7.0' },
    { phase: 'upToDate', version: '0.5.0' },
    { phase: 'error', message: 'timeout' },
    install,
    installError,
  ];
});

describe('updateReducer', () => {
  it.each(PHASES.flatMap((from, i) => ACTIONS.map((action, j) => [from.phase, action.type + (j === 1 ? ' available' : j === 2 ? ' up to date' : ''), from, action, EXPECTED[i]![j]!] as const)))(
    '%s + %s',
    (_p, _a, from, action, expected) => {
      expect(updateReducer(from, action)).toEqual(expected);
    },
  );

  it('leaves the state unchanged for an unknown action', () => {
    const state: UpdatePhase = { phase: 'checking' };
    expect(updateReducer(state, { type: 'reset' } as unknown as UpdateAction)).toBe(state);
  });
});

describe('UpdateControl', () => {
  afterEach(() => {
    cleanup();
    delete window.__VELMORANT_SHELL__;
    useLangStore.setState({ lang: 'it' });
  });

  function withShell(handlers: Record<string, () => Promise<unknown>>) {
    const invoke = vi.fn((command: string) => (handlers[command] ?? (() => Promise.reject('Command ' + command + ' not found')))());
    window.__VELMORANT_SHELL__ = { invoke };
    render(<UpdateControl />);
    return invoke;
  }

  const control = () => screen.getByTestId('update-ctl');

  it('is absent outside the shell', () => {
    render(<UpdateControl />);
    expect(screen.queryByTestId('update-ctl')).toBeNull();
  });

  it('shows the running version when up to date, whatever the answer says', async () => {
    useLangStore.setState({ lang: 'en' });
    const invoke = withShell({ check_updates: async () => ({ status: 'up_to_date', version: '9.9.9' }) });
    expect(control().textContent).toBe('Update');
    expect(control().hasAttribute('title')).toBe(false);
    fireEvent.click(control());
    expect(invoke).toHaveBeenCalledWith('check_updates', {});
    await screen.findByText(`up to date · ${APP_VERSION}`);
    expect(control().getAttribute('title')).toBe(`Velmorant ${APP_VERSION} is the latest version — click to check again.`);
  });

  it('shows a found version, installs, and falls back to up to date when nothing is left to install', async () => {
    let finishInstall!: (v: unknown) => void;
    const invoke = withShell({
      check_updates: async () => ({ status: 'available', version: '0.6.1' }),
      install_update: () => new Promise((r) => (finishInstall = r)),
    });
    fireEvent.click(control());
    expect(control().getAttribute('role')).toBe('status');
    expect(control().textContent).toBe('verifica…');
    await screen.findByText('versione 0.6.1 disponibile');
    expect(control().className).toBe('update-ctl update-avail');
    fireEvent.click(screen.getByTestId('update-install'));
    expect(invoke).toHaveBeenLastCalledWith('install_update', {});
    expect(control().textContent).toBe("download e installazione… l'app si riavvierà");
    expect(screen.queryByRole('button')).toBeNull();
    await act(async () => finishInstall(null));
    expect(control().textContent).toBe(`sei aggiornato · ${APP_VERSION}`);
  });

  it('shows the failure text and checks again when pressed', async () => {
    let calls = 0;
    withShell({
      check_updates: () => (++calls === 1 ? Promise.reject('updates are not available in this build') : Promise.resolve({ status: 'up_to_date' })),
    });
    fireEvent.click(control());
    await screen.findByText('aggiornamento non riuscito (updates are not available in this build) — clicca per riprovare');
    expect(control().className).toContain('update-warn');
    expect(control().getAttribute('title')).toBe(
      'Dettaglio: updates are not available in this build. Puoi anche scaricare la nuova versione dal sito.',
    );
    fireEvent.click(control());
    await screen.findByText(`sei aggiornato · ${APP_VERSION}`);
  });

  it('a failing install shows the error; an answer of an unexpected shape is a failure', async () => {
    withShell({
      check_updates: async () => ({ status: 'available', version: '0.6.1' }),
      install_update: () => Promise.reject(new Error('signature mismatch')),
    });
    fireEvent.click(control());
    fireEvent.click(await screen.findByTestId('update-install'));
    await screen.findByText('aggiornamento non riuscito (signature mismatch) — clicca per riprovare');
    cleanup();
    withShell({ check_updates: async () => ({ status: 'available' }) });
    fireEvent.click(control());
    await screen.findByText(/^aggiornamento non riuscito \(risposta inattesa/);
  });
});
