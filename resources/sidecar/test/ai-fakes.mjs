// A loopback stand-in for AI providers that speaks their wire protocols:
// OpenAI-compatible chat completions (server-sent events), Ollama's NDJSON
// /api/chat and the Messages API's event stream. Each chat answers the next
// scripted reply (or a default one) and every request is recorded.
import { once } from 'node:events';
import http from 'node:http';

/**
 * @typedef {object} Reply
 * @property {string[]} [text]          pieces of the answer, one stream record each
 * @property {Array<{ name: string, args: unknown, id?: string, pieces?: number }>} [toolCalls]
 *           `pieces`: how many records the arguments are split over
 * @property {number} [status]          a failing status instead of a stream
 * @property {string} [error]           the failing answer's message
 * @property {boolean} [stall]          send the first text piece, then fall silent
 * @property {boolean} [hang]           send nothing at all, not even headers
 * @property {Promise<void>} [hold]     after the first text piece, wait for this before the rest
 */

/** The tokens every fake answer reports, in each protocol's own members. */
export const FAKE_USAGE = { tokensIn: 12, tokensOut: 7 };

/**
 * @typedef {object} Recorded
 * @property {string} method
 * @property {string} path
 * @property {Record<string, string | string[] | undefined>} headers
 * @property {any} body
 */

/**
 * @param {{ models?: string[], key?: string }} [options]  `key`: the key chats and
 *   listings must carry (a wrong one is refused with a message echoing it)
 */
