/**
 * Feedback from the user to the makers. Every message is first written to an
 * outbox folder on disk (one file each, written whole then renamed), then
 * delivered to VELMORANT_FEEDBACK_URL; a message leaves the outbox only once
 * the receiver accepted it. The outbox is drained at start and on request.
 *
 *   POST /api/feedback        {category, message, contact?, client?} → {queued, pending}
 *   GET  /api/feedback/status                                        → {pending}
 *   POST /api/feedback/retry  (no body)                              → {drained, remaining}
 */

import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { HttpError, badRequest } from './errors.mjs';
import { ENGINE_VERSION, route } from './http.mjs';
import { describeError, logError, logInfo } from './log.mjs';
import { objectBody, oneOf, text } from './validate.mjs';

/** @typedef {import('./http.mjs').Route} Route */

export const FEEDBACK_CATEGORIES = /** @type {const} */ (['bug', 'richiesta', 'altro']);
export const MIN_MESSAGE = 20;
export const MAX_MESSAGE = 5000;
/**
 * Longest message as sent, blanks around it included: the length limit counts
 * the trimmed text, but what is sent is stored as it is.
 */
export const MAX_RAW_MESSAGE = 4 * MAX_MESSAGE;
/** Largest feedback body: the longest message and contact, each character escaped. */
export const MAX_FEEDBACK_BODY = 256 * 1024;
const MAX_CONTACT = 320;
const MAX_CLIENT = 50;
/** How long one delivery may take before the message stays queued. */
export const DELIVERY_TIMEOUT_MS = 5000;

/**
 * @typedef {object} FeedbackMessage
 * @property {string} id
 * @property {string} category
 * @property {string} message
 * @property {string} contact
 * @property {string} client
 * @property {string} version
 * @property {string} createdAt
 */

/**
 * @param {object} options
 * @param {string} options.dir        outbox folder (created when missing)
 * @param {URL | null} options.url    receiver; null keeps every message queued
 */
