/**
 * The AI API: providers, their models, a tool-support probe, and questions
 * answered as a stream.
 *
 *   GET  /api/ai/providers                 {providers: [ProviderInfo]}
 *   GET  /api/ai/models?provider=ID        {models, source: "live" | "known"}
 *   POST /api/ai/probe-tools  {provider, model, apiKey?}
 *        → 200 {toolsSupported, reason?, detail?, durationMs}
 *   POST /api/ai/qa  {lang?, provider, model, question, draft?, webSearchQuery?,
 *        webSearchDeep?, mapContext?, documentSummary?, history?}
 *        → text/event-stream of "data: <one-line JSON>\n\n" records (delta,
 *          tool, source, proposal, then done; or error), one flushed write each
 *   PATCH /api/ai/proposals/:ref  {status: "accepted" | "rejected"}
 *        → {proposal: {id, status, decidedAt}}
 *
 * Every question leaves one usage row; every proposal sent is kept with its
 * map until the user's decision on it arrives through its `ref`.
 *
 * Everything that can be refused is refused before the stream starts, as an
 * ordinary failing answer (a missing key: MISSING_API_KEY with `provider` and
 * `apiKeyEnv`). A key typed for a probe serves that one call and is dropped.
 */

import { HttpError, badRequest } from './errors.mjs';
import { route } from './http.mjs';
import { describeError, logError } from './log.mjs';
import { readMap, systemPrompt } from './ai/context.mjs';
import { createAiLedger } from './ai/ledger.mjs';
import { checkProposal, proposalTools } from './ai/proposals.mjs';
import { PROVIDERS, baseOf, describeProviders, envKeyOf, modelsOf, providerById } from './ai/providers.mjs';
import { ProviderError, maskSecrets } from './ai/transport.mjs';
import { deepOrder } from './research-routes.mjs';
import { checkUsable, normaliseQuery, searchWeb } from './research/providers.mjs';
import { id as idOf, isPlainObject, objectBody, text } from './validate.mjs';

/** @typedef {import('./http.mjs').Route} Route */
/** @typedef {import('better-sqlite3').Database} DB */

/** Longest question, history message or summary accepted (characters). */
const MAX_TEXT = 100_000;
/** Most history messages accepted. */
const MAX_HISTORY = 400;
/** Time allowed for a whole tool probe (ms). */
const PROBE_TIMEOUT_MS = 30_000;
/** Longest page text of a deep-search source given to the model. */
const MAX_SOURCE_TEXT = 2_000;

/**
 * A provider failure as an error event or a probe's detail, with any key masked.
 * @param {unknown} err
 * @param {string} label
 * @param {Array<string | null>} secrets
 * @returns {{ code: import('./error-codes.mjs').ErrorCode, message: string }}
 */
function providerFailure(err, label, secrets) {
  if (err instanceof HttpError) return { code: err.code, message: maskSecrets(err.message, secrets) };
  if (err instanceof ProviderError) {
    const code = err.kind === 'timeout' ? 'AI_PROVIDER_TIMEOUT' : err.kind === 'unreachable' ? 'AI_PROVIDER_UNREACHABLE' : 'AI_PROVIDER_ERROR';
    return { code, message: maskSecrets(`${label}: ${err.message}`, secrets) };
  }
  logError(`AI question: ${maskSecrets(describeError(err), secrets)}`);
  return { code: 'INTERNAL', message: 'internal error' };
}

/**
 * @param {unknown} value
 * @param {string} field
 */
function optionalFlag(value, field) {
  if (value === undefined || value === false) return false;
  if (value === true) return true;
  throw badRequest(`${field} must be true or false`);
}

/**
 * @param {unknown} value
 * @returns {Array<{ role: 'user' | 'assistant', content: string }>}
 */
function historyOf(value) {
  if (value === undefined || value === null) return [];
  if (!Array.isArray(value)) throw badRequest('history must be a list');
  if (value.length > MAX_HISTORY) throw badRequest(`history holds more than ${MAX_HISTORY} messages`, 'TOO_LONG');
  return value
    .map((m, i) => {
      if (!isPlainObject(m) || (m.role !== 'user' && m.role !== 'assistant')) throw badRequest(`history[${i}] must have role "user" or "assistant"`);
      return { role: /** @type {'user' | 'assistant'} */ (m.role), content: text(m.content, `history[${i}].content`, MAX_TEXT) };
    })
    .filter((m) => m.content.trim() !== ''); // providers refuse empty messages
}

/**
 * @param {DB} db
 * @param {unknown} value
 */
