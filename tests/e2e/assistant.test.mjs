// The assistant panel and the AI settings page in Chromium against the real
// engine, with an AI provider stand-in and a SearXNG stand-in (which also
// serves the page it finds) on the loopback.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';
import { startFakeAi } from '../../resources/sidecar/test/ai-fakes.mjs';
import { browserSuite, startLoopbackServer } from './lib/harness.mjs';

async function startSearchStandIn() {
  /** @type {string[]} */
  const queries = [];
  const server = await startLoopbackServer((req, res, base) => {
    const url = new URL(req.url ?? '/', 'http://stand-in');
    if (url.pathname === '/search') {
      queries.push(url.searchParams.get('q') ?? '');
      res.writeHead(200, { 'content-type': 'application/json' }).end(
        JSON.stringify({ results: [{ title: 'Gothic arches', url: `${base}/page/gothic`, content: 'Pointed arches carry the weight.' }] }),
      );
      return;
    }
    if (url.pathname === '/page/gothic') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(
        '<html><head><title>Gothic</title></head><body><article><p>Pointed arches carry the weight of the vault.</p></article></body></html>',
      );
      return;
    }
    res.writeHead(404).end();
  });
  return { ...server, queries };
}

/** A loopback port with nothing listening on it. */
async function closedPort() {
  const server = http.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const port = /** @type {import('node:net').AddressInfo} */ (server.address()).port;
  server.close();
  await once(server, 'close');
  return port;
}

