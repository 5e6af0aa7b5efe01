import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLangStore } from '../../src/core/i18n';
import { fileRefusal, formatFileSize, formatMediaDuration, mediaApi, MEDIA_UPLOAD_LIMIT_BYTES } from '../../src/media/api';
import { MEDIA_POLL_MS, MediaPanel, appendQuotation, segmentLocator } from '../../src/media/MediaPanel';
import { setPlanClient, useMapStore } from '../../src/plan/store';
import { fakeEngine, type FakeEngine } from '../plan/fakeClient';

type Answer = { status: number; body: unknown };
const sent: Array<{ method: string; path: string; body: unknown }> = [];
let answers: Record<string, () => Answer | Promise<Answer>>;
const fetchMock = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
  const url = new URL(String(input), 'http://engine');
  const method = init?.method ?? 'GET';
  sent.push({ method, path: url.pathname + url.search, body: init?.body });
  const key = `${method} ${url.pathname}`;
  const answer = (await answers[key]?.()) ?? { status: 404, body: { error: { code: 'NOT_FOUND', message: 'no ' + key } } };
  return new Response(JSON.stringify(answer.body), { status: answer.status, headers: { 'Content-Type': 'application/json' } });
});
const ok = (body: unknown): Answer => ({ status: 200, body });

const item = (id: string, status: string, extra: Record<string, unknown> = {}) => ({
  id, title: null, originalFilename: `${id}.mp3`, kind: 'audio', durationSec: 65, sizeBytes: 2048, status, nodeId: null, error: null, ...extra,
});
const record = (id: string, status: string, extra: Record<string, unknown> = {}) => ({
  ...item(id, status), workspaceId: 'w', storageKey: 'k', mimeType: 'audio/mpeg', checksum: 'c', transcriptText: null,
  segments: null, transcriptEngine: null, transcriptLang: 'it', transcribedAt: null, createdAt: '2026-01-01T00:00:00.000Z', ...extra,
});

let engine: FakeEngine;
const st = () => useMapStore.getState();

async function openMap() {
  const id = engine.addMap('Media map', [
    { id: 'R', title: 'Root', type: 'root' },
    { id: 'A', title: 'Alpha', parentId: 'R', contentJson: { markdown: 'Intro\n\n\n  \n', notes: ['N1'] } },
  ]);
  await st().openMap(id);
}

beforeEach(() => {
  vi.stubGlobal('fetch', fetchMock);
  useLangStore.setState({ lang: 'en' });
  engine = fakeEngine();
  setPlanClient(engine.client);
  useMapStore.setState(useMapStore.getInitialState(), true);
  sent.length = 0;
  answers = {
    'GET /api/media': () => ok({ items: [] }),
    'GET /api/media/queue/stats': () => ok({ pending: 0, running: false }),
  };
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  fetchMock.mockClear();
});

describe('media formatting and file checks', () => {
  it.each([
    [{ size: MEDIA_UPLOAD_LIMIT_BYTES, type: 'audio/mpeg' }, null],
    [{ size: MEDIA_UPLOAD_LIMIT_BYTES + 1, type: 'audio/mpeg' }, 'file over the 2000MB limit'],
    [{ size: 10, type: '' }, 'unsupported type: unknown (audio/* and video/* only)'],
    [{ size: 10, type: 'application/pdf' }, 'unsupported type: application/pdf (audio/* and video/* only)'],
    [{ size: 10, type: 'video/webm' }, null],
  ])('checks %o', (file, refusal) => {
    expect(fileRefusal(file)).toBe(refusal);
  });

  it('formats sizes, durations, locators and the appended quotation', () => {
    expect([1, 1_048_575, 1_048_576, 1_310_720, null].map(formatFileSize)).toEqual(['1 KB', '1024 KB', '1.0 MB', '1.3 MB', '—']);
    expect([null, Number.NaN, 3665, 59.6].map(formatMediaDuration)).toEqual(['—', '—', '1:01:05', '0:59']);
    expect(segmentLocator({ startMs: 61_200, endMs: 61_900, text: 'same second' })).toBe('[1:01]');
    expect(segmentLocator({ startMs: 1000, endMs: 4000, text: 'a b' })).toBe('[0:01–0:04]');
    expect(segmentLocator({ startMs: 1000, endMs: 4000, text: '  ' })).toBe('[0:01]');
    expect(appendQuotation('Intro\n\n\n  \n', '> q')).toBe('Intro\n\n> q');
    expect(appendQuotation(' \n', '> q')).toBe('> q');
  });
});