function mapContextOf(db, value) {
  if (value === undefined || value === null) return null;
  const m = objectBody(value, ['mapId', 'include', 'confirmed', 'focusNodeId', 'cosmoSummary']);
  if (m.confirmed !== true) throw badRequest('mapContext must be confirmed by the user');
  if (m.include !== 'titles' && m.include !== 'titles+content') throw badRequest('mapContext.include must be "titles" or "titles+content"');
  const view = readMap(db, text(m.mapId, 'mapContext.mapId', 100), m.include);
  const focusNodeId = m.focusNodeId === undefined ? null : text(m.focusNodeId, 'mapContext.focusNodeId', 100);
  if (focusNodeId !== null && !view.byId.has(focusNodeId)) throw badRequest('the focus node belongs to another map', 'OTHER_MAP');
  const cosmoSummary = m.cosmoSummary === undefined ? null : text(m.cosmoSummary, 'mapContext.cosmoSummary', MAX_TEXT);
  /** @type {'titles' | 'titles+content'} */
  const include = m.include;
  return { view, include, focusNodeId, cosmoSummary: cosmoSummary || null };
}

/**
 * @param {import('node:http').ServerResponse} res
 * @param {Record<string, string>} headers
 */
function openEventStream(res, headers) {
  res.writeHead(200, {
    ...headers,
    'Content-Type': 'text/event-stream; charset=utf-8',
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    'X-Accel-Buffering': 'no',
  });
  res.flushHeaders();
  /** @param {Record<string, unknown>} event */
  return (event) => {
    if (!res.writableEnded && !res.destroyed) res.write(`data: ${JSON.stringify(event)}\n\n`);
  };
}

/**
 * @param {DB} db
 * @param {import('./research/search-config.mjs').SearchConfigStore} searchConfig
 * @param {import('./research-routes.mjs').TextRank} [rankTexts]  how deep search orders the pages
 * @returns {Route[]}
 */