export async function startFakeAi(options = {}) {
  /** @type {Recorded[]} */
  const requests = [];
  /** @type {Reply[]} */
  const script = [];
  /** @type {Set<http.ServerResponse>} */
  const open = new Set();
  const models = options.models ?? ['fake-chat', 'fake-embed-text'];

  const server = http.createServer(async (req, res) => {
    let raw = '';
    for await (const chunk of req) raw += chunk;
    const path = (req.url ?? '').split('?')[0] ?? '';
    /** @type {any} */
    let body = null;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {
      body = raw;
    }
    requests.push({ method: req.method ?? '', path, headers: req.headers, body });
    open.add(res);
    res.on('close', () => open.delete(res));

    if (options.key) {
      const given = String(req.headers.authorization ?? '').replace(/^Bearer /, '') || String(req.headers['x-api-key'] ?? '');
      if (given !== options.key) {
        res.writeHead(401, { 'content-type': 'application/json' }).end(
          JSON.stringify({ error: { message: `Incorrect API key provided: ${given}` } }),
        );
        return;
      }
    }
    if (req.method === 'GET' && path === '/v1/models') return json(res, 200, { object: 'list', data: models.map((id) => ({ id })) });
    if (req.method === 'GET' && path === '/api/tags') return json(res, 200, { models: models.map((name) => ({ name })) });
    const protocol = path === '/v1/chat/completions' ? 'openai' : path === '/api/chat' ? 'ollama' : path === '/v1/messages' ? 'messages' : null;
    if (req.method !== 'POST' || !protocol) return json(res, 404, { error: 'not here' });

    const reply = script.shift() ?? { text: ['Hello', ' world'] };
    if (reply.hang) return;
    if (reply.status) return json(res, reply.status, protocol === 'ollama' ? { error: reply.error ?? 'failed' } : { error: { message: reply.error ?? 'failed' } });
    res.writeHead(200, { 'content-type': protocol === 'ollama' ? 'application/x-ndjson' : 'text/event-stream' });
    await stream(res, protocol, reply, body?.stream_options?.include_usage === true);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const port = /** @type {import('node:net').AddressInfo} */ (server.address()).port;
  return {
    base: `http://127.0.0.1:${port}`,
    requests,
    /** Chats made so far. */
    chats: () => requests.filter((r) => r.method === 'POST'),
    /** @param {...Reply} replies */
    queue: (...replies) => script.push(...replies),
    close: async () => {
      for (const res of open) res.destroy();
      server.closeAllConnections();
      server.close();
      await once(server, 'close');
    },
  };
}

/** @param {http.ServerResponse} res @param {number} status @param {unknown} value */
function json(res, status, value) {
  res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(value));
}

/** Lets each write leave as its own chunk. */
const tick = () => new Promise((resolve) => setImmediate(resolve));

/**
 * A text cut into `n` pieces.
 * @param {string} text
 * @param {number} n
 */
function cut(text, n) {
  const size = Math.max(1, Math.ceil(text.length / n));
  const pieces = [];
  for (let i = 0; i < text.length; i += size) pieces.push(text.slice(i, i + size));
  return pieces.length ? pieces : [''];
}

/**
 * @param {http.ServerResponse} res
 * @param {'openai' | 'ollama' | 'messages'} protocol
 * @param {Reply} reply
 * @param {boolean} withUsage  an OpenAI-compatible client asked for the usage record
 */
async function stream(res, protocol, reply, withUsage) {
  const text = reply.text ?? [];
  const calls = reply.toolCalls ?? [];
  /** @param {string} line */
  const write = async (line) => {
    if (res.destroyed) return;
    res.write(line);
    await tick();
  };
  /** @param {unknown} value */
  const sse = (value, event = '') => write(`${event ? `event: ${event}\n` : ''}data: ${JSON.stringify(value)}\n\n`);
  /** @param {number} i */
  const stallHere = (i) => reply.stall === true && i === 1;
  /** @param {number} i */
  const holdHere = async (i) => {
    if (i === 1 && reply.hold) await reply.hold;
  };

  if (protocol === 'openai') {
    for (const [i, piece] of text.entries()) {
      if (stallHere(i)) return;
      await holdHere(i);
      await sse({ choices: [{ index: 0, delta: { content: piece }, finish_reason: null }] });
    }
    for (const [index, call] of calls.entries()) {
      const pieces = cut(JSON.stringify(call.args), call.pieces ?? 1);
      for (const [i, piece] of pieces.entries()) {
        const fn = i === 0 ? { name: call.name, arguments: piece } : { arguments: piece };
        await sse({ choices: [{ index: 0, delta: { tool_calls: [{ index, ...(i === 0 ? { id: call.id ?? `call_${index}`, type: 'function' } : {}), function: fn }] } }] });
      }
    }
    await sse({ choices: [{ index: 0, delta: {}, finish_reason: calls.length ? 'tool_calls' : 'stop' }] });
    if (withUsage) await sse({ choices: [], usage: { prompt_tokens: FAKE_USAGE.tokensIn, completion_tokens: FAKE_USAGE.tokensOut } });
    await write('data: [DONE]\n\n');
  } else if (protocol === 'ollama') {
    for (const [i, piece] of text.entries()) {
      if (stallHere(i)) return;
      await holdHere(i);
      await write(`${JSON.stringify({ message: { role: 'assistant', content: piece }, done: false })}\n`);
    }
    if (calls.length) {
      const toolCalls = calls.map((c) => ({ function: { name: c.name, arguments: c.args } }));
      await write(`${JSON.stringify({ message: { role: 'assistant', content: '', tool_calls: toolCalls }, done: false })}\n`);
    }
    await write(`${JSON.stringify({ message: { role: 'assistant', content: '' }, done: true, done_reason: 'stop', prompt_eval_count: FAKE_USAGE.tokensIn, eval_count: FAKE_USAGE.tokensOut })}\n`);
  } else {
    await sse(
      { type: 'message_start', message: { id: 'msg_1', role: 'assistant', content: [], usage: { input_tokens: FAKE_USAGE.tokensIn, output_tokens: 1 } } },
      'message_start',
    );
    await sse({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }, 'content_block_start');
    for (const [i, piece] of text.entries()) {
      if (stallHere(i)) return;
      await holdHere(i);
      await sse({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: piece } }, 'content_block_delta');
    }
    await sse({ type: 'content_block_stop', index: 0 }, 'content_block_stop');
    for (const [n, call] of calls.entries()) {
      const index = n + 1;
      await sse({ type: 'content_block_start', index, content_block: { type: 'tool_use', id: call.id ?? `toolu_${n}`, name: call.name, input: {} } }, 'content_block_start');
      for (const piece of cut(JSON.stringify(call.args), call.pieces ?? 1)) {
        await sse({ type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: piece } }, 'content_block_delta');
      }
      await sse({ type: 'content_block_stop', index }, 'content_block_stop');
    }
    await sse({ type: 'message_delta', delta: { stop_reason: calls.length ? 'tool_use' : 'end_turn' }, usage: { output_tokens: FAKE_USAGE.tokensOut } }, 'message_delta');
    await sse({ type: 'message_stop' }, 'message_stop');
  }
  res.end();
}
