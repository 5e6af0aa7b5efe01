import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLangStore } from '../../src/core/i18n';
import type { ProviderInfo } from '../../src/core/records';
import { DiagnosticsCard } from '../../src/settings/DiagnosticsCard';
import { QaTestPanel, linkifyCitations } from '../../src/settings/QaTestPanel';
import { ProviderCard, SettingsPage } from '../../src/settings/SettingsPage';

// The error-report client, loading only when the test opens its gate.
const client = vi.hoisted(() => {
  let open!: () => void;
  const gate = new Promise<void>((resolve) => (open = resolve));
  return { startClient: vi.fn(), stopClient: vi.fn(async () => {}), gate, open: () => open() };
});
vi.mock('../../src/core/errorReportClient', async () => {
  await client.gate;
  return { startClient: client.startClient, stopClient: client.stopClient };
});

type Reply = { status: number; body: string };
const sent: Array<{ method: string; path: string; body: any }> = [];
let replies: Record<string, () => Reply | Promise<Reply>> = {};
const json = (value: unknown, status = 200): Reply => ({ status, body: JSON.stringify(value) });

beforeEach(() => {
  useLangStore.setState({ lang: 'en' });
  window.localStorage.clear();
  sent.length = 0;
  replies = {};
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = new URL(String(input), 'http://engine');
      const method = init?.method ?? 'GET';
      sent.push({ method, path: url.pathname + url.search, body: init?.body ? JSON.parse(String(init.body)) : undefined });
      const reply = replies[`${method} ${url.pathname}`];
      if (!reply) throw new TypeError('Failed to fetch');
      const r = await reply();
      return new Response(r.body, { status: r.status });
    }),
  );
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.unstubAllEnvs();
});

const info = (over: Partial<ProviderInfo>): ProviderInfo => ({
  id: 'p',
  label: 'P',
  baseUrl: 'http://127.0.0.1:1',
  status: 'ok',
  requiresApiKey: false,
  hasApiKey: false,
  local: true,
  models: ['m0'],
  ...over,
});
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('provider cards', () => {
  it.each([
    [{ status: 'ok', requiresApiKey: false, hasApiKey: false }, 'badge badge-ok', 'active · local', false],
    [{ status: 'unreachable', requiresApiKey: false, hasApiKey: false }, 'badge badge-warn', 'unreachable · local', false],
    [{ status: 'ready', requiresApiKey: true, hasApiKey: true }, 'badge badge-ok', 'ready · key in env', false],
    [{ status: 'needs-key', requiresApiKey: true, hasApiKey: false }, 'badge badge-warn', 'needs API key', true],
  ] as const)('%j: badge and key field', (over, className, text, keyField) => {
    render(<ProviderCard provider={info(over)} />);
    const badge = screen.getByText(text);
    expect(badge.className).toBe(className);
    expect(screen.queryByPlaceholderText('API key (this request only)') !== null).toBe(keyField);
    expect(button('Probe tool support').disabled).toBe(keyField);
  });

  it('sends a typed key exactly as typed with the probe only, and shows the result', async () => {
    replies['GET /api/ai/models'] = () => json({ models: ['a', 'b', 'c', 'd', 'e', 'f', 'g'], source: 'known', reason: 'OpenAI did not list its models (HTTP 401)' });
    replies['POST /api/ai/probe-tools'] = () => json({ toolsSupported: false, reason: 'no model', detail: 'x'.repeat(200), durationMs: 12 });
    render(<ProviderCard provider={info({ id: 'openai', status: 'needs-key', requiresApiKey: true, models: ['gpt'] })} />);
    fireEvent.change(screen.getByPlaceholderText('API key (this request only)'), { target: { value: ' sk-1 ' } });
    fireEvent.click(button('List models'));
    expect((await screen.findByTestId('models-openai')).textContent).toBe('known models (cloud): a, b, c, d, e, f…');
    expect(screen.getByTestId('models-openai').title).toBe('OpenAI did not list its models (HTTP 401)');
    fireEvent.click(button('Probe tool support'));
    expect((await screen.findByTestId('probe-openai')).textContent).toBe(`Probe: no tools (no model) · 12ms · ${'x'.repeat(120)}`);
    expect(sent.map((r) => [r.path, r.body])).toEqual([
      ['/api/ai/models?provider=openai', undefined],
      ['/api/ai/probe-tools', { provider: 'openai', model: 'gpt', apiKey: ' sk-1 ' }],
    ]);
  });

  it('shows a failing listing and an unreachable probe in their lines', async () => {
    replies['GET /api/ai/models'] = () => json({ error: { code: 'AI_PROVIDER_UNREACHABLE', message: 'LM Studio: cannot connect' } }, 502);
    render(<ProviderCard provider={info({ models: [] })} />);
    fireEvent.click(button('List models'));
    expect((await screen.findByTestId('models-p')).textContent).toBe('LM Studio: cannot connect');
    fireEvent.click(button('Probe tool support'));
    expect((await screen.findByTestId('probe-p')).textContent).toBe('Probe: no tools · 0ms · Failed to fetch');
    expect(sent.at(-1)?.body).toEqual({ provider: 'p', model: '' });
  });

  it('replaces the page when the providers cannot be read', async () => {
    replies['GET /api/ai/providers'] = () => json({ error: { message: 'boom' } }, 500);
    render(<SettingsPage />);
    expect((await screen.findByTestId('settings-error')).textContent).toBe('Unable to read providers (HTTP 500) — is the backend running?');
  });
});

