import assert from 'node:assert/strict';
import { once } from 'node:events';
import http from 'node:http';
import net from 'node:net';
import { Readable } from 'node:stream';
import { describe, it } from 'node:test';
import { answerUnread, createBudget, parseJsonBody, readBody } from '../src/http/body.mjs';

/**
 * A body of `total` bytes made on demand, counting what was pulled from it.
 * @param {number} total
 * @param {number} chunk
 */
function countingBody(total, chunk) {
  let produced = 0;
  const stream = new Readable({
    read() {
      if (produced >= total) {
        this.push(null);
        return;
      }
      const size = Math.min(chunk, total - produced);
      produced += size;
      this.push(Buffer.alloc(size, 0x20));
    },
  });
  return { stream, produced: () => produced };
}

/** Lets every pending stream event run. */
const settle = async () => {
  for (let i = 0; i < 50; i++) await new Promise((resolve) => setImmediate(resolve));
};

describe('request bodies', () => {
  it('stops reading a body as soon as it passes the cap, and reads a body within it whole', async () => {
    const cap = 1024 * 1024;
    const chunk = 64 * 1024;
    const big = countingBody(256 * 1024 * 1024, chunk);
    await assert.rejects(readBody(big.stream, cap), { code: 'PAYLOAD_TOO_LARGE', status: 413 });
    await settle();
    // Only what the stream had buffered beyond the cap was pulled, not the 256 MiB.
    assert.ok(big.produced() <= cap + 4 * chunk, `pulled ${big.produced()} bytes`);

    const fits = countingBody(cap, chunk);
    const whole = await readBody(fits.stream, cap);
    assert.equal(whole.length, cap);

    // A declared length over the cap is refused before anything is read.
    const declared = countingBody(cap + 1, chunk);
    await assert.rejects(readBody(declared.stream, cap, cap + 1), { code: 'PAYLOAD_TOO_LARGE' });
    await settle();
    assert.equal(declared.produced(), 0);
  });

  it('reads a body of a declared length into one buffer, byte for byte, and refuses one longer than it said', async () => {
    const text = Buffer.from(`{"title":"${'é'.repeat(100_000)}"}`);
    const pieces = (/** @type {Buffer} */ bytes) => Readable.from([bytes.subarray(0, 7), bytes.subarray(7, 70_001), bytes.subarray(70_001)]);
    const read = await readBody(pieces(text), 1024 * 1024, text.length);
    assert.ok(read.equals(text));
    assert.deepEqual(parseJsonBody(read), { title: 'é'.repeat(100_000) });
    await assert.rejects(readBody(pieces(text), 1024 * 1024, text.length - 1), { code: 'PAYLOAD_TOO_LARGE' });
  });

  it('reads large bodies within a budget of bytes, in the order they came, one alone when it is larger', async () => {
    const budget = createBudget(10);
    /** @type {string[]} */
    const started = [];
    /** @param {string} name @param {number} bytes */
    const ask = (name, bytes) =>
      budget.acquire(bytes).then((release) => {
        started.push(name);
        return release;
      });
    const a = ask('a', 6);
    const b = ask('b', 4);
    const c = ask('c', 3); // waits: 6 + 4 + 3 > 10
    const d = ask('d', 1); // waits behind c, though it would fit
    await settle();
    assert.deepEqual(started, ['a', 'b']);
    const releaseA = await a;
    releaseA();
    releaseA(); // giving back twice gives back once
    await settle();
    assert.deepEqual(started, ['a', 'b', 'c', 'd']);
    const huge = ask('huge', 50); // larger than the budget: waits until it is alone
    await settle();
    assert.deepEqual(started, ['a', 'b', 'c', 'd']);
    for (const release of await Promise.all([b, c, d])) release();
    (await huge)();
    assert.deepEqual(started, ['a', 'b', 'c', 'd', 'huge']);
  });
});

const MiB = 1024 * 1024;
const REFUSAL = '{"error":{"code":"PAYLOAD_TOO_LARGE","message":"too large"}}';

/**
 * A server that refuses every request at once, leaving its body unread; it
 * keeps each connection's socket to tell what it read, and gives the first
 * one once it has closed.
 * @param {{ bytes?: number, ms?: number }} limits
 */
async function refusingServer(limits) {
  /** @type {import('node:net').Socket[]} */
  const sockets = [];
  const server = http.createServer((req, res) => {
    answerUnread(
      req,
      (headers) => {
        res.writeHead(413, { ...headers, 'Content-Type': 'application/json', 'Content-Length': REFUSAL.length });
        res.end(REFUSAL);
      },
      limits,
    );
  });
  /** @type {Promise<import('node:net').Socket>} */
  const firstClosed = new Promise((resolve) => server.once('connection', (socket) => socket.once('close', () => resolve(socket))));
  server.on('connection', (socket) => sockets.push(socket));
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    port: /** @type {import('node:net').AddressInfo} */ (server.address()).port,
    sockets,
    firstClosed,
    close: () => {
      server.closeAllConnections();
      server.close();
    },
  };
}

/**
 * Sends a body with Node's HTTP client and reads the answer, resolving once
 * the connection has closed: whole, or in pieces without a declared length.
 * @param {number} port
 * @param {{ whole?: Buffer, pieces?: number }} body
 */
