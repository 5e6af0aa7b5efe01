import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { useRef } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { IDLE_MS, useAmbientMotion } from '../src/core/motion';
import { HomePage } from '../src/plan/HomePage';
import { setPlanClient } from '../src/plan/store';
import { fakeEngine } from './plan/fakeClient';

// An animation as the browser hands it out, recording what is done to it.
function fakeAnimation(log: string[], name: string) {
  return {
    pause: () => log.push(`${name} pause`),
    commitStyles: () => log.push(`${name} commit`),
    cancel: () => log.push(`${name} cancel`),
  };
}

let log: string[];
let hidden: boolean;
let reduce: { matches: boolean; listeners: Set<() => void> };

function Sky() {
  const ref = useRef<HTMLDivElement>(null);
  useAmbientMotion(ref);
  return (
    <div
      data-testid="sky"
      ref={(el) => {
        ref.current = el;
        if (el) Object.assign(el, { getAnimations: () => [fakeAnimation(log, 'drift'), fakeAnimation(log, 'twinkle')] });
      }}
    />
  );
}
const motion = () => screen.getByTestId('sky').dataset.motion;

beforeEach(() => {
  vi.useFakeTimers();
  log = [];
  hidden = false;
  reduce = { matches: false, listeners: new Set() };
  vi.spyOn(document, 'hidden', 'get').mockImplementation(() => hidden);
  window.matchMedia = vi.fn((query: string) => ({
    get matches() {
      return query.includes('reduced-motion') && reduce.matches;
    },
    addEventListener: (_: string, f: () => void) => reduce.listeners.add(f),
    removeEventListener: (_: string, f: () => void) => reduce.listeners.delete(f),
  })) as unknown as typeof window.matchMedia;
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('ambient motion', () => {
  it('plays while there is input, then stops where it stands once idle and stays still', () => {
    render(<Sky />);
    expect(motion()).toBe('on');
    act(() => vi.advanceTimersByTime(IDLE_MS - 100));
    fireEvent.pointerMove(window);
    act(() => vi.advanceTimersByTime(IDLE_MS - 100));
    expect(motion()).toBe('on');
    expect(log).toEqual([]);
    act(() => vi.advanceTimersByTime(100));
    expect(motion()).toBe('still');
    expect(log).toEqual(['drift pause', 'drift commit', 'drift cancel', 'twinkle pause', 'twinkle commit', 'twinkle cancel']);
    fireEvent.keyDown(window, { key: 'a' });
    act(() => vi.advanceTimersByTime(2 * IDLE_MS));
    expect(motion()).toBe('still');
    expect(log).toHaveLength(6);
  });

  it('stops at once when the window is hidden or reduced motion is asked, and never starts under either', () => {
    render(<Sky />);
    hidden = true;
    act(() => void document.dispatchEvent(new Event('visibilitychange')));
    expect(motion()).toBe('still');
    expect(log).toHaveLength(6);
    cleanup();

    hidden = false;
    log = [];
    render(<Sky />);
    reduce.matches = true;
    act(() => reduce.listeners.forEach((f) => f()));
    expect(motion()).toBe('still');
    expect(log).toHaveLength(6);
    cleanup();

    for (const [h, r] of [[true, false], [false, true]] as const) {
      hidden = h;
      reduce.matches = r;
      render(<Sky />);
      expect(motion()).toBe('still');
      cleanup();
    }
  });

  it('lets go of its timer and listeners when the element goes', () => {
    const added = vi.spyOn(window, 'addEventListener');
    const removed = vi.spyOn(window, 'removeEventListener');
    const { unmount } = render(<Sky />);
    unmount();
    act(() => vi.advanceTimersByTime(2 * IDLE_MS));
    expect(log).toEqual([]);
    expect(removed.mock.calls.map((c) => c[0]).sort()).toEqual(added.mock.calls.map((c) => c[0]).sort());
    expect(reduce.listeners.size).toBe(0);
  });

  it('drives the home page sky', () => {
    setPlanClient(fakeEngine().client);
    render(<HomePage onOpenMaps={() => {}} />);
    const sky = screen.getByTestId('home-sky');
    expect(sky.dataset.motion).toBe('on');
    act(() => vi.advanceTimersByTime(IDLE_MS));
    expect(sky.dataset.motion).toBe('still');
  });
});

describe('style sheets', () => {
  const sheets = (dir: string): string[] =>
    readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
      e.isDirectory() ? sheets(join(dir, e.name)) : e.name.endsWith('.css') ? [join(dir, e.name)] : [],
    );

  it('animate nothing without end, and run each animation once under reduced motion', () => {
    const files = sheets(join(__dirname, '../src'));
    expect(files.length).toBeGreaterThan(1);
    for (const file of files) expect(readFileSync(file, 'utf8'), file).not.toMatch(/infinite/);
    const base = readFileSync(join(__dirname, '../src/core/styles.css'), 'utf8');
    const reduced = base.slice(base.indexOf('@media (prefers-reduced-motion: reduce)'));
    expect(reduced.slice(0, reduced.indexOf('}'))).toMatch(/animation-iteration-count:\s*1 !important/);
  });
});
