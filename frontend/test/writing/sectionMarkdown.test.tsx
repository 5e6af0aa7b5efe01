import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { EAGER_SECTIONS, SectionMarkdown } from '../../src/writing/SectionMarkdown';

// A stand-in for the browser's IntersectionObserver that the test drives.
const observers: Array<{ fire: (el: Element) => void; targets: Set<Element> }> = [];
class FakeObserver {
  targets = new Set<Element>();
  constructor(private readonly callback: (entries: Array<{ isIntersecting: boolean; target: Element }>) => void) {
    observers.push(this);
  }
  observe(el: Element) {
    this.targets.add(el);
  }
  disconnect() {
    this.targets.clear();
  }
  fire(el: Element) {
    if (this.targets.has(el)) this.callback([{ isIntersecting: true, target: el }]);
  }
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('IntersectionObserver', FakeObserver);
  observers.length = 0;
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

function sections(count: number) {
  return render(
    <div>
      {Array.from({ length: count }, (_, i) => (
        <div key={i} data-testid="section">
          <SectionMarkdown text={`**text ${i}**`} eager={i < EAGER_SECTIONS} />
        </div>
      ))}
    </div>,
  );
}

it('draws the first screen at once, a section coming into view at once, and the rest while idle', () => {
  sections(EAGER_SECTIONS + 100);
  const drawn = () => screen.getAllByTestId('section').filter((s) => s.querySelector('strong') !== null).length;
  expect(drawn()).toBe(EAGER_SECTIONS);
  const far = screen.getAllByTestId('doc-section-pending')[80]!;
  act(() => observers.forEach((o) => o.fire(far)));
  expect(drawn()).toBe(EAGER_SECTIONS + 1);
  expect(far.isConnected).toBe(false);
  act(() => {
    vi.runAllTimers();
  });
  expect(drawn()).toBe(EAGER_SECTIONS + 100);
  expect(screen.queryAllByTestId('doc-section-pending')).toHaveLength(0);
});
