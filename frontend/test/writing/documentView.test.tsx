/// <reference types="node" />
import { act, cleanup, createEvent, fireEvent, render, screen } from '@testing-library/react';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushBeforeClose } from '../../src/core/closing';
import { useLangStore } from '../../src/core/i18n';
import type { NodeRecord } from '../../src/core/records';
import { setPlanClient, useMapStore } from '../../src/plan/store';
import { DocumentView, mayReceive } from '../../src/writing/DocumentView';
import { fakeEngine, type FakeEngine } from '../plan/fakeClient';

interface Fixture {
  title: string;
  nodes: Array<Partial<NodeRecord> & { id: string }>;
  sources: Array<{ id: string; url: string; title: string }>;
  citations: Array<{ id: string; nodeId: string; sourceId: string; quote: string; locator: string | null; createdAt: string }>;
  expected: { sections: Array<{ id: string; level: number | null; footnotes: number[] }>; footnotes: string[]; bibliography: Array<{ sourceId: string; fns: number[] }> };
}
const fixture = JSON.parse(readFileSync(path.resolve(__dirname, '../../../resources/sidecar/test/fixtures/document-map.json'), 'utf8')) as Fixture;
const mapCitations = () =>
  fixture.citations.map((c) => {
    const s = fixture.sources.find((x) => x.id === c.sourceId)!;
    return { ...c, sourceUrl: s.url, sourceTitle: s.title };
  });

let engine: FakeEngine;
let citationsAnswer: Response | (() => Response);
let exportAnswer: () => Response | Promise<Response>;
const fetched: string[] = [];
const st = () => useMapStore.getState();
const settle = () => act(async () => {
  for (let i = 0; i < 8; i++) await Promise.resolve();
});
const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });

beforeEach(async () => {
  useLangStore.setState({ lang: 'it' });
  engine = fakeEngine();
  setPlanClient(engine.client);
  useMapStore.setState(useMapStore.getInitialState(), true);
  const mapId = engine.addMap(fixture.title, [
    ...fixture.nodes,
    { id: 'L', title: 'Lone child', parentId: 'B', positionX: 10, positionY: 100 },
  ]);
  await st().openMap(mapId);
  engine.calls.length = 0;
  fetched.length = 0;
  citationsAnswer = json({ citations: [...mapCitations(), { id: 'c9', nodeId: 'gone', sourceId: 'S1', sourceUrl: 'x', sourceTitle: 'x', quote: 'q', locator: null, createdAt: '' }] });
  exportAnswer = () => new Response('# doc', { status: 200 });
  vi.stubGlobal('fetch', async (url: string) => {
    fetched.push(url);
    if (url.endsWith('/citations')) return typeof citationsAnswer === 'function' ? citationsAnswer() : citationsAnswer;
    return exportAnswer();
  });
  URL.createObjectURL = vi.fn(() => 'blob:x');
  URL.revokeObjectURL = vi.fn();
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

async function show() {
  render(<DocumentView />);
  await settle();
}

describe('document view', () => {
  it('shows the shared fixture in order, with heading levels, notes, footnotes and one bibliography entry per source', async () => {
    await show();
    const headings = fixture.expected.sections.map((s) => document.getElementById(`doc-node-${s.id}`)!);
    expect(headings.map((h) => h.tagName)).toEqual(fixture.expected.sections.map((s) => (s.level === null ? 'P' : `H${s.level}`)));
    expect(headings.map((h) => [...h.querySelectorAll('[data-testid="doc-fn-ref"]')].map((a) => a.textContent))).toEqual(
      fixture.expected.sections.map((s) => s.footnotes.map((n) => `[${n}]`)),
    );
    expect(headings[5]!.style.fontSize).toBe('15px');
    // The citation of a node no longer in the map has no number and no count.
    expect(screen.getAllByTestId('doc-footnote')).toHaveLength(4);
    expect(screen.getByText(/4 citazioni/)).toBeTruthy();
    expect(screen.getAllByTestId('doc-footnote')[0]!.textContent).toBe('[1]«prima per id» (§2) — Fonte: Fonte Uno, https://example.org/uno');
    const bib = screen.getAllByTestId('doc-bib-entry').map((p) => p.textContent);
    expect(bib).toEqual([
      'Fonte Uno — https://example.org/uno — citata in [1], [4]',
      'javascript:alert(1) — javascript:alert(1) — citata in [2]',
      'Fonte Tre — https://example.org/tre — citata in [3]',
    ]);
    // Source links are links only for http(s).
    const links = [...screen.getByTestId('doc-bibliography').querySelectorAll('a')].map((a) => a.getAttribute('href'));
    expect(links).toEqual(['https://example.org/uno', 'https://example.org/tre']);
    expect(screen.getAllByTestId('doc-note').map((n) => n.textContent)).toEqual(['Nota — prima nota', 'Nota — нота']);
    expect(screen.getAllByTestId('doc-outline-item')[0]!.textContent).toBe(fixture.title);
  });

  it('shows the citations error and a document without footnotes when they cannot be read', async () => {
    citationsAnswer = json({ error: { code: 'X', message: 'db down' } }, 500);
    await show();
    expect(screen.getByTestId('doc-citations-error').textContent).toBe('citazioni non caricate: db down');
    expect(screen.queryByTestId('doc-footnotes')).toBeNull();
  });

  describe('inline editor', () => {
    const open = (id: string) => {
      const section = document.getElementById(`doc-node-${id}`)!.closest('[data-testid="doc-section"]')!;
      fireEvent.doubleClick(section.querySelector('[data-testid="doc-section-body"]')!);
      return screen.getByTestId('doc-section-textarea') as HTMLTextAreaElement;
    };
    it('sends nothing without a change, and one save keeping the notes with one', async () => {
      await show();
      fireEvent.blur(open('A'));
      await settle();
      expect(engine.calls).toEqual([]);
      const area = open('A');
      fireEvent.change(area, { target: { value: 'nuovo' } });
      fireEvent.keyDown(area, { key: 'Escape' });
      await settle();
      expect(engine.calls.map((c) => c.op)).toEqual(['patchNode']);
      expect(engine.nodes.get('A')!.contentJson).toEqual({ markdown: 'nuovo', notes: ['prima nota'] });
      expect(screen.queryByTestId('doc-section-editor')).toBeNull();
    });
    it('closing the window saves an open editor; a refused save fails the close and keeps the text', async () => {
      await show();
      fireEvent.change(open('A'), { target: { value: 'scritto prima di chiudere' } });
      engine.failNext('patchNode');
      await expect(act(() => flushBeforeClose())).rejects.toThrow('a change could not be saved');
      expect((screen.getByTestId('doc-section-textarea') as HTMLTextAreaElement).value).toBe('scritto prima di chiudere');
      await act(() => flushBeforeClose());
      expect((engine.nodes.get('A')!.contentJson as { markdown: string }).markdown).toBe('scritto prima di chiudere');
      expect(screen.queryByTestId('doc-section-editor')).toBeNull();
    });
    it('keeps the typed text and says why when the save fails', async () => {
      await show();
      const area = open('A');
      fireEvent.change(area, { target: { value: 'testo prezioso' } });
      engine.failNext('patchNode');
      fireEvent.click(screen.getByTestId('doc-section-done'));
      await settle();
      expect((screen.getByTestId('doc-section-textarea') as HTMLTextAreaElement).value).toBe('testo prezioso');
      expect(screen.getByTestId('doc-section-save-failed')).toBeTruthy();
      fireEvent.click(screen.getByTestId('doc-section-done'));
      await settle();
      expect((engine.nodes.get('A')!.contentJson as { markdown: string }).markdown).toBe('testo prezioso');
      expect(screen.queryByTestId('doc-section-save-failed')).toBeNull();
    });
  });

  describe('dragging sections', () => {
    const titleRow = (id: string) => document.getElementById(`doc-node-${id}`)!.parentElement!;
    const body = (id: string) => titleRow(id).parentElement!.querySelector<HTMLElement>('[data-testid="doc-section-body"]')!;
    const dt = () => ({ setData: vi.fn(), getData: () => '', effectAllowed: '', dropEffect: '' });
    const start = (id: string) => fireEvent.dragStart(document.getElementById(`doc-node-${id}`)!, { dataTransfer: dt() });

    it.each([
      ['upper half → before', 10, 'before'],
      ['lower half → after', 30, 'after'],
    ])('a sibling title: %s', async (_n, clientY, place) => {
      await show();
      const spy = vi.spyOn(st(), 'reorderSection');
      useMapStore.setState({ reorderSection: spy });
      vi.spyOn(titleRow('A'), 'getBoundingClientRect').mockReturnValue({ top: 0, height: 40 } as DOMRect);
      start('B');
      // The browser-like environment has no drag events: the pointer height is set by hand.
      const over = createEvent.dragOver(titleRow('A'), { dataTransfer: dt() });
      Object.defineProperty(over, 'clientY', { value: clientY });
      fireEvent(titleRow('A'), over);
      expect(titleRow('A').getAttribute('data-drop-mark')).toBe(place);
      fireEvent.drop(titleRow('A'), { dataTransfer: dt() });
      expect(spy).toHaveBeenCalledWith('B', 'A', place);
    });

    it('a non-sibling title takes no mark, and the root cannot be dragged', async () => {
      await show();
      start('A1');
      fireEvent.dragOver(titleRow('B'), { dataTransfer: dt(), clientY: 1 });
      expect(titleRow('B').getAttribute('data-drop-mark')).toBeNull();
      expect(document.getElementById('doc-node-R')!.getAttribute('draggable')).toBe('false');
    });

    it('a body re-parents with the computed position; its own descendant refuses', async () => {
      await show();
      // B has one child (L at y 100); A1 goes under B at y 210.
      start('A1');
      fireEvent.dragOver(body('B'), { dataTransfer: dt() });
      fireEvent.drop(body('B'), { dataTransfer: dt() });
      const patch = await vi.waitFor(() => engine.calls.find((c) => c.op === 'patchNode' && c.args[0] === 'A1')!);
      expect(patch.args[0]).toBe('A1');
      expect(patch.args[1]).toMatchObject({ parentId: 'B', positionY: 210 });
      await vi.waitFor(() => expect(st().nodes.get('A1')!.parentId).toBe('B'));
      const move = vi.fn();
      useMapStore.setState({ moveNode: move });
      start('A1');
      fireEvent.dragOver(body('A1a1x'), { dataTransfer: dt() });
      expect(body('A1a1x').style.outline).toBe('');
      fireEvent.drop(body('A1a1x'), { dataTransfer: dt() });
      expect(move).not.toHaveBeenCalled();
      expect(mayReceive(st().nodes, 'A1a1x', 'A1')).toBe(false);
      expect(mayReceive(st().nodes, 'B', 'A')).toBe(true);
    });
  });

  describe('export', () => {
    it('flushes waiting positions, disables the buttons while it runs, sends the language of the moment and falls back to the title', async () => {
      await show();
      let release!: (r: Response) => void;
      exportAnswer = () => new Promise<Response>((r) => (release = r));
      const flush = vi.spyOn(useMapStore, 'flushPositions');
      const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
        clicked.push(this.download);
      });
      const clicked: string[] = [];
      useLangStore.setState({ lang: 'en' });
      fireEvent.click(screen.getByTestId('download-md-btn'));
      await settle();
      expect(flush).toHaveBeenCalled();
      expect(fetched.at(-1)).toBe(`/api/export/map/${st().map!.id}?format=md&lang=en`);
      expect(['md', 'json', 'pdf'].map((f) => (screen.getByTestId(`download-${f}-btn`) as HTMLButtonElement).disabled)).toEqual([true, true, true]);
      expect(screen.getByTestId('download-md-btn').textContent).toBe('Exporting…');
      release(new Response('# doc', { status: 200 }));
      await settle();
      expect(clicked).toEqual([`${fixture.title}.md`]);
      expect(st().flash).toEqual({ message: 'Export Markdown completed', kind: 'info' });
      expect((screen.getByTestId('download-pdf-btn') as HTMLButtonElement).disabled).toBe(false);
      click.mockRestore();
    });

    it('a failing answer gives the export-failed notice', async () => {
      await show();
      exportAnswer = () => new Response('boom', { status: 500 });
      fireEvent.click(screen.getByTestId('download-pdf-btn'));
      await settle();
      expect(st().flash).toEqual({ message: 'export fallito (HTTP 500)', kind: 'error' });
    });
  });

  it('scrolls to a focused section and consumes the focus, known or not', async () => {
    const scroll = vi.fn();
    Element.prototype.scrollIntoView = scroll;
    act(() => st().openDocumentAt('A1'));
    await show();
    expect(scroll).toHaveBeenCalledWith({ behavior: 'smooth', block: 'start' });
    expect(st().docFocusNodeId).toBeNull();
    act(() => st().openDocumentAt('nope'));
    expect(st().docFocusNodeId).toBeNull();
  });

  it('puts a long document in the page a part at a time, a focused far section first', async () => {
    const nodes = [{ id: 'R', title: 'Root', type: 'root' as const }, ...Array.from({ length: 120 }, (_, i) => ({ id: `n${i}`, title: `Section ${i}`, parentId: 'R', positionX: 0, positionY: i * 10 }))];
    await st().openMap(engine.addMap('Long', nodes));
    const scroll = vi.fn();
    Element.prototype.scrollIntoView = scroll;
    let frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
    vi.stubGlobal('cancelAnimationFrame', () => {});
    const frame = () => act(() => {
      const due = frames;
      frames = [];
      due.forEach((f) => f(0));
    });
    await show();
    const count = () => screen.getAllByTestId('doc-section').length;
    expect(count()).toBeLessThan(121);
    expect(document.getElementById('doc-node-n100')).toBeNull();
    act(() => st().openDocumentAt('n100'));
    expect(document.getElementById('doc-node-n100')).not.toBeNull();
    expect(scroll).toHaveBeenCalledTimes(1);
    expect(st().docFocusNodeId).toBeNull();
    for (let i = 0; i < 10 && count() < 121; i++) frame();
    expect(count()).toBe(121);
    expect(screen.getAllByTestId('doc-outline-item')).toHaveLength(121);
    // A few hundred elements are slow to make in jsdom on a busy machine.
  }, 60_000);

  it('"ask AI" selects the section before the assistant opens', async () => {
    await show();
    fireEvent.click(document.getElementById('doc-node-B')!.parentElement!.querySelector('[data-testid="doc-section-ask-ai"]')!);
    expect(st().selectedIds).toEqual(['B']);
    expect(st().assistantPreseed?.question).toContain('«Глава Б»');
  });
});
