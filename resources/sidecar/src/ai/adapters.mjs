/**
 * One adapter per wire protocol, each streaming a chat with function tools:
 *
 * - "openai": OpenAI-compatible chat completions (GET /v1/models,
 *   POST /v1/chat/completions with stream:true, server-sent events whose
 *   tool-call arguments arrive in pieces, ended by "data: [DONE]");
 * - "ollama": Ollama's POST /api/chat as NDJSON with `message.tool_calls`
 *   (arguments as objects), GET /api/tags for the models;
 * - "messages": the Messages API (POST /v1/messages with stream:true,
 *   content blocks of text and tool use whose input arrives as JSON pieces).
 *
 * A chat hands text to `onText` as it arrives and resolves with the complete
 * tool calls and the tokens the provider counted (null where it counts none);
 * every failure is a ProviderError.
 */

import { ProviderError, bodyJson, bodyLines, providerRequest, statusError } from './transport.mjs';

/**
 * @typedef {object} ToolDefinition
 * @property {string} name
 * @property {string} description
 * @property {Record<string, unknown>} parameters  JSON schema of the arguments
 */

/**
 * @typedef {{ role: 'user' | 'assistant', content: string }} ChatMessage
 */

/**
 * @typedef {object} ChatRequest
 * @property {string} model
 * @property {string} system
 * @property {ChatMessage[]} messages
 * @property {ToolDefinition[]} tools
 * @property {string | null} key
 * @property {AbortSignal} [signal]
 * @property {number} [maxTokens]
 */

/** @typedef {{ id: string, name: string, args: unknown }} ToolCall */

/** @typedef {{ tokensIn: number | null, tokensOut: number | null }} Usage */

/** @typedef {{ calls: ToolCall[], usage: Usage }} ChatResult */

/**
 * @typedef {object} Adapter
 * @property {(base: string, key: string | null, signal?: AbortSignal, timeoutMs?: number) => Promise<string[]>} listModels
 * @property {(base: string, request: ChatRequest, onText: (text: string) => void) => Promise<ChatResult>} chat
 */

/**
 * Parses a tool call's argument text; a call whose arguments are not a JSON
 * object keeps them as null (the caller drops it).
 * @param {string} text
 */
