// A media upload as the benchmarks send it: a multipart form whose file part is
// streamed from disk in large reads, never built in memory.

import { randomUUID } from 'node:crypto';
import { closeSync, createReadStream, openSync, statSync, writeSync } from 'node:fs';
import http from 'node:http';
import { Readable } from 'node:stream';

const READ_HWM = 1024 * 1024;

/**
 * Writes a WAV file of the given size: a header and silence.
 * @param {string} file @param {number} bytes
 */
export function writeSilentWav(file, bytes) {
  const fd = openSync(file, 'w');
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(bytes - 8, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(16000, 24);
  header.writeUInt32LE(32000, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(bytes - 44, 40);
  writeSync(fd, header);
  const chunk = Buffer.alloc(4 * 1024 * 1024);
  for (let left = bytes - 44; left > 0; left -= chunk.length) writeSync(fd, chunk, 0, Math.min(left, chunk.length));
  closeSync(fd);
}

/**
 * A multipart form with text fields and one file part named "file".
 * @param {string} file @param {string} name @param {string} type
 * @param {Record<string, string>} fields
 * @returns {{ contentType: string, length: number, stream: () => Readable }}
 */
export function multipartFileBody(file, name, type, fields) {
  const boundary = `----velmorant-bench-${randomUUID()}`;
  let head = '';
  for (const [key, value] of Object.entries(fields)) {
    head += `--${boundary}\r\nContent-Disposition: form-data; name="${key}"\r\n\r\n${value}\r\n`;
  }
  head += `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\nContent-Type: ${type}\r\n\r\n`;
  const headBytes = Buffer.from(head);
  const tailBytes = Buffer.from(`\r\n--${boundary}--\r\n`);
  const size = statSync(file).size;
  return {
    contentType: `multipart/form-data; boundary=${boundary}`,
    length: headBytes.length + size + tailBytes.length,
    stream: () =>
      Readable.from(
        (async function* () {
          yield headBytes;
          yield* createReadStream(file, { highWaterMark: READ_HWM });
          yield tailBytes;
        })(),
        { objectMode: false, highWaterMark: READ_HWM },
      ),
  };
}

/**
 * Posts a file as a multipart form, streamed from disk.
 * @param {string} url @param {string} file @param {string} name @param {string} type
 * @param {Record<string, string>} [fields]
 * @returns {Promise<{ status: number, body: string }>}
 */
export function postFile(url, file, name, type, fields = {}) {
  const body = multipartFileBody(file, name, type, fields);
  return new Promise((resolve, reject) => {
    const req = http.request(url, {
      method: 'POST',
      headers: { 'content-type': body.contentType, 'content-length': String(body.length) },
      highWaterMark: READ_HWM,
    });
    req.on('error', reject);
    req.on('response', (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode ?? 0, body: text }));
      res.on('error', reject);
    });
    body.stream().on('error', reject).pipe(req);
  });
}
