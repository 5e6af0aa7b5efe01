import { afterEach, describe, expect, it, vi } from 'vitest';
import { documentOutlineSummary, markdownCitationLinks, streamAnswer } from '../../src/assistant/client';
import { useLangStore } from '../../src/core/i18n';
import type { NodeRecord } from '../../src/core/records';

afterEach(() => vi.unstubAllGlobals());

function node(id: string, title: string, parentId: string | null, contentJson: Record<string, unknown> = {}): NodeRecord {
  return { id, mapId: 'M', type: 'node', entityType: null, title, contentJson, metadata: {}, positionX: 0, positionY: 0, parentId, styleJson: {}, collapsed: false, createdAt: '', updatedAt: '' } as NodeRecord;
}
const mapOf = (...nodes: NodeRecord[]) => new Map(nodes.map((n) => [n.id, n]));
const HEADER = "Documento corrente (outline per l'assistente):";

describe('streamAnswer', () => {
  it('sends lang first and hands over the events in order', async () => {
    useLangStore.setState({ lang: 'en' });
    let sent = '';
    vi.stubGlobal(
      'fetch',
      vi.fn(async (_url: string, init: RequestInit) => {
        sent = String(init.body);
        return new Response('data: {"type":"delta","text":"a"}\n\ndata: {"type":"done"}\n\n');
      }),
    );
    const events: unknown[] = [];
    await streamAnswer({ provider: 'p', model: 'm', question: 'q', history: [] }, (e) => events.push(e));
    expect(sent).toBe('{"lang":"en","provider":"p","model":"m","question":"q","history":[]}');
    expect(events).toEqual([{ type: 'delta', text: 'a' }, { type: 'done' }]);
  });

  it.each([
    ['the engine message, untranslated', 400, '{"error":{"code":"MISSING_API_KEY","message":"x needs a key"}}', 'x needs a key'],
    ['HTTP and the status when the body is not JSON', 502, '<html>bad gateway</html>', 'HTTP 502'],
  ])('fails with %s', async (_name, status, body, message) => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response(body, { status })));
    await expect(streamAnswer({ provider: 'p', model: 'm', question: 'q', history: [] }, () => {})).rejects.toThrow(message);
  });
});

describe('documentOutlineSummary', () => {
  it('writes the outline with markers, orphans at the top level in store order, cycles left out', () => {
    const nodes = mapOf(
      node('r', 'Root', null),
      node('a', 'A', 'r', { markdown: ' ', notes: ['x'] }),
      node('o', 'Orphan', 'gone'),
      node('b', 'B', 'a', { notes: ['', 'y', 'z'] }),
      node('c1', 'C1', 'c2'),
      node('c2', 'C2', 'c1'),
    );
    expect(documentOutlineSummary(nodes)).toBe([HEADER, '- Root', '  - A [contenuto] [1 nota]', '    - B [3 note]', '- Orphan'].join('\n'));
    expect(documentOutlineSummary(new Map())).toBe(HEADER);
  });

  it('keeps 8000 characters whole and cuts 8001 to 7997 and "…"', () => {
    const titleFor = (total: number) => 'x'.repeat(total - HEADER.length - 3);
    const exact = documentOutlineSummary(mapOf(node('a', titleFor(8000), null)));
    expect(exact.length).toBe(8000);
    const over = documentOutlineSummary(mapOf(node('a', titleFor(8001), null)));
    expect(over.length).toBe(7998);
    expect(over.endsWith('x…')).toBe(true);
  });
});

describe('markdownCitationLinks', () => {
  const sources = [
    { title: 'One', url: 'https://a.test/1' },
    { title: 'Two', url: 'https://a.test/two (draft)' },
    { title: 'Bad', url: 'javascript:alert(1)' },
  ];
  it.each([
    ['[0] and [4] stay', '[0] and [4] stay'],
    ['see [1]', 'see [[1]](<https://a.test/1>)'],
    ['see [2]', 'see [[2]](<https://a.test/two%20(draft)>)'],
    ['not a web link [3]', 'not a web link [3]'],
  ])('%s', (answer, expected) => {
    expect(markdownCitationLinks(answer, sources)).toBe(expected);
  });
  it('leaves every marker when no source was received', () => {
    expect(markdownCitationLinks('[1] [2]', [])).toBe('[1] [2]');
  });
});
