import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MarkdownView } from '../../src/core/MarkdownView';
import { flushBeforeClose } from '../../src/core/closing';
import { useLangStore } from '../../src/core/i18n';
import { setPlanClient, useMapStore } from '../../src/plan/store';
import { ContentPanel } from '../../src/writing/ContentPanel';
import { fakeEngine, type FakeEngine } from '../plan/fakeClient';

let engine: FakeEngine;
const st = () => useMapStore.getState();
const id = (testId: string) => screen.queryByTestId(testId);
const textarea = () => screen.getByTestId('content-textarea') as HTMLTextAreaElement;
const settle = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

beforeEach(async () => {
  useLangStore.setState({ lang: 'en' });
  engine = fakeEngine();
  setPlanClient(engine.client);
  useMapStore.setState(useMapStore.getInitialState(), true);
  const mapId = engine.addMap('Thesis', [
    { id: 'R', title: 'Root', type: 'root' },
    { id: 'A', title: 'Alpha', parentId: 'R', contentJson: { markdown: 'alpha text', notes: ['n1'], extra: 7 } },
    { id: 'B', title: 'Beta', parentId: 'R', contentJson: { markdown: 'beta text' } },
  ]);
  await st().openMap(mapId);
  engine.calls.length = 0;
});
afterEach(cleanup);

async function dirtyAlpha() {
  act(() => st().select('A'));
  render(<ContentPanel />);
  fireEvent.change(textarea(), { target: { value: 'typed by hand' } });
}

describe('MarkdownView', () => {
  it.each([
    ['raw HTML is text', '<b>bold</b> <img src=x onerror=alert(1)>', (el: HTMLElement) => {
      expect(el.querySelector('b, img')).toBeNull();
      expect(el.textContent).toContain('<b>bold</b>');
    }],
    ['unsafe link schemes are dropped', '[a](javascript:alert(1)) [b](https://x.org) [c](rel/path) [d](mailto:m@x.org)', (el: HTMLElement) => {
      const hrefs = [...el.querySelectorAll('a')].map((a) => a.getAttribute('href'));
      expect(hrefs).toEqual(['', 'https://x.org', 'rel/path', 'mailto:m@x.org']);
    }],
    ['CommonMark structure', '## Head\n\n- one\n- two\n\n`code`', (el: HTMLElement) => {
      expect(el.querySelector('h2')?.textContent).toBe('Head');
      expect(el.querySelectorAll('li')).toHaveLength(2);
      expect(el.querySelector('code')?.textContent).toBe('code');
    }],
  ])('%s', (_name, text, check) => {
    const { container } = render(<MarkdownView text={text} />);
    check(container);
  });
});

