// Asking the shell for the page's memory back: after a delay, replaced or
// cancelled by what happens meanwhile, asked again once an early ask's wait is
// over, and never outside the shell.
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import { askMemoryRelease, cancelMemoryRelease, RELEASE_DELAY_MS, RELEASED_MARK } from '../src/core/memory';

let answers: unknown[];
type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;
let invoke: Mock<Invoke>;

beforeEach(() => {
  // The timers only: the page's performance marks stay real.
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  answers = [];
  invoke = vi.fn<Invoke>(async (command) => {
    if (command !== 'release_memory') throw new Error(`Command ${command} not found`);
    return answers.shift() ?? { released: true, collectMs: 20, trimMs: 2 };
  });
  window.__VELMORANT_SHELL__ = { invoke };
  performance.clearMarks();
});
afterEach(() => {
  cancelMemoryRelease();
  delete window.__VELMORANT_SHELL__;
  vi.useRealTimers();
});

describe('the memory release ask', () => {
  it('is made once after the delay, a newer ask replacing a waiting one, and leaves a mark with the cost', async () => {
    askMemoryRelease();
    await vi.advanceTimersByTimeAsync(RELEASE_DELAY_MS - 500);
    askMemoryRelease();
    await vi.advanceTimersByTimeAsync(RELEASE_DELAY_MS - 1);
    expect(invoke).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(invoke.mock.calls).toEqual([['release_memory', {}]]);
    const [mark] = performance.getEntriesByName(RELEASED_MARK) as PerformanceMark[];
    expect(mark?.detail).toEqual({ released: true, collectMs: 20, trimMs: 2 });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it('is dropped when cancelled before it is made', async () => {
    askMemoryRelease();
    await vi.advanceTimersByTimeAsync(RELEASE_DELAY_MS - 1);
    cancelMemoryRelease();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(invoke).not.toHaveBeenCalled();
  });

  it('asked too soon, is made again when the wait is over, unless cancelled meanwhile', async () => {
    answers.push({ released: false, retryAfterMs: 12_000 });
    askMemoryRelease(0);
    await vi.advanceTimersByTimeAsync(12_000 - 1);
    expect(invoke).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(invoke).toHaveBeenCalledTimes(2);

    answers.push({ released: false, retryAfterMs: 12_000 });
    askMemoryRelease(0);
    await vi.advanceTimersByTimeAsync(5_000);
    cancelMemoryRelease();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(invoke).toHaveBeenCalledTimes(3);
  });

  it('lets a refusal or a release that could not run pass without asking again', async () => {
    answers.push({ released: false });
    askMemoryRelease(0);
    await vi.advanceTimersByTimeAsync(60_000);
    invoke.mockRejectedValueOnce('Command release_memory not allowed by ACL');
    askMemoryRelease(0);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(invoke).toHaveBeenCalledTimes(2);
    expect(performance.getEntriesByName(RELEASED_MARK)).toEqual([]);
  });

  it('asks nothing outside the shell', async () => {
    delete window.__VELMORANT_SHELL__;
    askMemoryRelease(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});
