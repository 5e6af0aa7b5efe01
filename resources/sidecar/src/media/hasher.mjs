/**
 * A pass-through stream that counts the bytes going by and computes their
 * SHA-256 on a worker thread, so that the thread receiving an upload only
 * copies the bytes (a fraction of the cost of hashing them). Bytes are gathered
 * into 1 MiB blocks, each handed over whole and handed back once hashed
 * (transferred both ways, never copied again), so a few blocks serve a whole
 * upload; while they all wait to be hashed, the stream holds the next chunk
 * back, so a slow hashing thread slows the upload instead of piling up memory.
 */

import { Transform } from 'node:stream';
import { Worker } from 'node:worker_threads';

const BLOCK = 1024 * 1024;
/** Blocks handed over and not yet hashed, at most. */
const MAX_WAITING = 4;

const WORKER_SOURCE = `
const { parentPort } = require('node:worker_threads');
const hash = require('node:crypto').createHash('sha256');
parentPort.on('message', (m) => {
  if (m === null) {
    parentPort.postMessage(hash.digest('hex'));
  } else {
    hash.update(new Uint8Array(m.buffer, 0, m.length));
    parentPort.postMessage(m.buffer, [m.buffer]);
  }
});
`;

export class HashingTap extends Transform {
  /** @param {number} highWaterMark */
  constructor(highWaterMark) {
    super({ highWaterMark });
    /** Bytes gone by. */
    this.size = 0;
    /** The digest, once the stream has ended. */
    this.sha256 = '';
    this.worker = new Worker(WORKER_SOURCE, { eval: true });
    this.block = Buffer.allocUnsafeSlow(BLOCK);
    this.filled = 0;
    this.waiting = 0;
    /** @type {ArrayBuffer[]} blocks back from the hashing thread, for reuse */
    this.spare = [];
    /** @type {(() => void) | null} called once few enough blocks wait */
    this.release = null;
    /** @type {((hex: string) => void) | null} */
    this.onDigest = null;
    this.worker.on('message', (m) => {
      if (typeof m === 'string') {
        this.onDigest?.(m);
        return;
      }
      this.spare.push(m);
      this.waiting -= 1;
      if (this.release && this.waiting < MAX_WAITING) {
        const go = this.release;
        this.release = null;
        go();
      }
    });
    this.worker.on('error', (err) => this.destroy(err));
    this.worker.on('exit', () => {
      if (!this.sha256 && !this.destroyed) this.destroy(new Error('the hashing thread ended early'));
    });
  }

  /**
   * @override
   * @param {Buffer} chunk @param {BufferEncoding} _encoding @param {import('node:stream').TransformCallback} callback
   */
  _transform(chunk, _encoding, callback) {
    this.size += chunk.length;
    for (let at = 0; at < chunk.length; ) {
      const n = Math.min(chunk.length - at, BLOCK - this.filled);
      chunk.copy(this.block, this.filled, at, at + n);
      this.filled += n;
      at += n;
      if (this.filled === BLOCK) this.handOver();
    }
    if (this.waiting < MAX_WAITING) callback(null, chunk);
    else this.release = () => callback(null, chunk);
  }

  /** @override @param {import('node:stream').TransformCallback} callback */
  _flush(callback) {
    this.handOver();
    this.onDigest = (hex) => {
      this.sha256 = hex;
      void this.worker.terminate();
      callback();
    };
    this.worker.postMessage(null);
  }

  /** @override @param {Error | null} err @param {(err: Error | null) => void} callback */
  _destroy(err, callback) {
    void this.worker.terminate();
    callback(err);
  }

  handOver() {
    if (this.filled === 0) return;
    const buffer = /** @type {ArrayBuffer} */ (this.block.buffer);
    this.worker.postMessage({ buffer, length: this.filled }, [buffer]);
    this.waiting += 1;
    const spare = this.spare.pop();
    this.block = spare ? Buffer.from(spare) : Buffer.allocUnsafeSlow(BLOCK);
    this.filled = 0;
  }
}