function sendBody(port, { whole, pieces = 0 }) {
  return new Promise((resolve) => {
    /** @type {{ status?: number, connection?: string, text: string, error?: string }} */
    const got = { text: '' };
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/', agent: false, headers: whole ? { 'content-length': whole.length } : {} });
    req.on('response', (res) => {
      got.status = res.statusCode;
      got.connection = res.headers.connection;
      res.setEncoding('utf8').on('data', (c) => (got.text += c));
    });
    req.on('error', (err) => (got.error = /** @type {NodeJS.ErrnoException} */ (err).code));
    req.on('close', () => resolve(got));
    if (whole) {
      req.end(whole);
      return;
    }
    const chunk = Buffer.alloc(MiB, 0x20);
    let sent = 0;
    const pump = () => {
      if (req.destroyed) return;
      if (sent++ === pieces) req.end();
      else if (req.write(chunk)) setImmediate(pump);
      else req.once('drain', pump);
    };
    pump();
  });
}

/**
 * A sender that keeps its side open whatever it is answered: it declares a
 * body of `length` bytes, sends `first` of them, then (with `endless`) goes
 * on sending for as long as the connection takes them. Resolves with what it
 * read once the connection has closed (`endless`: the sender finds out by
 * sending) or the other side has ended it.
 * @param {number} port
 * @param {{ length: number, first: number, endless?: boolean }} options
 * @returns {Promise<{ answer: string, error?: string }>}
 */
function stubbornSender(port, { length, first, endless = false }) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port, allowHalfOpen: true });
    /** @type {{ answer: string, error?: string }} */
    const got = { answer: '' };
    socket.setEncoding('utf8').on('data', (c) => (got.answer += c));
    socket.on('error', (err) => (got.error = /** @type {NodeJS.ErrnoException} */ (err).code));
    socket.on('close', () => resolve(got));
    if (!endless) {
      socket.on('end', () => {
        resolve(got);
        socket.destroy();
      });
    }
    socket.write(`POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ${length}\r\n\r\n`);
    socket.write(Buffer.alloc(first, 0x20));
    if (!endless) return;
    const chunk = Buffer.alloc(MiB, 0x20);
    const pump = () => {
      if (socket.destroyed) return;
      if (socket.write(chunk)) setImmediate(pump);
      else socket.once('drain', pump);
    };
    pump();
  });
}

describe('answering a body left unread', () => {
  it('lets a sender still writing a body larger than the socket buffers read the answer', async () => {
    const server = await refusingServer({ ms: 60_000 });
    try {
      for (const [label, body] of /** @type {const} */ ([
        ['a declared length', { whole: Buffer.alloc(24 * MiB, 0x20) }],
        ['no declared length', { pieces: 24 }],
      ])) {
        assert.deepEqual(await sendBody(server.port, body), { status: 413, connection: 'close', text: REFUSAL }, label);
      }
    } finally {
      server.close();
    }
  });

  it('cuts a body far over the bound once the bound is read, and a sender that stops before its end after the time bound', async () => {
    const bound = 4 * MiB;
    const server = await refusingServer({ bytes: bound, ms: 60_000 });
    try {
      const got = await stubbornSender(server.port, { length: 1024 * MiB, first: 0, endless: true });
      assert.match(got.answer, /^HTTP\/1\.1 413 /);
      assert.ok(got.answer.endsWith(REFUSAL));
      assert.ok(got.error === 'ECONNRESET' || got.error === 'EPIPE', String(got.error));
      // What it read before the cut, and dropped.
      const read = (await server.firstClosed).bytesRead;
      assert.ok(read > bound && read < bound + MiB, `read ${read} bytes`);
    } finally {
      server.close();
    }

    const slow = await refusingServer({ ms: 100 });
    try {
      const [got, socket] = await Promise.all([stubbornSender(slow.port, { length: 10 * MiB, first: 1000 }), slow.firstClosed]);
      assert.ok(socket.bytesRead < 2000);
      assert.match(got.answer, /^HTTP\/1\.1 413 [^]*\r\nConnection: close\r\n/i);
      assert.ok(got.answer.endsWith(REFUSAL));
    } finally {
      slow.close();
    }
  });

  it('keeps the connection of a request without a body for the next request', async () => {
    const server = await refusingServer({});
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    try {
      for (let i = 0; i < 2; i++) {
        /** @type {http.IncomingMessage} */
        const res = await new Promise((resolve, reject) => {
          http.get({ host: '127.0.0.1', port: server.port, path: '/', agent }, resolve).on('error', reject);
        });
        assert.equal(res.statusCode, 413);
        assert.notEqual(res.headers.connection, 'close');
        res.resume();
        await once(res, 'end');
      }
      assert.equal(server.sockets.length, 1);
    } finally {
      agent.destroy();
      server.close();
    }
  });
});

describe('JSON depth', () => {
  const nested = (/** @type {number} */ depth) => `${'['.repeat(depth)}${']'.repeat(depth)}`;
  // Brackets inside strings never count, whatever escapes come before the closing quote.
  it('counts only the brackets outside strings', () => {
    const cases = [
      ['brackets in a string', `{"a":"${'['.repeat(500)}"}`, 'ok'],
      ['escaped quote, then brackets in the same string', `{"a":"\\"${'{'.repeat(500)}"}`, 'ok'],
      ['escaped backslash ends the string', `{"a":"x\\\\","b":${nested(150)}}`, 'JSON_TOO_DEEP'],
      ['deep after a long text', `{"t":"${'a'.repeat(5000)}","n":${nested(101)}}`, 'JSON_TOO_DEEP'],
      ['100 levels after a string with brackets', `["${']'.repeat(300)}",${nested(99)}]`, 'ok'],
    ];
    for (const [what, text, expected] of cases) {
      /** @type {string} */
      let got = 'ok';
      try {
        parseJsonBody(Buffer.from(text));
      } catch (err) {
        got = /** @type {any} */ (err).code;
      }
      assert.equal(got, expected, what);
    }
  });
});
