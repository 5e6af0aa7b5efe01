// Real storage servers on 127.0.0.1 for the sync tests: rclone's WebDAV
// server (a child process) and s3rver (in this process), plus a closed port.

import { spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import S3rver from 's3rver';

export const DAV_USER = 'dav-user';
export const DAV_PASS = 'dav-pass-9f2c';
export const S3_BUCKET = 'velm';

/** @returns {Promise<number>} a port that nothing listens on */
export function closedPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      server.close(() => resolve(port));
    });
  });
}

/**
 * Starts `rclone serve webdav` on the folder; port 0 picks a free one.
 * @param {string} dir
 * @param {number} [port]
 * @param {Record<string, string>} [env]  further environment (the test runner's process markers)
 * @returns {Promise<{ url: string, port: number, stop: () => Promise<void> }>}
 */
export function startWebdav(dir, port = 0, env = {}) {
  mkdirSync(dir, { recursive: true });
  const child = spawn(
    'rclone',
    ['serve', 'webdav', dir, '--addr', `127.0.0.1:${port}`, '--user', DAV_USER, '--pass', DAV_PASS, '--config', '/dev/null'],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { PATH: process.env.PATH ?? '', HOME: dir, ...env } },
  );
  let log = '';
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
  };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      stop().then(() => reject(new Error(`rclone did not start:\n${log}`)));
    }, 20_000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`rclone ended with ${code}:\n${log}`));
    });
    /** @param {Buffer} chunk */
    const read = (chunk) => {
      log += chunk.toString();
      const match = /started on (http:\/\/127\.0\.0\.1:(\d+))\/?/m.exec(log);
      if (match) {
        clearTimeout(timer);
        resolve({ url: `${match[1]}/`, port: Number(match[2]), stop });
      }
    };
    child.stderr.on('data', read);
    child.stdout.on('data', read);
  });
}

/**
 * Starts s3rver with one bucket.
 * @param {string} dir
 * @returns {Promise<{ endpoint: string, stop: () => Promise<void> }>}
 */
export async function startS3(dir) {
  mkdirSync(dir, { recursive: true });
  const server = new S3rver({ port: 0, address: '127.0.0.1', silent: true, directory: dir, configureBuckets: [{ name: S3_BUCKET }] });
  const address = await server.run();
  return { endpoint: `http://127.0.0.1:${address.port}`, stop: () => server.close() };
}

/**
 * Every file's bytes under a folder.
 * @param {string} dir
 * @returns {Buffer}
 */
export function allBytes(dir) {
  /** @type {Buffer[]} */
  const parts = [];
  const walk = (/** @type {string} */ d) => {
    for (const name of readdirSync(d)) {
      const p = path.join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else parts.push(readFileSync(p));
    }
  };
  walk(dir);
  return Buffer.concat(parts);
}