describe('media client', () => {
  it('sends the form parts in order, leaving out blank ones, and reads errors', async () => {
    answers['POST /api/media'] = () => ({ status: 201, body: record('m1', 'pending') });
    const file = new File(['abc'], 'talk.mp3', { type: 'audio/mpeg' });
    await mediaApi.upload(file, { nodeId: 'A', title: '  Talk ', lang: ' ' });
    const form = sent[0]!.body as FormData;
    expect([...form.keys()]).toEqual(['nodeId', 'title', 'file']);
    expect(form.get('title')).toBe('Talk');
    expect((form.get('file') as File).name).toBe('talk.mp3');

    answers['POST /api/media'] = () => ({ status: 413, body: { error: { code: 'MEDIA_TOO_LARGE', message: 'the file is larger than the limit' } } });
    await expect(mediaApi.upload(file)).rejects.toMatchObject({ status: 413, code: 'MEDIA_TOO_LARGE', message: 'the file is larger than the limit' });
    answers['DELETE /api/media/x'] = () => ({ status: 500, body: 'not json' as unknown });
    await expect(mediaApi.remove('x')).rejects.toMatchObject({ status: 500, code: 'ERROR' });
    fetchMock.mockRejectedValueOnce(new TypeError('down'));
    await expect(mediaApi.list()).rejects.toMatchObject({ status: 0, code: 'NETWORK', message: 'backend unreachable' });
  });
});