function parseArgs(text) {
  if (text.trim() === '') return {};
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/**
 * Opens a request and fails on a status outside 200-299.
 * @param {string} url
 * @param {import('./transport.mjs').RequestOptions} options
 */
async function open(url, options) {
  const answer = await providerRequest(url, options);
  if (answer.status < 200 || answer.status > 299) throw await statusError(answer);
  return answer;
}

/**
 * The non-empty texts picked from a list's items.
 * @param {unknown} list
 * @param {(item: any) => unknown} pick
 * @returns {string[]}
 */
function names(list, pick) {
  if (!Array.isArray(list)) return [];
  return list.map(pick).filter((name) => typeof name === 'string' && name !== '').map(String);
}

/**
 * A token count as the provider gave it, or null.
 * @param {unknown} value
 */
const count = (value) => (Number.isInteger(value) && /** @type {number} */ (value) >= 0 ? /** @type {number} */ (value) : null);

/** @param {string | null} key @returns {Record<string, string>} */
const bearer = (key) => (key ? { authorization: `Bearer ${key}` } : {});

/** @type {Adapter} */
export const openaiAdapter = {
  async listModels(base, key, signal, timeoutMs) {
    const answer = await open(`${base}/v1/models`, { headers: bearer(key), signal, connectMs: timeoutMs, idleMs: timeoutMs });
    const body = await bodyJson(answer.body);
    return names(body?.data, (m) => m?.id);
  },

  async chat(base, request, onText) {
    const messages = [{ role: 'system', content: request.system }, ...request.messages];
    const answer = await open(`${base}/v1/chat/completions`, {
      headers: { ...bearer(request.key), accept: 'text/event-stream' },
      json: {
        model: request.model,
        messages,
        stream: true,
        stream_options: { include_usage: true },
        ...(request.tools.length
          ? { tools: request.tools.map((t) => ({ type: 'function', function: { name: t.name, description: t.description, parameters: t.parameters } })) }
          : {}),
        ...(request.maxTokens ? { max_tokens: request.maxTokens } : {}),
      },
      signal: request.signal,
    });
    /** @type {Map<number, { id: string, name: string, args: string }>} */
    const calls = new Map();
    /** @type {Usage} */
    const usage = { tokensIn: null, tokensOut: null };
    for await (const line of bodyLines(answer.body)) {
      if (!line.startsWith('data:')) continue;
      const data = line.slice(5).trim();
      if (data === '[DONE]') break;
      let chunk;
      try {
        chunk = JSON.parse(data);
      } catch {
        continue;
      }
      if (chunk?.error) {
        const message = typeof chunk.error === 'string' ? chunk.error : chunk.error?.message;
        throw new ProviderError('status', typeof message === 'string' ? message : 'the provider reported an error');
      }
      if (chunk?.usage) {
        usage.tokensIn = count(chunk.usage.prompt_tokens);
        usage.tokensOut = count(chunk.usage.completion_tokens);
      }
      const delta = chunk?.choices?.[0]?.delta;
      if (!delta) continue;
      if (typeof delta.content === 'string' && delta.content !== '') onText(delta.content);
      if (Array.isArray(delta.tool_calls)) {
        for (const piece of delta.tool_calls) {
          const index = Number.isInteger(piece?.index) ? piece.index : calls.size;
          const call = calls.get(index) ?? { id: '', name: '', args: '' };
          if (typeof piece?.id === 'string') call.id = piece.id;
          if (typeof piece?.function?.name === 'string') call.name += piece.function.name;
          if (typeof piece?.function?.arguments === 'string') call.args += piece.function.arguments;
          calls.set(index, call);
        }
      }
    }
    return {
      calls: [...calls.entries()].sort((a, b) => a[0] - b[0]).map(([, c]) => ({ id: c.id, name: c.name, args: parseArgs(c.args) })),
      usage,
    };
  },
};

/** @type {Adapter} */
export const ollamaAdapter = {
  async listModels(base, _key, signal, timeoutMs) {
    const answer = await open(`${base}/api/tags`, { signal, connectMs: timeoutMs, idleMs: timeoutMs });
    const body = await bodyJson(answer.body);
    return names(body?.models, (m) => m?.name ?? m?.model);
  },

  async chat(base, request, onText) {
    const answer = await open(`${base}/api/chat`, {
      json: {
        model: request.model,
        messages: [{ role: 'system', content: request.system }, ...request.messages],
        stream: true,
        ...(request.tools.length
          ? { tools: request.tools.map((t) => ({ type: 'function', function: { name: t.name, description: t.description, parameters: t.parameters } })) }
          : {}),
      },
      signal: request.signal,
    });
    /** @type {ToolCall[]} */
    const calls = [];
    /** @type {Usage} */
    const usage = { tokensIn: null, tokensOut: null };
    for await (const line of bodyLines(answer.body)) {
      if (line.trim() === '') continue;
      let chunk;
      try {
        chunk = JSON.parse(line);
      } catch {
        continue;
      }
      if (typeof chunk?.error === 'string') throw new ProviderError('status', chunk.error);
      const message = chunk?.message;
      if (typeof message?.content === 'string' && message.content !== '') onText(message.content);
      if (Array.isArray(message?.tool_calls)) {
        for (const call of message.tool_calls) {
          const fn = call?.function;
          if (typeof fn?.name !== 'string') continue;
          const args = typeof fn.arguments === 'string' ? parseArgs(fn.arguments) : fn.arguments ?? {};
          calls.push({ id: typeof call.id === 'string' ? call.id : `call-${calls.length + 1}`, name: fn.name, args });
        }
      }
      if (chunk?.done === true) {
        usage.tokensIn = count(chunk.prompt_eval_count);
        usage.tokensOut = count(chunk.eval_count);
        break;
      }
    }
    return { calls, usage };
  },
};

/** Version header the Messages API requires. */
const MESSAGES_VERSION = '2023-06-01';

/**
 * The Messages API wants user and assistant turns alternating, starting with
 * the user: neighbours of one role are joined.
 * @param {ChatMessage[]} messages
 */
function alternate(messages) {
  /** @type {ChatMessage[]} */
  const out = [];
  for (const m of messages) {
    const last = out[out.length - 1];
    if (last && last.role === m.role) last.content += `\n\n${m.content}`;
    else out.push({ ...m });
  }
  if (out[0]?.role === 'assistant') out.shift();
  return out;
}

/** @type {Adapter} */
export const messagesAdapter = {
  async listModels(base, key, signal, timeoutMs) {
    const answer = await open(`${base}/v1/models`, {
      headers: { ...(key ? { 'x-api-key': key } : {}), 'anthropic-version': MESSAGES_VERSION },
      signal,
      connectMs: timeoutMs,
      idleMs: timeoutMs,
    });
    const body = await bodyJson(answer.body);
    return names(body?.data, (m) => m?.id);
  },

  async chat(base, request, onText) {
    const answer = await open(`${base}/v1/messages`, {
      headers: { ...(request.key ? { 'x-api-key': request.key } : {}), 'anthropic-version': MESSAGES_VERSION, accept: 'text/event-stream' },
      json: {
        model: request.model,
        max_tokens: request.maxTokens ?? 4096,
        system: request.system,
        messages: alternate(request.messages),
        stream: true,
        ...(request.tools.length ? { tools: request.tools.map((t) => ({ name: t.name, description: t.description, input_schema: t.parameters })) } : {}),
      },
      signal: request.signal,
    });
    /** @type {Map<number, { id: string, name: string, json: string }>} */
    const blocks = new Map();
    /** @type {Usage} */
    const usage = { tokensIn: null, tokensOut: null };
    for await (const line of bodyLines(answer.body)) {
      if (!line.startsWith('data:')) continue;
      let event;
      try {
        event = JSON.parse(line.slice(5).trim());
      } catch {
        continue;
      }
      switch (event?.type) {
        case 'message_start':
          usage.tokensIn = count(event.message?.usage?.input_tokens);
          break;
        case 'message_delta':
          if (event.usage?.output_tokens !== undefined) usage.tokensOut = count(event.usage.output_tokens);
          break;
        case 'content_block_start': {
          const block = event.content_block;
          if (block?.type === 'tool_use') blocks.set(event.index, { id: String(block.id ?? ''), name: String(block.name ?? ''), json: '' });
          else if (block?.type === 'text' && typeof block.text === 'string' && block.text) onText(block.text);
          break;
        }
        case 'content_block_delta': {
          const delta = event.delta;
          if (delta?.type === 'text_delta' && typeof delta.text === 'string' && delta.text) onText(delta.text);
          else if (delta?.type === 'input_json_delta' && typeof delta.partial_json === 'string') {
            const block = blocks.get(event.index);
            if (block) block.json += delta.partial_json;
          }
          break;
        }
        case 'error': {
          const message = event.error?.message;
          throw new ProviderError('status', typeof message === 'string' ? message : 'the provider reported an error');
        }
        default:
          break;
      }
      if (event?.type === 'message_stop') break;
    }
    return { calls: [...blocks.entries()].sort((a, b) => a[0] - b[0]).map(([, b]) => ({ id: b.id, name: b.name, args: parseArgs(b.json) })), usage };
  },
};
