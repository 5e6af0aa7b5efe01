import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { forwardRef, useImperativeHandle } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLangStore } from '../../src/core/i18n';
import type { NodeRecord } from '../../src/core/records';
import { MapEditor, resetShownFlash } from '../../src/plan/MapEditor';
import { ConnectDialog, ConnectionMenu, EntityTypeDialog, NodeContextMenu, shortTitle } from '../../src/plan/menus';
import { Outliner, outlineRows } from '../../src/plan/Outliner';
import { flushPendingPositionsNow, setPlanClient, useMapStore } from '../../src/plan/store';
import { fakeEngine, type FakeEngine } from './fakeClient';

/** Title edits drawn, by node id: each outline row draws one. */
const rowDraws = new Map<string, number>();
vi.mock('../../src/plan/titleEdit', async (importOriginal) => {
  const real = await importOriginal<typeof import('../../src/plan/titleEdit')>();
  return {
    ...real,
    useTitleEdit: (nodeId: string, title: string, open: boolean) => {
      rowDraws.set(nodeId, (rowDraws.get(nodeId) ?? 0) + 1);
      return real.useTitleEdit(nodeId, title, open);
    },
  };
});

const canvasCalls: string[] = [];
/** The properties the editor last gave the canvas. */
let canvasProps: { onCreateNodeAt: (x: number, y: number) => void } | null = null;
/** Times the editor drew its canvas: once each time the editor itself is drawn. */
let canvasDraws = 0;
vi.mock('../../src/plan/PlanCanvas', () => ({
  PlanCanvas: forwardRef(function FakeCanvas(props: { onCreateNodeAt: (x: number, y: number) => void }, ref) {
    canvasProps = props;
    canvasDraws++;
    useImperativeHandle(ref, () => ({
      zoomBy: (f: number) => canvasCalls.push(`zoom ${f}`),
      fitToNodes: () => canvasCalls.push('fit'),
    }));
    return <div data-testid="plan-canvas" />;
  }),
}));

let engine: FakeEngine;
const st = () => useMapStore.getState();

async function openMap(extra: Array<Partial<NodeRecord> & { id: string }> = []) {
  const id = engine.addMap('UI map', [
    { id: 'R', title: 'Root', type: 'root' },
    { id: 'A', title: 'Alpha', parentId: 'R', positionY: 100 },
    { id: 'B', title: 'Beta', parentId: 'R', positionY: 0 },
    { id: 'A1', title: 'Alpha child', parentId: 'A' },
    ...extra,
  ]);
  await st().openMap(id);
  engine.calls.length = 0;
}

beforeEach(() => {
  useLangStore.setState({ lang: 'en' });
  engine = fakeEngine();
  setPlanClient(engine.client);
  useMapStore.setState(useMapStore.getInitialState(), true);
  resetShownFlash();
  canvasCalls.length = 0;
  window.localStorage.clear();
});
afterEach(() => {
  cleanup();
  flushPendingPositionsNow();
  vi.useRealTimers();
});