describe('content panel', () => {
  it('loads the selected node, edits notes and saves through the store keeping other members', async () => {
    act(() => st().select('A'));
    render(<ContentPanel />);
    expect(textarea().value).toBe('alpha text');
    expect((screen.getByTestId('content-save') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByTestId('content-note-input'), { target: { value: '   ' } });
    fireEvent.click(screen.getByTestId('content-note-add'));
    expect(screen.getAllByTestId('content-note-row')).toHaveLength(1);
    expect((screen.getByTestId('content-save') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByTestId('content-note-input'), { target: { value: ' n2 ' } });
    fireEvent.keyDown(screen.getByTestId('content-note-input'), { key: 'Enter' });
    fireEvent.change(screen.getAllByTestId('content-note-edit')[0]!, { target: { value: '' } });
    expect(screen.getAllByTestId('content-note-row')).toHaveLength(2);
    fireEvent.click(screen.getByTestId('content-save'));
    await settle();
    expect(engine.nodes.get('A')!.contentJson).toEqual({ markdown: 'alpha text', notes: ['n2'], extra: 7 });
    expect(id('content-status')?.textContent).toBe('saved');
    expect(id('content-unsaved')).toBeNull();
  });

  it('saves a draft still open when the window closes; a refused save fails the close', async () => {
    await dirtyAlpha();
    engine.failNext('patchNode');
    await expect(act(() => flushBeforeClose())).rejects.toThrow('a change could not be saved');
    expect(engine.nodes.get('A')!.contentJson).toMatchObject({ markdown: 'alpha text' });
    await act(() => flushBeforeClose());
    expect(engine.nodes.get('A')!.contentJson).toEqual({ markdown: 'typed by hand', notes: ['n1'], extra: 7 });
    expect(id('content-unsaved')).toBeNull();
    // Clean now, and after the panel is gone: nothing more is sent.
    await act(() => flushBeforeClose());
    cleanup();
    await flushBeforeClose();
    expect(engine.calls.filter((c) => c.op === 'patchNode')).toHaveLength(2);
  });

  it('closing the panel saves a draft still open there', async () => {
    await dirtyAlpha();
    cleanup();
    await settle();
    expect(engine.nodes.get('A')!.contentJson).toEqual({ markdown: 'typed by hand', notes: ['n1'], extra: 7 });
  });

  it('shows a preview through the renderer, with the empty text when there is no draft', () => {
    act(() => st().select('A'));
    render(<ContentPanel />);
    fireEvent.change(textarea(), { target: { value: '' } });
    fireEvent.click(screen.getByTestId('content-preview-toggle'));
    expect(screen.getByTestId('content-preview').querySelector('em')?.textContent).toBe('(no content)');
  });

  it('follows engine changes of the same node only while the draft is clean', async () => {
    act(() => st().select('A'));
    render(<ContentPanel />);
    const bump = (markdown: string, updatedAt: string) =>
      act(() => {
        const nodes = new Map(st().nodes);
        nodes.set('A', { ...nodes.get('A')!, contentJson: { markdown }, updatedAt });
        useMapStore.setState({ nodes });
      });
    bump('from elsewhere', '2026-02-01T00:00:00.000Z');
    expect(textarea().value).toBe('from elsewhere');
    fireEvent.change(textarea(), { target: { value: 'mine' } });
    bump('again elsewhere', '2026-03-01T00:00:00.000Z');
    expect(textarea().value).toBe('mine');
  });

  it('a clean switch loads the other node at once', () => {
    act(() => st().select('A'));
    render(<ContentPanel />);
    act(() => st().select('B'));
    expect(id('content-draft-guard')).toBeNull();
    expect(textarea().value).toBe('beta text');
  });

  type Case = { name: string; deselect?: boolean; answer: 'stay' | 'discard' | 'save'; failSave?: boolean; expectGuard: boolean; expectText: string | null; expectSelected: string[]; expectSaved: string };
  const cases: Case[] = [
    { name: 'Stay keeps the draft and reselects the loaded node', answer: 'stay', expectGuard: false, expectText: 'typed by hand', expectSelected: ['A'], expectSaved: 'alpha text' },
    { name: 'Discard loads the target', answer: 'discard', expectGuard: false, expectText: 'beta text', expectSelected: ['B'], expectSaved: 'alpha text' },
    { name: 'Discard after deselecting empties the panel', deselect: true, answer: 'discard', expectGuard: false, expectText: null, expectSelected: [], expectSaved: 'alpha text' },
    { name: 'Save sends the draft, then moves on', answer: 'save', expectGuard: false, expectText: 'beta text', expectSelected: ['B'], expectSaved: 'typed by hand' },
    { name: 'a failed Save keeps the guard and the draft', answer: 'save', failSave: true, expectGuard: true, expectText: 'typed by hand', expectSelected: ['B'], expectSaved: 'alpha text' },
  ];
  it.each(cases)('guard: $name', async (c) => {
    await dirtyAlpha();
    act(() => (c.deselect ? st().select(null) : st().select('B')));
    const guard = screen.getByTestId('content-draft-guard');
    expect(guard.textContent).toContain(c.deselect ? 'before deselecting' : 'The content of "Alpha" has unsaved changes. What do you want to do before switching to "Beta"?');
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.mouseDown(guard);
    expect(id('content-draft-guard')).not.toBeNull();
    if (c.failSave) engine.failNext('patchNode');
    fireEvent.click(screen.getByTestId(`content-draft-${c.answer}`));
    await settle();
    expect(id('content-draft-guard') !== null).toBe(c.expectGuard);
    expect(id('content-textarea') ? textarea().value : null).toBe(c.expectText);
    expect(st().selectedIds).toEqual(c.expectSelected);
    expect((engine.nodes.get('A')!.contentJson as { markdown: string }).markdown).toBe(c.expectSaved);
  });

  it('the guard holds the keyboard: Tab cycles its buttons and no key reaches the map shortcuts behind it', async () => {
    const behind = vi.fn();
    window.addEventListener('keydown', behind);
    try {
      await dirtyAlpha();
      act(() => st().select('B'));
      const focused = () => (document.activeElement as HTMLElement).dataset.testid;
      expect(focused()).toBe('content-draft-stay');
      for (const [key, shiftKey, then] of [
        ['Tab', false, 'content-draft-discard'],
        ['Tab', false, 'content-draft-save'],
        ['Tab', false, 'content-draft-stay'],
        ['Tab', true, 'content-draft-save'],
        ['Delete', false, 'content-draft-save'],
        ['Enter', false, 'content-draft-save'],
      ] as const) {
        fireEvent.keyDown(document.activeElement!, { key, shiftKey });
        expect(focused()).toBe(then);
      }
      expect(behind).not.toHaveBeenCalled();
      expect(id('content-draft-guard')).not.toBeNull();
      expect(st().nodes.has('B')).toBe(true);
    } finally {
      window.removeEventListener('keydown', behind);
    }
  });

  it('a failed save from the panel keeps the draft dirty, so a switch still asks', async () => {
    await dirtyAlpha();
    engine.failNext('patchNode');
    fireEvent.click(screen.getByTestId('content-save'));
    await settle();
    expect(id('content-save-failed')).not.toBeNull();
    expect(id('content-status')).toBeNull();
    expect(textarea().value).toBe('typed by hand');
    act(() => st().select('B'));
    expect(id('content-draft-guard')).not.toBeNull();
  });

  it('a node deleted elsewhere says so and leaves only Discard to continue', async () => {
    await dirtyAlpha();
    await act(async () => {
      await st().deleteNode('A');
    });
    const guard = screen.getByTestId('content-draft-guard');
    expect(guard.textContent).toContain('Alpha');
    expect(screen.getByTestId('content-draft-gone').textContent).toContain('was deleted elsewhere');
    expect((screen.getByTestId('content-draft-save') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByTestId('content-draft-discard'));
    expect(id('content-draft-guard')).toBeNull();
    expect(screen.getByTestId('content-panel').textContent).toContain('Select a node');
  });

  it('Stay on a node deleted elsewhere keeps its draft on screen without asking again', async () => {
    await dirtyAlpha();
    await act(async () => {
      await st().deleteNode('A');
    });
    fireEvent.click(screen.getByTestId('content-draft-stay'));
    await settle();
    expect(id('content-draft-guard')).toBeNull();
    expect(st().selectedIds).toEqual([]);
    expect(textarea().value).toBe('typed by hand');
    expect(screen.getByTestId('content-gone').textContent).toContain('was deleted elsewhere');
    expect((screen.getByTestId('content-save') as HTMLButtonElement).disabled).toBe(true);
    // A click on empty canvas asks nothing more; picking another node still guards the draft.
    act(() => st().select(null));
    expect(id('content-draft-guard')).toBeNull();
    act(() => st().select('B'));
    expect(id('content-draft-guard')).not.toBeNull();
    fireEvent.click(screen.getByTestId('content-draft-stay'));
    fireEvent.click(screen.getByTestId('content-discard'));
    expect(id('content-gone')).toBeNull();
    expect(textarea().value).toBe('beta text');
  });
});