export function createFeedbackOutbox({ dir, url }) {
  fs.mkdirSync(dir, { recursive: true });

  /** Files being delivered now, so two deliveries never send the same file. */
  const inFlight = new Set();
  /** @type {Promise<{ drained: number, remaining: number }> | null} */
  let draining = null;

  function files() {
    return fs
      .readdirSync(dir)
      .filter((name) => name.endsWith('.json'))
      .sort();
  }

  /**
   * Writes the message durably: a temporary file, flushed, renamed into place.
   * A failed write (a full disk) leaves nothing behind.
   * @param {FeedbackMessage} message
   * @returns {string} its file name
   */
  function store(message) {
    const name = `${Date.now().toString().padStart(15, '0')}-${message.id}.json`;
    const temp = path.join(dir, `${name}.tmp`);
    try {
      const fd = fs.openSync(temp, 'w', 0o600);
      try {
        fs.writeFileSync(fd, JSON.stringify(message));
        fs.fsyncSync(fd);
      } finally {
        fs.closeSync(fd);
      }
      fs.renameSync(temp, path.join(dir, name));
    } catch (err) {
      try {
        fs.unlinkSync(temp);
      } catch {
        // never created
      }
      logError(`feedback outbox: cannot write a message: ${describeError(err)}`);
      throw new HttpError('FEEDBACK_NOT_SAVED', `the feedback could not be saved: ${describeError(err)}`);
    }
    try {
      const dirFd = fs.openSync(dir, 'r');
      try {
        fs.fsyncSync(dirFd);
      } finally {
        fs.closeSync(dirFd);
      }
    } catch {
      // Not every file system lets a folder be flushed; the rename stands.
    }
    return name;
  }

  /**
   * Sends one message; true when the receiver accepted it.
   * @param {string} body
   * @returns {Promise<boolean>}
   */
  async function deliver(body) {
    if (!url) return false;
    try {
      const res = await fetch(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body,
        signal: AbortSignal.timeout(DELIVERY_TIMEOUT_MS),
        redirect: 'error',
      });
      await res.arrayBuffer().catch(() => undefined);
      return res.ok;
    } catch {
      return false;
    }
  }

  /**
   * Delivers one stored file and removes it when accepted.
   * @param {string} name
   * @returns {Promise<boolean>}
   */
  async function deliverFile(name) {
    if (inFlight.has(name)) return false;
    inFlight.add(name);
    try {
      const file = path.join(dir, name);
      /** @type {string} */
      let body;
      try {
        body = fs.readFileSync(file, 'utf8');
        JSON.parse(body);
      } catch (err) {
        // A file that cannot be read as a message is set aside, not resent forever.
        logError(`feedback outbox: setting aside unreadable ${name}: ${describeError(err)}`);
        try {
          fs.renameSync(file, `${file}.bad`);
        } catch {
          // already gone
        }
        return false;
      }
      if (!(await deliver(body))) return false;
      try {
        fs.unlinkSync(file);
      } catch {
        // already removed by a concurrent drain
      }
      return true;
    } finally {
      inFlight.delete(name);
    }
  }

  /**
   * Delivers the waiting messages in the order they were written, stopping at
   * the first one the receiver does not take.
   * @returns {Promise<{ drained: number, remaining: number }>}
   */
  function drain() {
    if (draining) return draining;
    draining = (async () => {
      let drained = 0;
      if (url) {
        for (const name of files()) {
          if (await deliverFile(name)) drained++;
          else if (!inFlight.has(name)) break;
        }
      }
      return { drained, remaining: files().length };
    })().finally(() => {
      draining = null;
    });
    return draining;
  }

  return {
    /** @returns {number} */
    pending() {
      return files().length;
    },

    /**
     * Queues the message and tries to deliver it at once.
     * @param {Omit<FeedbackMessage, 'id' | 'version' | 'createdAt'>} fields
     * @returns {Promise<{ queued: boolean, pending: number }>}
     */
    async submit(fields) {
      /** @type {FeedbackMessage} */
      const message = { id: randomUUID(), ...fields, version: ENGINE_VERSION, createdAt: new Date().toISOString() };
      const name = store(message);
      const sent = await deliverFile(name);
      return { queued: !sent, pending: files().length };
    },

    drain,
  };
}

/** @typedef {ReturnType<typeof createFeedbackOutbox>} FeedbackOutbox */

/**
 * @param {FeedbackOutbox} outbox
 * @returns {Route[]}
 */
export function feedbackRoutes(outbox) {
  return [
    route('POST', '/api/feedback', async ({ body }) => {
      const b = objectBody(body, ['category', 'message', 'contact', 'client']);
      if (b.category === undefined) throw badRequest('category is required');
      if (b.message === undefined) throw badRequest('message is required');
      const category = oneOf(b.category, 'category', FEEDBACK_CATEGORIES);
      const message = text(b.message, 'message', MAX_RAW_MESSAGE);
      const trimmed = message.trim();
      if (trimmed.length < MIN_MESSAGE) throw badRequest(`the message must have at least ${MIN_MESSAGE} characters`, 'TOO_SHORT');
      if (trimmed.length > MAX_MESSAGE) throw badRequest(`the message must have at most ${MAX_MESSAGE} characters`, 'TOO_LONG');
      const contact = b.contact === undefined || b.contact === null ? '' : text(b.contact, 'contact', MAX_CONTACT);
      const client = b.client === undefined ? 'desktop' : text(b.client, 'client', MAX_CLIENT);
      const result = await outbox.submit({ category, message, contact, client });
      if (result.queued) logInfo(`feedback queued (${result.pending} waiting)`);
      return { body: result };
    }, { maxBody: MAX_FEEDBACK_BODY }),

    route('GET', '/api/feedback/status', () => ({ body: { pending: outbox.pending() } })),

    route('POST', '/api/feedback/retry', async () => ({ body: await outbox.drain() })),
  ];
}