describe('menus and dialogs', () => {
  it('shortens titles past 18 characters', () => {
    expect(shortTitle('x'.repeat(18))).toBe('x'.repeat(18));
    expect(shortTitle('y'.repeat(19))).toBe('y'.repeat(17) + '…');
  });

  it('offers detach only for nodes with a parent, and closes on Escape or a press outside without acting', async () => {
    await openMap();
    const onClose = vi.fn();
    const props = { pos: { x: 5, y: 6 }, onClose, onConnect: vi.fn(), onEntityType: vi.fn(), onDelete: vi.fn() };
    const { rerender } = render(<NodeContextMenu nodeId="R" {...props} />);
    expect(screen.queryByTestId('ctx-detach')).toBeNull();
    rerender(<NodeContextMenu nodeId="A" {...props} />);
    expect(screen.getByTestId('ctx-rename').textContent).toBe('Rename "Alpha"');
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.mouseDown(document.body);
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(props.onDelete).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId('ctx-delete'));
    expect(props.onDelete).toHaveBeenCalledWith('A');
    fireEvent.click(screen.getByTestId('ctx-detach'));
    await vi.waitFor(() => expect(st().nodes.get('A')?.parentId).toBeNull());
  });

  it('connects with "relates" unless another chip is chosen; no candidates disables confirm', async () => {
    await openMap();
    const onClose = vi.fn();
    render(<ConnectDialog sourceId="A" onClose={onClose} />);
    const options = within(screen.getByTestId('connect-target')).getAllByRole('option');
    expect(options.map((o) => o.textContent)).toEqual(['Root', 'Beta', 'Alpha child']);
    expect(screen.getByTestId('connect-qualifier-who').getAttribute('title')).toBe('same actor or character');
    fireEvent.click(screen.getByTestId('connect-confirm'));
    await vi.waitFor(() => expect(onClose).toHaveBeenCalled());
    expect([...st().connections.values()][0]).toMatchObject({ sourceId: 'A', targetId: 'R', qualifier: 'relates' });
    cleanup();
    await st().createConnection('A', 'B');
    await st().createConnection('A1', 'A');
    render(<ConnectDialog sourceId="A" onClose={onClose} />);
    expect(screen.getByText('No other node available (all already connected or missing).')).toBeTruthy();
    expect((screen.getByTestId('connect-confirm') as HTMLButtonElement).disabled).toBe(true);
  });

  it('sends the chosen qualifier', async () => {
    await openMap();
    render(<ConnectDialog sourceId="B" onClose={() => {}} />);
    fireEvent.click(screen.getByTestId('connect-qualifier-where'));
    fireEvent.change(screen.getByTestId('connect-target'), { target: { value: 'A1' } });
    fireEvent.click(screen.getByTestId('connect-confirm'));
    await vi.waitFor(() => expect(st().connections.size).toBe(1));
    expect([...st().connections.values()][0]).toMatchObject({ targetId: 'A1', qualifier: 'where' });
  });

  it('describes a connection by its qualifier and removes it', async () => {
    await openMap();
    await st().createConnection('A', 'B', 'Perché');
    await st().createConnection('A', 'R');
    const [custom, none] = [...st().connections.keys()];
    const { rerender } = render(<ConnectionMenu connectionId={custom!} pos={{ x: 0, y: 0 }} onClose={() => {}} />);
    expect(screen.getByTestId('connection-menu-kind').textContent).toBe('link perché');
    rerender(<ConnectionMenu connectionId={none!} pos={{ x: 0, y: 0 }} onClose={() => {}} />);
    expect(screen.getByTestId('connection-menu-kind').textContent).toBe('no question');
    fireEvent.click(screen.getByTestId('conn-remove'));
    await vi.waitFor(() => expect(st().connections.has(none!)).toBe(false));
  });

  it('saves a trimmed entity type, clears it when blank, and sends nothing when unchanged', async () => {
    await openMap();
    const onClose = vi.fn();
    render(<EntityTypeDialog nodeId="A" onClose={onClose} />);
    fireEvent.change(screen.getByTestId('entity-type-input'), { target: { value: '  person ' } });
    fireEvent.keyDown(screen.getByTestId('entity-type-input'), { key: 'Enter' });
    await vi.waitFor(() => expect(st().nodes.get('A')?.entityType).toBe('person'));
    cleanup();
    render(<EntityTypeDialog nodeId="A" onClose={onClose} />);
    fireEvent.click(screen.getByTestId('entity-type-confirm'));
    await vi.waitFor(() => expect(onClose).toHaveBeenCalledTimes(2));
    expect(engine.calls.filter((c) => c.op === 'patchNode')).toHaveLength(1);
    cleanup();
    render(<EntityTypeDialog nodeId="A" onClose={onClose} />);
    fireEvent.change(screen.getByTestId('entity-type-input'), { target: { value: '   ' } });
    fireEvent.click(screen.getByTestId('entity-type-confirm'));
    await vi.waitFor(() => expect(st().nodes.get('A')?.entityType).toBeNull());
  });
});