describe('assistant and AI settings in Chromium', () => {
  const suite = browserSuite();
  /** @type {Awaited<ReturnType<typeof startFakeAi>>} */
  let ai;
  /** @type {Awaited<ReturnType<typeof startSearchStandIn>>} */
  let search;

  before(async () => {
    ai = await startFakeAi({ models: ['fake-chat', 'nomic-embed-text'] });
    search = await startSearchStandIn();
    await suite.restartEngine({
      VELMORANT_AI_BASE_LMSTUDIO: ai.base,
      VELMORANT_AI_BASE_OLLAMA: `http://127.0.0.1:${await closedPort()}`,
      VELMORANT_AI_BASE_OPENAI: ai.base,
      VELMORANT_AI_BASE_ANTHROPIC: ai.base,
    });
  });
  after(async () => {
    await ai?.close();
    await search?.close();
  });

  /** @param {import('playwright-core').Page} page @param {string} method @param {string} path @param {unknown} [body] */
  const engine = (page, method, path, body) =>
    page.evaluate(
      async ({ method, path, body }) => {
        const res = await fetch(path, {
          method,
          ...(body === undefined ? {} : { headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) }),
        });
        return res.json();
      },
      { method, path, body },
    );

  it('asks about a map with titles only, watches the answer stream and accepts node, content and citation proposals', async () => {
    const page = await suite.browser.context.newPage();
    /** @type {string[]} */
    const problems = [];
    page.on('pageerror', (err) => problems.push(err.message));
    try {
      await page.goto(`${suite.site.origin}/`);
      const { map } = await engine(page, 'POST', '/api/maps', { title: 'Cathedrals' });
      const { node: arches } = await engine(page, 'POST', '/api/nodes', {
        mapId: map.id,
        parentId: map.rootNodeId,
        title: 'Arches',
        contentJson: { markdown: 'PRIVATE body text' },
      });
      await engine(page, 'PATCH', '/api/sources/config', { provider: 'searxng', baseUrl: search.base });
      await page.getByTestId('nav-maps').click();
      await page.getByTestId(`map-card-${map.id}`).getByTestId('open-map-btn').click();
      await page.getByTestId('map-editor').waitFor();
      await page.getByTestId('outliner').locator('[data-node-title="Arches"]').click();

      await page.getByTestId('assistant-toggle').click();
      const panel = page.getByTestId('assistant-panel');
      await panel.getByTestId('assistant-web-toggle').and(page.locator(':enabled')).waitFor();

      let release = () => {};
      const hold = new Promise((resolve) => (release = () => resolve(undefined)));
      const pageUrl = `${search.base}/page/gothic`;
      ai.queue({
        text: ['Gothic ', 'arches rise [1].'],
        hold: /** @type {Promise<void>} */ (hold),
        toolCalls: [
          { name: 'propose_node', args: { parentNodeId: arches.id, title: 'Flying buttresses' }, pieces: 3 },
          { name: 'propose_content', args: { nodeId: arches.id, markdown: 'Pointed arches.' }, pieces: 2 },
          { name: 'propose_citation', args: { nodeId: arches.id, sourceUrl: pageUrl, quote: 'Pointed arches carry the weight' } },
        ],
      });
      await panel.getByTestId('assistant-web-toggle').check();
      await panel.getByTestId('assistant-question-input').fill('How do they stand?');
      await panel.getByTestId('assistant-ask').click();
      await panel.getByTestId('assistant-gate').waitFor();
      assert.match((await panel.getByTestId('assistant-gate-map').textContent()) ?? '', /Arches/);
      assert.equal(await panel.getByTestId('assistant-web-input').inputValue(), 'How do they stand? — Arches');
      await panel.getByTestId('assistant-web-input').fill('gothic arches');
      await panel.getByTestId('assistant-gate-confirm').click();

      // The first piece shows while the provider still holds the rest.
      const answer = panel.getByTestId('assistant-answer');
      await page.waitForFunction(() => document.querySelector('[data-testid="assistant-answer"]')?.textContent === 'Gothic');
      assert.equal(await panel.getByTestId('assistant-ask').textContent(), '…');
      release();
      await panel.getByTestId('proposal-card').nth(2).waitFor();
      assert.equal(await answer.textContent(), 'Gothic arches rise [1].');
      assert.equal(await answer.locator('a').getAttribute('href'), pageUrl);
      assert.deepEqual(search.queries, ['gothic arches']);

      const system = ai.chats().at(-1)?.body.messages[0].content;
      assert.ok(system.includes(`- [${arches.id}] Arches (focus)`), system);
      assert.ok(!system.includes('PRIVATE'), 'titles only: no content reached the provider');

      const cards = panel.getByTestId('proposal-card');
      for (const i of [0, 1, 2]) {
        await cards.nth(i).getByTestId('proposal-accept').click();
        await cards.nth(i).and(page.locator('[data-proposal-status="accepted"]')).waitFor();
      }
      await page.getByTestId('outliner').locator('[data-node-title="Flying buttresses"]').waitFor();
      const saved = await engine(page, 'GET', `/api/maps/${map.id}`);
      const node = saved.nodes.find((/** @type {any} */ n) => n.id === arches.id);
      assert.equal(node.contentJson.markdown, 'PRIVATE body text\n\nPointed arches.');
      const { citations } = await engine(page, 'GET', `/api/sources/citations/${arches.id}`);
      assert.deepEqual(citations.map((/** @type {any} */ c) => c.quote), ['Pointed arches carry the weight']);

      await page.getByTestId('research-toggle').click();
      await page.getByTestId('research-panel').getByText('Pointed arches carry the weight').first().waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });

  it('lists providers with status and models, probes one, answers a test question with a confirmed web query, shows diagnostics and language', async () => {
    const page = await suite.browser.context.newPage();
    try {
      await page.goto(`${suite.site.origin}/`);
      await page.getByTestId('nav-settings').click();
      const lm = page.getByTestId('provider-lmstudio');
      await lm.waitFor();
      const lang = await page.evaluate(() => document.documentElement.lang);
      const texts = lang === 'it' ? { active: 'attivo · locale', unreachable: 'non raggiungibile · locale', list: 'Elenca modelli', probe: 'Probe tool-capable', supported: 'tool supportati' } : { active: 'active · local', unreachable: 'unreachable · local', list: 'List models', probe: 'Probe tool support', supported: 'tools supported' };
      await lm.getByText(texts.active).waitFor();
      await page.getByTestId('provider-ollama').getByText(texts.unreachable).waitFor();
      assert.equal(await page.locator('[data-testid^="provider-"]').count(), 4);

      await lm.getByRole('button', { name: texts.list }).click();
      assert.match((await page.getByTestId('models-lmstudio').textContent()) ?? '', /fake-chat, nomic-embed-text$/);
      ai.queue({ toolCalls: [{ name: 'ping', args: { ok: true } }] });
      await lm.getByRole('button', { name: texts.probe }).click();
      await page.getByTestId('probe-lmstudio').getByText(texts.supported).waitFor();

      ai.queue({ text: ['A map ', 'of ideas [1].'] });
      await page.getByTestId('web-search-toggle').and(page.locator(':enabled')).waitFor();
      await page.getByTestId('web-search-toggle').check();
      await page.getByRole('button', { name: lang === 'it' ? 'Chiedi' : 'Ask' }).click();
      await page.getByTestId('web-query-input').fill('  mind maps ');
      await page.getByTestId('web-query-confirm').click();
      await page.waitForFunction(() => document.querySelector('[data-testid="qa-answer"]')?.textContent === 'A map of ideas [1].');
      assert.equal(await page.getByTestId('web-sources').getAttribute('data-ai-source-count'), '1');
      assert.equal(search.queries.at(-1), 'mind maps');
      assert.equal(ai.chats().at(-1)?.body.messages.length, 2, 'no history went with the test question');

      await page.getByTestId('diagnostics-card').waitFor();
      await page.getByTestId('telemetry-status').waitFor();
      await page.getByTestId('language-card').waitFor();
      await page.getByTestId('lang-select-settings').selectOption(lang === 'it' ? 'en' : 'it');
      assert.equal(await page.getByTestId('lang-select').inputValue(), lang === 'it' ? 'en' : 'it');
    } finally {
      await page.close();
    }
  });
});