describe('question-answer test', () => {
  const stream = (...events: unknown[]) => events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('');
  const providers = [{ id: 'lm', label: 'LM', local: true, models: [] }];

  beforeEach(() => {
    replies['GET /api/ai/models'] = () => json({ models: ['nomic-Embed', 'chat'] });
    replies['GET /api/sources/config'] = () => json({ config: { provider: 'searxng' } });
  });

  it('confirms the exact web query before sending, and streams the answer with its sources', async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    replies['POST /api/ai/qa'] = async () => {
      await held;
      return {
        status: 200,
        body: stream(
          { type: 'tool', name: 'web_search', args: { q: 'x' } },
          { type: 'source', url: 'https://a.test/1', title: 'One' },
          { type: 'source', url: 'https://a.test/2' },
          { type: 'delta', text: 'See [1] and [3]' },
        ),
      };
    };
    render(<QaTestPanel providers={providers} />);
    await waitFor(() => expect((screen.getByLabelText('Model') as HTMLSelectElement).value).toBe('chat'));
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['LM', 'chat']);
    await waitFor(() => expect((screen.getByTestId('web-search-toggle') as HTMLInputElement).disabled).toBe(false));
    const long = `  ${'q'.repeat(450)}  `;
    fireEvent.change(screen.getByLabelText('Question'), { target: { value: long } });
    fireEvent.click(screen.getByTestId('web-search-toggle'));
    fireEvent.click(button('Ask'));
    expect((screen.getByTestId('web-query-input') as HTMLInputElement).value).toBe(long);
    expect(sent.some((r) => r.path === '/api/ai/qa')).toBe(false);
    fireEvent.change(screen.getByTestId('web-query-input'), { target: { value: ' a ' } });
    expect((screen.getByTestId('web-query-confirm') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByTestId('web-query-input'), { target: { value: ' gothic arches ' } });
    fireEvent.click(screen.getByTestId('web-query-confirm'));
    expect(screen.getByTestId('qa-answer').textContent).toBe('…');
    await act(async () => release());
    await waitFor(() => expect(screen.getByTestId('qa-answer').textContent).toBe('See [1] and [3]'));
    expect(sent.find((r) => r.path === '/api/ai/qa')?.body).toEqual({ provider: 'lm', model: 'chat', question: long, webSearchQuery: 'gothic arches' });
    expect(screen.getByTestId('web-sources').getAttribute('data-ai-source-count')).toBe('2');
    expect([...screen.getByTestId('web-sources').querySelectorAll('a')].map((a) => a.style.color)).toEqual(['var(--link-alt)', 'var(--link-alt)']);
    expect(screen.getByTestId('qa-answer').querySelectorAll('a')).toHaveLength(1);
  });

  it('leaves the lists empty and web search off, without a message, when models or search settings fail', async () => {
    replies['GET /api/ai/models'] = () => json({ error: { code: 'AI_PROVIDER_UNREACHABLE', message: 'LM: down' } }, 502);
    replies['GET /api/sources/config'] = () => json({ error: { code: 'INTERNAL', message: 'x' } }, 500);
    const { container } = render(<QaTestPanel providers={providers} />);
    await screen.findByText('configure a provider in the Sources panel to use web search');
    await waitFor(() => expect(sent.filter((r) => r.path.startsWith('/api/ai/models'))).toHaveLength(1));
    const model = screen.getByLabelText('Model') as HTMLSelectElement;
    expect([model.options.length, model.disabled]).toEqual([0, true]);
    expect((screen.getByTestId('web-search-toggle') as HTMLInputElement).disabled).toBe(true);
    expect(button('Ask').disabled).toBe(true);
    expect(container.textContent).not.toContain('LM: down');
  });

  it('shows a missing key through the error texts', async () => {
    replies['POST /api/ai/qa'] = () => json({ error: { code: 'MISSING_API_KEY', message: 'm', provider: 'openai', apiKeyEnv: 'OPENAI_API_KEY' } }, 400);
    render(<QaTestPanel providers={providers} />);
    await waitFor(() => expect(button('Ask').disabled).toBe(false));
    fireEvent.click(button('Ask'));
    await waitFor(() =>
      expect(screen.getByTestId('qa-answer').textContent).toBe('Provider openai: API key required (env OPENAI_API_KEY or request body)'),
    );
  });

  it('links only markers that name an existing web source', () => {
    const { container } = render(<p>{linkifyCitations('[0] [1] [2] [3]', [{ title: 'a', url: 'https://a.test' }, { title: 'b', url: 'ftp://b.test' }])}</p>);
    expect([...container.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href'), a.style.color])).toEqual([['[1]', 'https://a.test/', 'var(--link-alt)']]);
    expect(container.textContent).toBe('[0] [1] [2] [3]');
  });
});

describe('diagnostics card', () => {
  it.each([
    [{ drained: 2, remaining: 0 }, '2 delivered', 'Feedback in queue: 0'],
    [{ drained: 0, remaining: 3 }, 'still offline: it will retry on its own', 'Feedback in queue: 3'],
    [{ drained: 0, remaining: 0 }, 'queue empty', 'Feedback in queue: 0'],
    [null, 'backend unreachable', 'Feedback in queue: 5'],
  ])('retry answering %j', async (answer, note, badge) => {
    replies['GET /api/feedback/status'] = () => json({ pending: 5 });
    if (answer) replies['POST /api/feedback/retry'] = () => json(answer);
    render(<DiagnosticsCard />);
    await waitFor(() => expect(screen.getByTestId('feedback-queue-badge').textContent).toBe('Feedback in queue: 5'));
    fireEvent.click(screen.getByTestId('feedback-retry-btn'));
    expect((await screen.findByTestId('feedback-retry-note')).textContent).toBe(note);
    expect(screen.getByTestId('feedback-queue-badge').textContent).toBe(badge);
  });

  it('without an endpoint says so; turning reporting off while its client loads leaves it off', async () => {
    render(<DiagnosticsCard />);
    expect(screen.getByTestId('feedback-queue-badge').textContent).toBe('Feedback in queue: ?');
    fireEvent.click(screen.getByTestId('telemetry-toggle'));
    await waitFor(() => expect(screen.getByTestId('telemetry-status').textContent).toBe('Error telemetry: on (DSN not configured in this build)'));
    expect(screen.getByTestId('diagnostics-card').textContent).toContain('(No DSN present in this development build.)');
    fireEvent.click(screen.getByTestId('telemetry-toggle'));
    cleanup();

    vi.stubEnv('VITE_ERROR_REPORT_DSN', 'https://key@errors.test/1');
    render(<DiagnosticsCard />);
    await act(async () => fireEvent.click(screen.getByTestId('telemetry-toggle'))); // on: the client starts loading
    await act(async () => fireEvent.click(screen.getByTestId('telemetry-toggle'))); // off before it has loaded
    await act(async () => client.open());
    await waitFor(() => expect(screen.getByTestId('telemetry-status').textContent).toBe('Error telemetry: off'));
    expect(client.startClient).not.toHaveBeenCalled();
    expect(window.localStorage.getItem('velmorant.telemetry')).toBe('off');

    // On again in the same run: the client starts.
    await act(async () => fireEvent.click(screen.getByTestId('telemetry-toggle')));
    await waitFor(() => expect(screen.getByTestId('telemetry-status').textContent).toBe('Error telemetry: active'));
    expect(client.startClient).toHaveBeenCalledTimes(1);
  });
});