describe('outliner', () => {
  it('lists rows in store order with orphans at the top level and loops left out', async () => {
    await openMap([
      { id: 'O', title: 'Orphan', parentId: 'gone' },
      { id: 'L1', title: 'loop 1', parentId: 'L2' },
      { id: 'L2', title: 'loop 2', parentId: 'L1' },
    ]);
    expect(outlineRows(st().nodes).map((r) => `${r.node.id}:${r.depth}`)).toEqual(['R:0', 'A:1', 'A1:2', 'B:1', 'O:0']);
  });

  it('selects and centres on click, toggles without centring on Ctrl-click, and shows the source chip', async () => {
    await openMap([{ id: 'S', title: 'Source', entityType: 'url' }]);
    render(<Outliner onContextMenu={() => {}} />);
    fireEvent.click(screen.getByTestId('outliner-node-A'));
    expect(st()).toMatchObject({ selectedIds: ['A'], focusNodeId: 'A' });
    st().setFocusNode(null);
    fireEvent.click(screen.getByTestId('outliner-node-B'), { ctrlKey: true });
    expect(st()).toMatchObject({ selectedIds: ['A', 'B'], focusNodeId: null });
    const row = screen.getByTestId('outliner-node-S');
    expect(row.textContent).toContain('● url');
    expect(within(row).getByTestId('url-node-chip').textContent).toBe('source');
  });

  it('renames once on Enter (not again on blur), not at all on Escape or for blanks', async () => {
    await openMap();
    render(<Outliner onContextMenu={() => {}} />);
    fireEvent.doubleClick(screen.getByTestId('outliner-node-A'));
    let input = screen.getByTestId('outliner-rename-input');
    fireEvent.change(input, { target: { value: '  Alpha 2 ' } });
    // The browser blurs the field while it is taken away: both in one batch.
    act(() => {
      fireEvent.keyDown(input, { key: 'Enter' });
      fireEvent.blur(input);
    });
    await vi.waitFor(() => expect(st().nodes.get('A')?.title).toBe('Alpha 2'));
    expect(engine.calls.filter((c) => c.op === 'patchNode')).toHaveLength(1);

    st().setEditingNode('B', 'outliner');
    input = await screen.findByTestId('outliner-rename-input');
    fireEvent.change(input, { target: { value: 'Other' } });
    act(() => {
      fireEvent.keyDown(input, { key: 'Escape' });
      fireEvent.blur(input);
    });
    act(() => st().setEditingNode('B', 'outliner'));
    input = await screen.findByTestId('outliner-rename-input');
    fireEvent.change(input, { target: { value: '   ' } });
    fireEvent.blur(input);
    expect(st().editingNodeId).toBeNull();
    expect(engine.calls.filter((c) => c.op === 'patchNode')).toHaveLength(1);
  });

  it('drags a row onto another to re-parent it; never onto its own descendant, never the root', async () => {
    await openMap();
    render(<Outliner onContextMenu={() => {}} />);
    const data = { data: new Map<string, string>(), setData(k: string, v: string) { this.data.set(k, v); }, getData(k: string) { return this.data.get(k) ?? ''; }, effectAllowed: '', dropEffect: '' };
    const rootStart = fireEvent.dragStart(screen.getByTestId('outliner-node-R'), { dataTransfer: data });
    expect(rootStart).toBe(false);
    fireEvent.dragStart(screen.getByTestId('outliner-node-A'), { dataTransfer: data });
    fireEvent.dragOver(screen.getByTestId('outliner-node-A1'), { dataTransfer: data });
    expect(screen.getByTestId('outliner-node-A1').style.outline).toBe('');
    fireEvent.drop(screen.getByTestId('outliner-node-A1'), { dataTransfer: data });
    expect(engine.calls).toEqual([]);
    fireEvent.dragStart(screen.getByTestId('outliner-node-A'), { dataTransfer: data });
    fireEvent.dragOver(screen.getByTestId('outliner-node-B'), { dataTransfer: data });
    expect(screen.getByTestId('outliner-node-B').style.outline).toContain('dashed');
    fireEvent.drop(screen.getByTestId('outliner-node-B'), { dataTransfer: data });
    await vi.waitFor(() => expect(st().nodes.get('A')?.parentId).toBe('B'));
  });

  it('draws a long outline only near the scroll position, as tall as all its rows, and scrolls to a row being renamed', async () => {
    // Rows: R, A, A1, B, then N0 to N599 (N_i is row 4 + i).
    await openMap(Array.from({ length: 600 }, (_, i) => ({ id: `N${i}`, title: `Leaf ${i}`, parentId: 'B', positionY: i })));
    render(<Outliner onContextMenu={() => {}} />);
    const list = screen.getByTestId('outliner');
    const drawnIds = () => [...list.querySelectorAll('[data-node-id]')].map((el) => el.getAttribute('data-node-id'));
    const height = () => [...list.children].reduce((sum, el) => sum + (el.hasAttribute('data-node-id') ? 28 : parseFloat((el as HTMLElement).style.height)), 0);
    expect(drawnIds()[0]).toBe('R');
    expect(drawnIds().length).toBeLessThan(100);
    expect(height()).toBe(604 * 28);

    list.scrollTop = 504 * 28;
    fireEvent.scroll(list);
    expect(drawnIds()).toContain('N500');
    expect(drawnIds()).not.toContain('R');
    expect(height()).toBe(604 * 28);

    act(() => st().setEditingNode('N10', 'outliner'));
    expect(drawnIds()).toContain('N10');
    expect((screen.getByTestId('outliner-rename-input') as HTMLInputElement).value).toBe('Leaf 10');
  });
});