describe('media panel', () => {
  it('uploads for the selected node until "no node" is chosen', async () => {
    await openMap();
    st().select('A');
    answers['POST /api/media'] = () => ({ status: 201, body: record('m1', 'pending') });
    answers['GET /api/media/m1'] = () => ok(record('m1', 'done'));
    render(<MediaPanel />);
    const choose = () =>
      fireEvent.change(screen.getByTestId('media-file-input'), { target: { files: [new File(['x'], 'a.mp3', { type: 'audio/mpeg' })] } });
    const uploaded = async () => {
      fireEvent.click(screen.getByTestId('media-upload-btn'));
      await waitFor(() => expect(screen.getByTestId('media-detail')).toBeTruthy());
      return sent.filter((r) => r.method === 'POST').at(-1)!.body as FormData;
    };
    choose();
    expect((await uploaded()).get('nodeId')).toBe('A');
    fireEvent.change(screen.getByTestId('media-node-select'), { target: { value: '' } });
    choose();
    expect((await uploaded()).has('nodeId')).toBe(false);
    expect(screen.getByTestId<HTMLInputElement>('media-title-input').value).toBe('');
  });

  it('polls while a job is queued or running and stops when all are finished', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await openMap();
    let status = 'transcribing';
    answers['GET /api/media'] = () => ok({ items: [item('m1', status), item('m2', 'failed', { error: 'ffprobe failed' })] });
    render(<MediaPanel />);
    await waitFor(() => expect(screen.getAllByTestId('media-item')).toHaveLength(2));
    expect(screen.getAllByTestId('media-status').map((e) => e.textContent)).toEqual(['transcribing', 'failed']);
    expect(screen.getByTestId('media-item-error').textContent).toBe('ffprobe failed');
    const lists = () => sent.filter((r) => r.path === '/api/media').length;
    status = 'done';
    await act(() => vi.advanceTimersByTimeAsync(MEDIA_POLL_MS));
    await waitFor(() => expect(screen.getAllByTestId('media-item')[0]!.getAttribute('data-media-status')).toBe('done'));
    const after = lists();
    await act(() => vi.advanceTimersByTimeAsync(MEDIA_POLL_MS * 3));
    expect(lists()).toBe(after);
  });

  it('cites a segment into the node after one blank line, or says the node is missing', async () => {
    await openMap();
    const segments = [{ startMs: 0, endMs: 4000, text: 'voce di prova' }];
    answers['GET /api/media'] = () => ok({ items: [item('m1', 'done', { nodeId: 'A' })] });
    answers['GET /api/media/m1'] = () => ok(record('m1', 'done', { nodeId: 'A', title: ' Lezione ', transcriptText: 'voce di prova', segments }));
    render(<MediaPanel />);
    fireEvent.click(await screen.findByTestId('media-item'));
    fireEvent.click(await screen.findByTestId('media-segment-cite'));
    await waitFor(() => expect(st().nodes.get('A')!.contentJson!.markdown).toBe('Intro\n\n> "voce di prova"\n> — Transcription "Lezione" [0:00–0:04]'));
    expect(st().nodes.get('A')!.contentJson!.notes).toEqual(['N1']);

    answers['GET /api/media/m1'] = () => ok(record('m1', 'done', { nodeId: 'elsewhere', segments }));
    fireEvent.click(screen.getByTestId('media-item'));
    await waitFor(() => expect(screen.getByTestId('media-segment-cite').getAttribute('title')).toBe('Cite this segment on "node"'));
    const notices: string[] = [];
    useMapStore.subscribe((s) => s.flash && notices.push(s.flash.message));
    fireEvent.click(screen.getByTestId('media-segment-cite'));
    await waitFor(() => expect(notices.join()).toContain('citation not created: destination node missing'));
  });
  it('cites a selected passage of 8 to 5000 characters with the times of the segments holding it', async () => {
    await openMap();
    st().select('A');
    const segments = [
      { startMs: 0, endMs: 4000, text: 'voce di prova' },
      { startMs: 4000, endMs: 9000, text: 'seconda frase lunga' },
    ];
    answers['GET /api/media'] = () => ok({ items: [item('m1', 'done')] });
    answers['GET /api/media/m1'] = () => ok(record('m1', 'done', { transcriptText: 'voce di prova\nseconda frase lunga', segments }));
    render(<MediaPanel />);
    fireEvent.click(await screen.findByTestId('media-item'));
    const button = await screen.findByTestId('media-cite-selection-btn');
    let selected = '';
    vi.spyOn(window, 'getSelection').mockImplementation(() => ({ toString: () => selected }) as Selection);
    // 7 characters once trimmed, and 6000: neither is quotable.
    for (const ignored of ['  sette c  ', 'x'.repeat(6000)]) {
      selected = ignored;
      fireEvent.click(button);
    }
    await act(() => Promise.resolve());
    expect(st().nodes.get('A')!.contentJson!.markdown).toBe('Intro\n\n\n  \n');
    selected = '  frase lunga ';
    fireEvent.click(button);
    await waitFor(() => expect(st().nodes.get('A')!.contentJson!.markdown).toBe('Intro\n\n> "frase lunga"\n> — Transcription "m1.mp3" [0:04–0:09]'));
    expect(st().flash?.message).toBe('Passage cited ([0:04–0:09]) on "Alpha"');
  });

  it('deletes an item only after confirmation, closing its detail, and reports a refused delete', async () => {
    await openMap();
    let items = [item('m1', 'done'), item('m2', 'done')];
    answers['GET /api/media'] = () => ok({ items });
    answers['GET /api/media/m1'] = () => ok(record('m1', 'done', { transcriptText: '' }));
    answers['DELETE /api/media/m1'] = () => {
      items = items.slice(1);
      return ok({ deleted: 'm1' });
    };
    answers['DELETE /api/media/m2'] = () => ({ status: 404, body: { error: { code: 'NOT_FOUND', message: 'media not found' } } });
    render(<MediaPanel />);
    fireEvent.click((await screen.findAllByTestId('media-item'))[0]!);
    expect((await screen.findByTestId('media-transcript')).textContent).toBe('(no speech detected in the audio)');

    fireEvent.click(screen.getAllByTestId('media-delete')[0]!);
    expect(sent.some((r) => r.method === 'DELETE')).toBe(false);
    fireEvent.click(screen.getByTestId('confirm-delete-media'));
    await waitFor(() => expect(screen.getAllByTestId('media-item')).toHaveLength(1));
    expect(screen.queryByTestId('media-detail')).toBeNull();
    expect(st().flash?.message).toBe('Media deleted');

    fireEvent.click(screen.getByTestId('media-delete'));
    fireEvent.click(screen.getByTestId('confirm-delete-media'));
    await waitFor(() => expect(st().flash?.message).toBe('delete failed: media not found'));
    expect(screen.getAllByTestId('media-item')).toHaveLength(1);
  });

  it('is worked from the keyboard: Enter opens the file picker and an item, but not through its delete button', async () => {
    await openMap();
    answers['GET /api/media'] = () => ok({ items: [item('m1', 'done')] });
    answers['GET /api/media/m1'] = () => ok(record('m1', 'done'));
    render(<MediaPanel />);
    const picker = vi.spyOn(screen.getByTestId<HTMLInputElement>('media-file-input'), 'click').mockImplementation(() => {});
    const drop = screen.getByTestId('media-dropzone');
    expect(drop.tabIndex).toBe(0);
    fireEvent.keyDown(drop, { key: 'Enter' });
    fireEvent.keyDown(drop, { key: ' ' });
    expect(picker).toHaveBeenCalledTimes(2);

    const entry = await screen.findByTestId('media-item');
    const details = () => sent.filter((r) => r.path === '/api/media/m1').length;
    fireEvent.keyDown(screen.getByTestId('media-delete'), { key: 'Enter' });
    fireEvent.keyDown(entry, { key: 'Tab' });
    expect(details()).toBe(0);
    fireEvent.keyDown(entry, { key: 'Enter' });
    await screen.findByTestId('media-detail');
    expect(details()).toBe(1);
  });
  it('opens the detail the cosmo view asks for; a detail that cannot be read closes with its error and a retry', async () => {
    await openMap();
    answers['GET /api/media/m1'] = () => ok(record('m1', 'failed', { error: 'ffprobe failed (exit code 1)' }));
    st().openMediaDetail('m1');
    render(<MediaPanel />);
    expect((await screen.findByTestId('media-detail-error-text')).textContent).toBe('ffprobe failed (exit code 1)');
    expect(st().mediaFocusId).toBeNull();

    act(() => st().openMediaDetail('gone'));
    expect((await screen.findByTestId('media-detail-error')).textContent).toContain('Detail not loaded: no GET /api/media/gone —');
    expect(screen.queryByTestId('media-detail')).toBeNull();
    const lists = sent.filter((r) => r.path === '/api/media').length;
    fireEvent.click(screen.getByText('Retry'));
    await waitFor(() => expect(sent.filter((r) => r.path === '/api/media').length).toBe(lists + 1));
  });
  it('shows the detail last asked for when an earlier answer arrives late', async () => {
    await openMap();
    answers['GET /api/media'] = () => ok({ items: [item('m1', 'done'), item('m2', 'done')] });
    let answerFirst: (a: Answer) => void = () => {};
    answers['GET /api/media/m1'] = () => new Promise<Answer>((resolve) => (answerFirst = resolve));
    answers['GET /api/media/m2'] = () => ok(record('m2', 'done', { title: 'Second' }));
    render(<MediaPanel />);
    const [first, second] = await screen.findAllByTestId('media-item');
    fireEvent.click(first!);
    fireEvent.click(second!);
    await waitFor(() => expect(screen.getByTestId('media-detail').textContent).toContain('Second'));
    await act(async () => answerFirst(ok(record('m1', 'done', { title: 'First' }))));
    expect(screen.getByTestId('media-detail').textContent).toContain('Second');
  });
});