export function aiRoutes(db, searchConfig, rankTexts) {
  const ledger = createAiLedger(db);
  /**
   * A usage row that cannot be written costs the row, never the answer.
   * @param {string} provider @param {string} model
   * @param {import('./ai/adapters.mjs').Usage} usage @param {number} durationMs
   */
  const recordUsage = (provider, model, usage, durationMs) => {
    try {
      ledger.recordUsage({ provider, model, operation: 'qa', ...usage, durationMs });
    } catch (err) {
      logError(`AI usage not recorded: ${describeError(err)}`);
    }
  };
  return [
    route('GET', '/api/ai/providers', async () => ({ body: { providers: await describeProviders() } })),

    route('GET', '/api/ai/models', async ({ query }) => {
      const provider = providerById(query.get('provider') ?? '');
      try {
        return { body: await modelsOf(provider, { key: envKeyOf(provider) }) };
      } catch (err) {
        const failure = providerFailure(err, provider.label, []);
        throw new HttpError(failure.code, failure.message, { provider: provider.id });
      }
    }),

    route('POST', '/api/ai/probe-tools', async ({ body }) => {
      const b = objectBody(body, ['provider', 'model', 'apiKey']);
      const id = text(b.provider, 'provider', 100);
      const model = b.model === undefined ? '' : text(b.model, 'model', 500).trim();
      const typed = b.apiKey === undefined ? '' : text(b.apiKey, 'apiKey', 1000).trim();
      const provider = PROVIDERS.find((p) => p.id === id);
      if (!provider) return { body: { toolsSupported: false, reason: 'unknown provider', durationMs: 0 } };
      if (!model) return { body: { toolsSupported: false, reason: 'no model', durationMs: 0 } };
      const key = provider.apiKeyEnv ? typed || envKeyOf(provider) : null;
      if (provider.apiKeyEnv && !key) {
        return { body: { toolsSupported: false, reason: `no API key (set ${provider.apiKeyEnv})`, durationMs: 0 } };
      }
      const started = performance.now();
      const controller = new AbortController();
      const timer = setTimeout(() => controller.abort(), PROBE_TIMEOUT_MS);
      try {
        const { calls } = await provider.adapter.chat(
          baseOf(provider),
          {
            model,
            key,
            system: 'You check whether tools work. Reply only by calling the tool.',
            messages: [{ role: 'user', content: 'Call the tool "ping" with {"ok": true}.' }],
            tools: [{ name: 'ping', description: 'Answers pong.', parameters: { type: 'object', properties: { ok: { type: 'boolean' } } } }],
            maxTokens: 64,
            signal: controller.signal,
          },
          () => {},
        );
        const durationMs = Math.round(performance.now() - started);
        if (calls.some((c) => c.name === 'ping')) return { body: { toolsSupported: true, durationMs } };
        return { body: { toolsSupported: false, reason: 'the model answered without calling the tool', durationMs } };
      } catch (err) {
        const durationMs = Math.round(performance.now() - started);
        const timedOut = err instanceof ProviderError && err.kind === 'aborted';
        const detail = timedOut ? `no answer within ${PROBE_TIMEOUT_MS / 1000} s` : providerFailure(err, provider.label, [key]).message;
        const refused = err instanceof ProviderError && err.kind === 'status' && /tool|function/i.test(err.message);
        return { body: { toolsSupported: false, ...(refused ? { reason: 'tools refused' } : {}), detail, durationMs } };
      } finally {
        clearTimeout(timer);
      }
    }),

    route('PATCH', '/api/ai/proposals/:ref', ({ params, body }) => {
      const b = objectBody(body, ['status']);
      if (b.status !== 'accepted' && b.status !== 'rejected') throw badRequest('status must be "accepted" or "rejected"');
      return { body: { proposal: ledger.decide(idOf(params.ref, 'ref'), b.status) } };
    }),

    route('POST', '/api/ai/qa', ({ body }) => {
      const b = objectBody(body, [
        'lang',
        'provider',
        'model',
        'question',
        'draft',
        'webSearchQuery',
        'webSearchDeep',
        'mapContext',
        'documentSummary',
        'history',
      ]);
      const lang = b.lang === 'en' ? 'en' : 'it';
      if (b.lang !== undefined && b.lang !== 'it' && b.lang !== 'en') throw badRequest('lang must be "it" or "en"');
      const provider = providerById(text(b.provider, 'provider', 100));
      const model = text(b.model, 'model', 500).trim();
      if (!model) throw badRequest('model must not be empty');
      const question = text(b.question, 'question', MAX_TEXT).trim();
      if (!question) throw badRequest('question must not be empty');
      const history = historyOf(b.history);
      const map = mapContextOf(db, b.mapContext);
      const documentSummary = b.documentSummary === undefined ? null : text(b.documentSummary, 'documentSummary', MAX_TEXT) || null;
      const draft = optionalFlag(b.draft, 'draft');
      const webQuery = b.webSearchQuery === undefined ? '' : normaliseQuery(text(b.webSearchQuery, 'webSearchQuery', 10_000));
      if (b.webSearchQuery !== undefined && webQuery.length < 2) throw badRequest('webSearchQuery must hold at least 2 characters');
      const deep = optionalFlag(b.webSearchDeep, 'webSearchDeep');
      const key = envKeyOf(provider);
      if (provider.apiKeyEnv && !key) {
        throw new HttpError('MISSING_API_KEY', `${provider.label} needs an API key: set ${provider.apiKeyEnv} in the engine's environment`, {
          provider: provider.id,
          apiKeyEnv: provider.apiKeyEnv,
        });
      }
      /** @type {{ config: import('./research/search-config.mjs').StoredSearchConfig, key: string | null } | null} */
      let web = null;
      if (webQuery) {
        const config = searchConfig.stored();
        const searchKey = searchConfig.keyOf(config.provider);
        checkUsable(config, searchKey);
        web = { config, key: searchKey?.key ?? null };
      }

      return {
        body: null,
        /** @param {import('node:http').ServerResponse} res @param {Record<string, string>} headers */
        stream: async (res, headers) => {
          const send = openEventStream(res, headers);
          const controller = new AbortController();
          res.on('close', () => controller.abort());
          const secrets = [key, web?.key ?? null];
          /** @type {number | null} */
          let asked = null;
          /** @type {import('./ai/adapters.mjs').Usage} */
          let usage = { tokensIn: null, tokensOut: null };
          try {
            /** @type {Array<{ title: string, url: string, snippet?: string, text?: string }>} */
            let sources = [];
            if (web) {
              send({ type: 'tool', name: 'web_search', args: { q: webQuery } });
              const results = await searchWeb(web.config, web.key, webQuery);
              sources =
                deep && results.length >= 2
                  ? (await deepOrder(results, question, rankTexts)).map(({ result, text }) => ({ ...result, ...(text ? { text: text.slice(0, MAX_SOURCE_TEXT) } : {}) }))
                  : results;
              for (const s of sources) send({ type: 'source', url: s.url, title: s.title });
            }
            const tools = proposalTools(map !== null, sources.length > 0);
            const system = systemPrompt({
              lang,
              map: map && { view: map.view, include: map.include, focusNodeId: map.focusNodeId, cosmoSummary: map.cosmoSummary },
              documentSummary,
              sources,
              draft,
              canPropose: tools.length > 0,
            });
            asked = performance.now();
            const answer = await provider.adapter.chat(
              baseOf(provider),
              { model, key, system, messages: [...history, { role: 'user', content: question }], tools, signal: controller.signal },
              (delta) => send({ type: 'delta', text: delta }),
            );
            usage = answer.usage;
            if (map) {
              const scope = { nodes: map.view.byId, sources };
              let proposals = answer.calls.map((call) => checkProposal(call, scope)).filter((p) => p !== null);
              try {
                proposals = ledger.recordProposals(map.view.id, proposals);
              } catch (err) {
                // Unrecorded proposals still reach the user; only their decision goes unkept.
                logError(`AI proposals not recorded: ${describeError(err)}`);
              }
              for (const proposal of proposals) send(proposal);
            }
            send({ type: 'done' });
          } catch (err) {
            if (!controller.signal.aborted) send({ type: 'error', ...providerFailure(err, provider.label, secrets) });
          } finally {
            if (asked !== null) recordUsage(provider.id, model, usage, performance.now() - asked);
            res.end();
          }
        },
      };
    }),
  ];
}