describe('map editor', () => {
  it('shows nothing without a map; fits once when nodes arrive; counts and search', async () => {
    const { container } = render(<MapEditor />);
    expect(container.innerHTML).toBe('');
    cleanup();
    await openMap();
    render(<MapEditor />);
    expect(canvasCalls).toEqual(['fit']);
    expect(screen.getByTestId('status-counts').textContent).toBe('4 nodes · 0 connections');
    expect(screen.queryByTestId('title-search-aux')).toBeNull();
    fireEvent.change(screen.getByTestId('title-search-input'), { target: { value: 'zzz' } });
    expect(screen.getByTestId('title-search-count').textContent).toBe('0');
    expect(screen.queryByTestId('search-next')).toBeNull();
    fireEvent.change(screen.getByTestId('title-search-input'), { target: { value: 'alpha' } });
    expect(screen.getByTestId('title-search-count').textContent).toBe('1/2');
    fireEvent.keyDown(screen.getByTestId('title-search-input'), { key: 'Enter' });
    expect(screen.getByTestId('title-search-count').textContent).toBe('2/2');
    act(() => void st().createNode({ title: 'late' }));
    await vi.waitFor(() => expect(screen.getByTestId('status-counts').textContent).toBe('5 nodes · 0 connections'));
    expect(canvasCalls).toEqual(['fit']);
  });

  it('Tab, Enter, Delete and Ctrl+Z/Y follow the keyboard rules', async () => {
    await openMap();
    render(<MapEditor />);
    fireEvent.keyDown(window, { key: 'Tab' });
    await vi.waitFor(() => expect(st().nodes.size).toBe(5));
    const tabbed = [...st().nodes.values()].at(-1)!;
    expect(tabbed).toMatchObject({ parentId: 'R', title: 'New node' });
    expect(await screen.findByTestId('inline-title-input')).toBeTruthy();
    act(() => st().setEditingNode(null));

    act(() => st().select('A'));
    fireEvent.keyDown(window, { key: 'Enter' });
    await vi.waitFor(() => expect(st().nodes.size).toBe(6));
    expect([...st().nodes.values()].at(-1)!.parentId).toBe('R');
    act(() => st().setEditingNode(null));

    act(() => st().select('R'));
    fireEvent.keyDown(window, { key: 'Delete' });
    expect(st().flash).toMatchObject({ kind: 'info', message: 'The root node cannot be deleted: use the list to remove the map' });
    act(() => st().select('B'));
    fireEvent.keyDown(screen.getByTestId('title-search-input'), { key: 'Backspace' });
    expect(st().nodes.has('B')).toBe(true);
    fireEvent.keyDown(window, { key: 'Backspace' });
    await vi.waitFor(() => expect(st().nodes.has('B')).toBe(false));

    fireEvent.keyDown(window, { key: 'z', ctrlKey: true });
    await vi.waitFor(() => expect([...st().nodes.values()].some((n) => n.title === 'Beta')).toBe(true));
    fireEvent.keyDown(window, { key: 'Z', ctrlKey: true, shiftKey: true });
    await vi.waitFor(() => expect([...st().nodes.values()].some((n) => n.title === 'Beta')).toBe(false));
  });

  it('shows each notice once for 2600 ms, also one issued while closed, but never replays it', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await openMap();
    act(() => st().notify('made while closed', 'error'));
    render(<MapEditor />);
    expect(screen.getByTestId('status-flash').textContent).toBe('made while closed');
    expect(screen.getByTestId('status-flash').getAttribute('data-flash-kind')).toBe('error');
    act(() => vi.advanceTimersByTime(2600));
    expect(screen.queryByTestId('status-flash')).toBeNull();
    cleanup();
    render(<MapEditor />);
    expect(screen.queryByTestId('status-flash')).toBeNull();
  });

  it('going back to the list saves an open content draft first; a refused save keeps the map open', async () => {
    await openMap();
    render(<MapEditor />);
    act(() => st().select('A'));
    fireEvent.click(screen.getByTestId('content-toggle'));
    fireEvent.change(screen.getByTestId('content-textarea'), { target: { value: 'typed before leaving' } });
    engine.failNext('patchNode');
    fireEvent.click(screen.getByTestId('back-to-maps'));
    await vi.waitFor(() => expect(screen.getByTestId('content-save-failed')).toBeTruthy());
    expect(st().map).not.toBeNull();
    expect((screen.getByTestId('content-textarea') as HTMLTextAreaElement).value).toBe('typed before leaving');
    fireEvent.click(screen.getByTestId('back-to-maps'));
    await vi.waitFor(() => expect(st().map).toBeNull());
    expect(engine.nodes.get('A')!.contentJson).toMatchObject({ markdown: 'typed before leaving' });
  });

  it('asks before closing with pending proposals; the guide stays closed once dismissed', async () => {
    await openMap();
    render(<MapEditor />);
    fireEvent.click(screen.getByTestId('guide-close'));
    expect(window.localStorage.getItem('velmorant.guide-dismissed')).toBe('1');
    expect(screen.queryByTestId('guide-bar')).toBeNull();
    fireEvent.click(screen.getByTestId('guide-toggle'));
    expect(screen.getByTestId('guide-bar')).toBeTruthy();
    act(() => st().setAssistantPendingProposals(3));
    fireEvent.click(screen.getByTestId('back-to-maps'));
    expect(screen.getByText('You have 3 pending AI proposals: closing the map now discards them (accepted ones stay saved).')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(st().map).not.toBeNull();
    fireEvent.click(screen.getByTestId('back-to-maps'));
    fireEvent.click(screen.getByTestId('confirm-close-with-proposals'));
    expect(st().map).toBeNull();
    cleanup();
    await openMap();
    render(<MapEditor />);
    expect(screen.queryByTestId('guide-bar')).toBeNull();
  });

  it('switches views and panels to their placeholders; the tidy button fits after arranging', async () => {
    await openMap();
    render(<MapEditor />);
    fireEvent.click(screen.getByTestId('content-toggle'));
    expect(screen.getByTestId('content-panel')).toBeTruthy();
    fireEvent.click(screen.getByTestId('cosmo-toggle'));
    // No WebGL here: the cosmo view shows its error box in place of the scene.
    // The view and its 3D library load on first use.
    const webglError = await screen.findByTestId('cosmo-webgl-error', {}, { timeout: 15_000 });
    expect(screen.getByTestId('cosmo-view').contains(webglError)).toBe(true);
    expect(screen.queryByTestId('plan-canvas')).toBeNull();
    expect(screen.getByTestId('content-panel')).toBeTruthy();
    fireEvent.click(screen.getByTestId('plan-toggle'));
    canvasCalls.length = 0;
    fireEvent.click(screen.getByTestId('tidy-layout'));
    await vi.waitFor(() => expect(canvasCalls).toEqual(['fit']));
    expect(st().undoStack.at(-1)?.label).toBe('arrange map as tree');
  });
});

