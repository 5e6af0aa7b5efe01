// Leaving the map editor asks the shell for the page's memory back once the
// editor's views are gone, unless a map is opened again before the ask.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { forwardRef } from 'react';
import { afterEach, beforeEach, expect, it, vi, type Mock } from 'vitest';
import { useLangStore } from '../../src/core/i18n';
import { cancelMemoryRelease, RELEASE_DELAY_MS } from '../../src/core/memory';
import { MapsPage } from '../../src/plan/MapsPage';
import { setPlanClient, useMapStore } from '../../src/plan/store';
import { fakeEngine } from './fakeClient';

vi.mock('../../src/plan/PlanCanvas', () => ({
  PlanCanvas: forwardRef(function FakeCanvas() {
    return <div data-testid="plan-canvas" />;
  }),
  prepareCanvas: () => Promise.resolve(),
}));

type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;
let invoke: Mock<Invoke>;
const releases = () => invoke.mock.calls.filter(([command]) => command === 'release_memory').length;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  useLangStore.setState({ lang: 'en' });
  useMapStore.setState(useMapStore.getInitialState(), true);
  invoke = vi.fn<Invoke>(async () => ({ released: true, collectMs: 1, trimMs: 1 }));
  window.__VELMORANT_SHELL__ = { invoke };
});
afterEach(() => {
  cleanup();
  cancelMemoryRelease();
  delete window.__VELMORANT_SHELL__;
  vi.useRealTimers();
});

it('asks after the editor closes, and not when another map opens before the ask', async () => {
  const engine = fakeEngine();
  setPlanClient(engine.client);
  const first = engine.addMap('First', [{ id: 'R1', title: 'Root', type: 'root' }]);
  const second = engine.addMap('Second', [{ id: 'R2', title: 'Root', type: 'root' }]);
  render(<MapsPage />);
  // The library's own waiting runs on the timers this test holds still; this
  // one moves them on while it waits, so it is used only before the clicks.
  // Its limit is real time: the editor's first load can take seconds on a
  // busy machine.
  const shown = (id: string) => vi.waitFor(() => screen.getByTestId(id), { timeout: 15_000 });
  const open = async (mapId: string) => {
    fireEvent.click(within(await shown(`map-card-${mapId}`)).getByTestId('open-map-btn'));
    await shown('map-editor');
  };
  const close = async () => {
    await act(async () => void fireEvent.click(screen.getByTestId('back-to-maps')));
    screen.getByTestId('maps-page');
  };

  await open(first);
  await close();
  await act(() => vi.advanceTimersByTimeAsync(RELEASE_DELAY_MS / 2));
  await open(second);
  await act(() => vi.advanceTimersByTimeAsync(10 * RELEASE_DELAY_MS));
  expect(releases()).toBe(0);

  await close();
  await act(() => vi.advanceTimersByTimeAsync(RELEASE_DELAY_MS - 1));
  expect(releases()).toBe(0);
  await act(() => vi.advanceTimersByTimeAsync(1));
  expect(releases()).toBe(1);
});
