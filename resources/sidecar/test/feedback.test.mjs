import assert from 'node:assert/strict';
import fs, { readdirSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { describe, it, mock } from 'node:test';
import { createFeedbackOutbox } from '../src/feedback.mjs';
import { client, startEngine, stopEngine, tempDir } from './helpers.mjs';

/**
 * A fake feedback receiver on 127.0.0.1: records every JSON body it is sent
 * and answers with the status of `mode` (200 normally).
 */
async function fakeReceiver() {
  /** @type {any[]} */
  const received = [];
  const state = { status: 200 };
  const server = http.createServer((req, res) => {
    let text = '';
    req.setEncoding('utf8');
    req.on('data', (c) => (text += c));
    req.on('end', () => {
      if (state.status === 200) received.push({ method: req.method, type: req.headers['content-type'], body: JSON.parse(text) });
      res.writeHead(state.status, { 'Content-Type': 'application/json' });
      res.end('{}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  return {
    url: `http://127.0.0.1:${port}/feedback`,
    received,
    state,
    close: () => new Promise((resolve) => server.close(() => resolve(undefined))),
  };
}

const MESSAGE = 'The map editor froze when I pasted a long title.';

/** A port where nothing listens. */
async function deadUrl() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  await new Promise((resolve) => server.close(() => resolve(undefined)));
  return `http://127.0.0.1:${port}/feedback`;
}

describe('feedback', () => {
  it('queues on disk when it cannot deliver, keeps the queue across restarts, and drains it at start', async () => {
    const tmp = tempDir();
    const file = path.join(tmp.dir, 'db', 'velmorant.db');
    const receiver = await fakeReceiver();
    /** @type {Awaited<ReturnType<typeof startEngine>> | undefined} */
    let engine;
    try {
      // No address at all, then an address where nothing listens.
      engine = await startEngine(file);
      let api = client(engine.port);
      const first = await api.post('/api/feedback', { category: 'bug', message: MESSAGE, contact: '', client: 'desktop' });
      assert.deepEqual([first.status, first.body], [200, { queued: true, pending: 1 }]);
      await stopEngine(engine);

      engine = await startEngine(file, { VELMORANT_FEEDBACK_URL: await deadUrl() });
      api = client(engine.port);
      const second = await api.post('/api/feedback', { category: 'altro', message: `  ${MESSAGE}  `, contact: 'me@example.org', client: 'desktop' });
      assert.deepEqual(second.body, { queued: true, pending: 2 });
      assert.deepEqual((await api.get('/api/feedback/status')).body, { pending: 2 });
      const retry = await api.call('POST', '/api/feedback/retry');
      assert.deepEqual([retry.status, retry.body], [200, { drained: 0, remaining: 2 }]);
      assert.equal(readdirSync(path.join(tmp.dir, 'db', 'feedback-outbox')).filter((n) => n.endsWith('.json')).length, 2);
      await stopEngine(engine, 'SIGKILL');

      // A start with a reachable receiver delivers both, oldest first.
      engine = await startEngine(file, { VELMORANT_FEEDBACK_URL: receiver.url });
      api = client(engine.port);
      for (let i = 0; i < 500 && receiver.received.length < 2; i++) await new Promise((r) => setTimeout(r, 20));
      assert.equal(receiver.received.length, 2);
      assert.deepEqual(
        receiver.received.map((r) => [r.method, r.type, r.body.category, r.body.message, r.body.contact, r.body.client]),
        [
          ['POST', 'application/json', 'bug', MESSAGE, '', 'desktop'],
          ['POST', 'application/json', 'altro', `  ${MESSAGE}  `, 'me@example.org', 'desktop'],
        ],
      );
      assert.equal(typeof receiver.received[0].body.version, 'string');
      assert.deepEqual((await api.get('/api/feedback/status')).body, { pending: 0 });
      assert.doesNotMatch(engine.stdout() + engine.stderr(), /me@example\.org|127\.0\.0\.1:\d+\/feedback/);
    } finally {
      if (engine) await stopEngine(engine);
      await receiver.close();
      tmp.remove();
    }
  });

  it('sends at once when the receiver takes it, queues when it refuses, and retry drains', async () => {
    const tmp = tempDir();
    const receiver = await fakeReceiver();
    /** @type {Awaited<ReturnType<typeof startEngine>> | undefined} */
    let engine;
    try {
      engine = await startEngine(path.join(tmp.dir, 'velmorant.db'), { VELMORANT_FEEDBACK_URL: receiver.url });
      const api = client(engine.port);
      const sent = await api.post('/api/feedback', { category: 'richiesta', message: MESSAGE, contact: '', client: 'desktop' });
      assert.deepEqual(sent.body, { queued: false, pending: 0 });
      assert.equal(receiver.received.length, 1);

      receiver.state.status = 503;
      const queued = await api.post('/api/feedback', { category: 'bug', message: MESSAGE, contact: '', client: 'desktop' });
      assert.deepEqual(queued.body, { queued: true, pending: 1 });
      assert.deepEqual((await api.call('POST', '/api/feedback/retry')).body, { drained: 0, remaining: 1 });

      receiver.state.status = 200;
      assert.deepEqual((await api.call('POST', '/api/feedback/retry')).body, { drained: 1, remaining: 0 });
      assert.equal(receiver.received.length, 2);
      assert.deepEqual((await api.call('POST', '/api/feedback/retry')).body, { drained: 0, remaining: 0 });
    } finally {
      if (engine) await stopEngine(engine);
      await receiver.close();
      tmp.remove();
    }
  });

  it('checks category, length (after trimming) and field types', async () => {
    const tmp = tempDir();
    const engine = await startEngine(path.join(tmp.dir, 'velmorant.db'));
    const api = client(engine.port);
    try {
      const nineteen = 'x'.repeat(19);
      const twenty = 'y'.repeat(20);
      /** @type {Array<[string, unknown, number, string?]>} */
      const cases = [
        ['19 characters with blanks around', { category: 'bug', message: `   ${nineteen}   ` }, 400, 'TOO_SHORT'],
        ['20 characters with blanks around', { category: 'bug', message: `\n ${twenty} \t` }, 200],
        ['5000 characters', { category: 'bug', message: 'z'.repeat(5000) }, 200],
        ['5001 characters', { category: 'bug', message: 'z'.repeat(5001) }, 400, 'TOO_LONG'],
        ['unknown category', { category: 'praise', message: MESSAGE }, 400, 'VALIDATION'],
        ['no category', { message: MESSAGE }, 400, 'VALIDATION'],
        ['message a number', { category: 'bug', message: 12345678901234567890 }, 400, 'VALIDATION'],
        ['contact a list', { category: 'bug', message: MESSAGE, contact: [] }, 400, 'VALIDATION'],
        ['contact too long', { category: 'bug', message: MESSAGE, contact: 'c'.repeat(321) }, 400, 'TOO_LONG'],
        ['unknown field', { category: 'bug', message: MESSAGE, screenshot: 'x' }, 400, 'UNKNOWN_FIELD'],
        ['no body', undefined, 400, 'VALIDATION'],
        ['5000 characters in 30,000 blanks', { category: 'bug', message: `${' '.repeat(15000)}${'z'.repeat(5000)}${' '.repeat(15000)}` }, 400, 'TOO_LONG'],
        ['4 MiB of blanks around a short message', { category: 'bug', message: `${MESSAGE}${' '.repeat(4 * 1024 * 1024 - 200)}` }, 413, 'PAYLOAD_TOO_LARGE'],
      ];
      let accepted = 0;
      for (const [label, body, status, code] of cases) {
        const res = await api.post('/api/feedback', body);
        assert.equal(res.status, status, `${label}: ${JSON.stringify(res.body)}`);
        if (code) assert.equal(res.body.error.code, code, label);
        else accepted++;
      }
      assert.deepEqual((await api.get('/api/feedback/status')).body, { pending: accepted });
    } finally {
      await stopEngine(engine);
      tmp.remove();
    }
  });

  it('a full disk answers a clear error and leaves nothing in the outbox', async () => {
    const tmp = tempDir();
    const dir = path.join(tmp.dir, 'outbox');
    const outbox = createFeedbackOutbox({ dir, url: null });
    const full = mock.method(fs, 'writeFileSync', () => {
      throw Object.assign(new Error('ENOSPC: no space left on device, write'), { code: 'ENOSPC' });
    });
    try {
      await assert.rejects(outbox.submit({ category: 'bug', message: MESSAGE, contact: '', client: 'desktop' }), {
        code: 'FEEDBACK_NOT_SAVED',
        message: /no space left on device/,
      });
      assert.equal(full.mock.callCount(), 1);
      assert.deepEqual(readdirSync(dir), []);
      full.mock.restore();
      assert.deepEqual(await outbox.submit({ category: 'bug', message: MESSAGE, contact: '', client: 'desktop' }), { queued: true, pending: 1 });
    } finally {
      full.mock.restore();
      tmp.remove();
    }
  });
});