describe('inline title editor', () => {
  it('commits once on Enter even when the field blurs as it goes, and not at all on Escape', async () => {
    await openMap();
    const { InlineTitleEditor } = await import('../../src/plan/MapEditor');
    act(() => st().setEditingNode('A'));
    const { unmount } = render(<InlineTitleEditor nodeId="A" />);
    let input = screen.getByTestId('inline-title-input');
    fireEvent.change(input, { target: { value: ' Renamed ' } });
    act(() => {
      fireEvent.keyDown(input, { key: 'Enter' });
      fireEvent.blur(input);
    });
    await vi.waitFor(() => expect(st().nodes.get('A')?.title).toBe('Renamed'));
    unmount();
    render(<InlineTitleEditor nodeId="B" />);
    input = screen.getByTestId('inline-title-input');
    fireEvent.change(input, { target: { value: 'Nope' } });
    act(() => {
      fireEvent.keyDown(input, { key: 'Escape' });
      fireEvent.blur(input);
    });
    expect(engine.calls.filter((c) => c.op === 'patchNode')).toHaveLength(1);
    expect(st().editingNodeId).toBeNull();
  });
});

describe('home and maps pages', () => {
  it('home: onboarding only when the list is known to be empty; the call to action opens the maps', async () => {
    const { HomePage } = await import('../../src/plan/HomePage');
    const onOpenMaps = vi.fn();
    render(<HomePage onOpenMaps={onOpenMaps} />);
    expect(screen.getByTestId('home-cta-maps').textContent).toBe('Resume your investigation');
    await screen.findByTestId('home-onboarding');
    expect(screen.getByTestId('home-cta-maps').textContent).toBe('Create your first map');
    expect([1, 2, 3, 4].map((n) => screen.getByTestId(`home-step-${n}`).style.animationDelay)).toEqual(['350ms', '480ms', '610ms', '740ms']);
    fireEvent.click(screen.getByTestId('home-cta-maps'));
    expect(onOpenMaps).toHaveBeenCalled();
    cleanup();
    engine.firstRunSeed = true;
    render(<HomePage onOpenMaps={onOpenMaps} />);
    await vi.waitFor(() => expect(engine.calls.map((c) => c.op)).toContain('seedExamples'));
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.queryByTestId('home-onboarding')).toBeNull();
    expect(screen.getByTestId('home-cta-maps').textContent).toBe('Resume your investigation');
  });

  it('maps: lists with counts, refuses blank titles, creates and opens, deletes after confirmation', async () => {
    const { MapsPage } = await import('../../src/plan/MapsPage');
    engine.addMap('One', [{ id: 'x1', title: 'x' }]);
    engine.addMap('Two', []);
    render(<MapsPage />);
    await screen.findByText('1 node');
    expect(screen.getByText('0 nodes')).toBeTruthy();
    const field = screen.getByTestId('new-map-title');
    fireEvent.change(field, { target: { value: '   ' } });
    expect((screen.getByTestId('create-map-btn') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(engine.calls.some((c) => c.op === 'createMap')).toBe(false);

    const cards = screen.getAllByTestId(/^map-card-/);
    fireEvent.click(within(cards[1]!).getByTestId('delete-map-btn'));
    fireEvent.click(screen.getByTestId('confirm-delete-map'));
    await vi.waitFor(() => expect(screen.queryByText('Two')).toBeNull());

    fireEvent.change(field, { target: { value: ' Fresh ' } });
    fireEvent.click(screen.getByTestId('create-map-btn'));
    await vi.waitFor(() => expect(st().map?.title).toBe('Fresh'));
    expect(await screen.findByTestId('map-editor', undefined, { timeout: 4000 })).toBeTruthy();
  });

  it('maps: shows a failing list as an error line', async () => {
    const { MapsPage } = await import('../../src/plan/MapsPage');
    engine.failNext('listMaps', new Error('socket closed'));
    render(<MapsPage />);
    expect((await screen.findByTestId('maps-error')).textContent).toContain('Error: socket closed — is the backend running?');
    expect(screen.queryByText(/No maps yet/)).toBeNull();
  });
});

describe('building a map', () => {
  it('a double click on empty canvas goes under the node selected before its first click, else to the top level', async () => {
    await openMap();
    render(<MapEditor />);
    act(() => st().select('A'));
    // The first click of the double click clears the selection.
    act(() => st().select(null));
    act(() => canvasProps!.onCreateNodeAt(50.4, 60.6));
    await vi.waitFor(() => expect(st().nodes.size).toBe(5));
    expect([...st().nodes.values()].at(-1)).toMatchObject({ parentId: 'A', type: 'node', positionX: 50, positionY: 61 });
    act(() => {
      st().setEditingNode(null);
      st().select(null);
    });
    const later = performance.now() + 10_000;
    const now = vi.spyOn(performance, 'now').mockReturnValue(later);
    act(() => canvasProps!.onCreateNodeAt(0, 0));
    await vi.waitFor(() => expect(st().nodes.size).toBe(6));
    // The map has its root: a node without a parent is an ordinary one, which can be deleted.
    const top = [...st().nodes.values()].at(-1)!;
    expect(top).toMatchObject({ parentId: null, type: 'node' });
    now.mockRestore();
    expect(await st().deleteNode(top.id)).toBe(true);
  });

  it('every click on the add button adds a node, saving the open title first; the title opens selected', async () => {
    await openMap();
    render(<MapEditor />);
    fireEvent.keyDown(window, { key: 'Tab' });
    const field = (await screen.findByTestId('inline-title-input')) as HTMLInputElement;
    expect([field.selectionStart, field.selectionEnd, document.activeElement]).toEqual([0, 'New node'.length, field]);
    fireEvent.change(field, { target: { value: 'Flights' } });
    const first = st().editingNodeId!;
    const add = screen.getByTestId('add-child-node');
    // The press does not take the focus from the field.
    expect(fireEvent.mouseDown(add)).toBe(false);
    fireEvent.click(add);
    await vi.waitFor(() => expect(st().nodes.size).toBe(6));
    await vi.waitFor(() => expect(st().nodes.get(first)?.title).toBe('Flights'));
    expect([...st().nodes.values()].at(-1)).toMatchObject({ parentId: first, title: 'New node' });
    expect(st().editingNodeId).not.toBe(first);
  });

  it('pans to a new node that would open out of view, and keeps its field inside the canvas', async () => {
    const size = (name: 'clientWidth' | 'clientHeight', v: number) =>
      vi.spyOn(HTMLElement.prototype, name, 'get').mockImplementation(function (this: HTMLElement) {
        return this.parentElement ? v : 0;
      });
    const w = size('clientWidth', 600);
    const h = size('clientHeight', 400);
    try {
      await openMap([{ id: 'FAR', title: 'Far', parentId: 'R', positionX: 5000, positionY: 0 }]);
      // The engine places a new node beside its parent.
      const create = engine.client.createNode;
      engine.client.createNode = (body) => {
        const parent = body.parentId === null ? undefined : st().nodes.get(body.parentId);
        return create({ ...body, positionX: (parent?.positionX ?? 0) + 200, positionY: parent?.positionY ?? 0 });
      };
      act(() => st().setViewport({ x: 100, y: 200, scale: 1 }));
      render(<MapEditor />);
      act(() => st().select('A1'));
      fireEvent.keyDown(window, { key: 'Enter' });
      await vi.waitFor(() => expect(st().nodes.size).toBe(6));
      const near = [...st().nodes.values()].at(-1)!;
      expect(st().focusNodeId).toBeNull();
      act(() => st().setEditingNode(null));
      act(() => st().select('FAR'));
      fireEvent.keyDown(window, { key: 'Tab' });
      await vi.waitFor(() => expect(st().nodes.size).toBe(7));
      const far = [...st().nodes.values()].at(-1)!;
      expect(far.id).not.toBe(near.id);
      expect(st().focusNodeId).toBe(far.id);
      // Before the canvas has panned, the field stays within the 600 × 400 canvas.
      const field = screen.getByTestId('inline-title-input');
      const left = parseFloat(field.style.left);
      const width = parseFloat(field.style.width);
      expect(left + width / 2).toBeLessThanOrEqual(600);
      expect(left - width / 2).toBeGreaterThanOrEqual(0);
    } finally {
      w.mockRestore();
      h.mockRestore();
    }
  });

  it('the connect and entity-type dialogs take one submit at a time', async () => {
    await openMap();
    // Every notice shown meanwhile: a second submit must not reach the store at
    // all, not even to be refused there with an error notice.
    const errors: string[] = [];
    const stop = useMapStore.subscribe((s, prev) => {
      if (s.flash !== prev.flash && s.flash?.kind === 'error') errors.push(s.flash.message);
    });
    const closed = { connect: vi.fn(), type: vi.fn() };
    const { unmount } = render(<ConnectDialog sourceId="A" onClose={closed.connect} />);
    fireEvent.click(screen.getByTestId('connect-confirm'));
    fireEvent.click(screen.getByTestId('connect-confirm'));
    await vi.waitFor(() => expect(closed.connect).toHaveBeenCalled());
    expect(st().connections.size).toBe(1);
    unmount();
    render(<EntityTypeDialog nodeId="A" onClose={closed.type} />);
    fireEvent.change(screen.getByTestId('entity-type-input'), { target: { value: 'person' } });
    fireEvent.keyDown(screen.getByTestId('entity-type-input'), { key: 'Enter' });
    fireEvent.keyDown(screen.getByTestId('entity-type-input'), { key: 'Enter' });
    fireEvent.click(screen.getByTestId('entity-type-confirm'));
    await vi.waitFor(() => expect(closed.type).toHaveBeenCalled());
    stop();
    expect(st().nodes.get('A')?.entityType).toBe('person');
    expect(engine.calls.map((c) => c.op)).toEqual(['createConnection', 'patchNode']);
    expect(st().undoStack).toHaveLength(2);
    expect(errors).toEqual([]);
  });

  it('the outline draws again only the rows a drag step or a search keystroke changes, and the editor none', async () => {
    const many = Array.from({ length: 40 }, (_, i) => ({ id: `N${i}`, title: `Leaf ${i}`, parentId: 'B', positionY: i * 50 }));
    await openMap(many);
    render(<MapEditor />);
    rowDraws.clear();
    act(() => st().beginDrag(['B']));
    const editorDraws = canvasDraws;
    act(() => st().dragBy(10, 10));
    act(() => st().dragBy(20, 20));
    expect(canvasDraws).toBe(editorDraws);
    act(() => st().endDrag());
    expect([...rowDraws.keys()]).toEqual([]);
    fireEvent.change(screen.getByTestId('title-search-input'), { target: { value: 'Leaf 1' } });
    // Leaf 1 and Leaf 10 to Leaf 19 light up; nothing else is drawn.
    expect([...rowDraws.keys()].sort()).toEqual(['N1', ...Array.from({ length: 10 }, (_, i) => `N${10 + i}`)].sort());
    rowDraws.clear();
    fireEvent.change(screen.getByTestId('title-search-input'), { target: { value: 'Leaf 12' } });
    expect([...rowDraws.keys()].sort()).toEqual(['N1', 'N10', 'N11', 'N13', 'N14', 'N15', 'N16', 'N17', 'N18', 'N19'].sort());
    rowDraws.clear();
    act(() => st().select('N3'));
    expect([...rowDraws.keys()]).toEqual(['N3']);
  });
});
