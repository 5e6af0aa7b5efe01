// Velmorant engine: the local server that owns the application's data.
//
// Environment:
//   PORT            required, 0-65535 (0 = any free port; the chosen port is logged)
//   HOST            optional, 127.0.0.1 (the engine listens on the loopback only)
//   SQLITE_PATH     required, database file (its folder is created)
//   MIGRATIONS_DIR  required, folder of *.sql migrations applied in name order
//   VELMORANT_DEV_ORIGINS  optional, comma-separated page origins answered besides
//                   velmorant://localhost (development and browser tests)
//   TAVILY_API_KEY, SERPER_API_KEY, BRAVE_API_KEY optional web-search keys, used
//                   when none is saved in the search settings
//   OPENAI_API_KEY, ANTHROPIC_API_KEY optional keys of the remote AI providers
//                   (used for requests only; never stored, logged or answered)
//   VELMORANT_AI_BASE_LMSTUDIO, _OLLAMA, _OPENAI, _ANTHROPIC optional AI provider
//                   addresses in place of the built-in ones
//   VELMORANT_EMBEDDER, VELMORANT_EMBED_MODEL, VELMORANT_EMBED_BASE_URL,
//   VELMORANT_EMBED_API_KEY optional: the embedder of the similarity index
//                   (built-in by default; see src/embedder/index.mjs)
//   VELMORANT_FEEDBACK_URL optional, where feedback messages are delivered; without
//                   it they wait in the outbox beside the database
//   MEDIA_STORAGE_DIR, WHISPER_BIN, WHISPER_MODEL, FFMPEG_BIN, FFPROBE_BIN  the
//                   media files and the transcription tools (src/media/settings.mjs)
//
// It listens only once the database is open and migrated, so a successful
// GET /healthz means the engine is ready. One engine at a time per database: a
// second one ends at once with a message. Started by the desktop shell
// (VELMORANT_SIDECAR set, standard input a pipe), it ends cleanly when that
// pipe closes, that is when the shell is gone, however it ended.

import http from 'node:http';
import path from 'node:path';
import { readConfig } from './src/config.mjs';
import { applyMigrations, openDatabase } from './src/database.mjs';
import { HttpError, StartupError } from './src/errors.mjs';
import { createFeedbackOutbox, feedbackRoutes } from './src/feedback.mjs';
import { aiRoutes } from './src/ai-routes.mjs';
import { createRequestHandler } from './src/http.mjs';
import { sendError } from './src/http/answers.mjs';
import { createIdleTrim, loadNativeTrim } from './src/idle-trim.mjs';
import { endWithShell, lockDatabase } from './src/lifecycle.mjs';
import { describeError, logError, logInfo } from './src/log.mjs';
import { exportRoutes } from './src/export/routes.mjs';
import { mapRoutes } from './src/map-routes.mjs';
import { metricsRoutes } from './src/metrics-routes.mjs';
import { mediaRoutes } from './src/media-routes.mjs';
import { createMediaQueue } from './src/media/queue.mjs';
import { readMediaSettings } from './src/media/settings.mjs';
import { createMediaStore } from './src/media/store.mjs';
import { createEmbedder } from './src/embedder/index.mjs';
import { createEmbeddingIndex } from './src/embedder/embedding-index.mjs';
import { searchRoutes } from './src/search-routes.mjs';
import { researchRoutes, textRanker } from './src/research-routes.mjs';
import { createSearchConfig } from './src/research/search-config.mjs';
import { createSourceStore } from './src/research/source-store.mjs';
import { createMapStore } from './src/map-store.mjs';
import { createSettings } from './src/settings.mjs';
import { syncRoutes } from './src/sync-routes.mjs';
import { createLocalMaps } from './src/sync/local.mjs';
import { createSyncService } from './src/sync/service.mjs';

/** @typedef {import('better-sqlite3').Database} DB */

/**
 * @param {http.Server} server
 * @param {number} port
 * @param {string} host
 * @returns {Promise<number>} the port actually bound
 */
function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    /** @param {NodeJS.ErrnoException} err */
    const onError = (err) => {
      const reason = err.code === 'EADDRINUSE' ? 'the port is already in use' : describeError(err);
      reject(new StartupError(`cannot listen on ${host}:${port}: ${reason}`));
    };
    server.once('error', onError);
    server.listen(port, host, () => {
      server.off('error', onError);
      const address = server.address();
      resolve(typeof address === 'object' && address ? address.port : port);
    });
  });
}

async function main() {
  const config = readConfig(process.env);
  // Held (and referenced) for the process's life: the system drops it at the end.
  const lock = lockDatabase(config.sqlitePath);

  /** @type {DB} */
  const db = openDatabase(config.sqlitePath);
  logInfo(`database ${config.sqlitePath}`);
  /** @type {http.Server | undefined} */
  let server;

  /** @type {import('./src/media/queue.mjs').MediaQueue | undefined} */
  let mediaQueue;
  /** Writes what waits to be written together (node moves) before the end. */
  let flushWrites = () => {};
  let stopping = false;
  /** @param {string} reason */
  const stop = (reason) => {
    if (stopping) return;
    stopping = true;
    logInfo(`${reason}, shutting down`);
    mediaQueue?.close();
    const finish = () => {
      try {
        flushWrites();
        db.close();
      } catch (err) {
        logError(`closing the database: ${describeError(err)}`);
      }
      lock.release();
      logInfo('stopped');
      process.exit(0);
    };
    if (server?.listening) {
      server.close(finish);
      server.closeAllConnections();
    } else {
      finish();
    }
  };
  process.on('SIGTERM', () => stop('SIGTERM received'));
  process.on('SIGINT', () => stop('SIGINT received'));
  endWithShell(process.env, () => stop('the shell has gone (end of input)'));

  try {
    const mediaSettings = readMediaSettings(process.env, config.sqlitePath);
    const applied = applyMigrations(db, config.migrationsDir);
    logInfo(applied.length ? `migrations applied: ${applied.join(', ')}` : 'migrations up to date');

    let boundPort = config.port;
    /** @type {import('./src/http.mjs').Route[]} */
    let routes;
    /** @type {import('./src/feedback.mjs').FeedbackOutbox} */
    let outbox;
    try {
      outbox = createFeedbackOutbox({ dir: config.outboxDir, url: config.feedbackUrl });
    } catch (err) {
      throw new StartupError(`cannot create the feedback outbox ${config.outboxDir}: ${describeError(err)}`);
    }
    /** @type {import('./src/embedder/index.mjs').Embedder} */
    let embedder;
    try {
      embedder = createEmbedder(process.env);
    } catch (err) {
      throw new StartupError(`the embedder settings are not usable: ${describeError(err)}`);
    }
    logInfo(`embedder ${embedder.model}`);
    /** @type {ReturnType<typeof createMapStore>} */
    let mapStore;
    try {
      mapStore = createMapStore(db);
      flushWrites = mapStore.flushMoves;
      const settings = createSettings(db);
      const searchConfig = createSearchConfig(settings, path.dirname(config.sqlitePath));
      const embeddings = createEmbeddingIndex(db, embedder);
      const defaultWorkspace = () => db.transaction(() => mapStore.defaultWorkspace()).immediate();
      routes = [
        ...mapRoutes(db, mapStore, settings),
        ...exportRoutes(db, mapStore),
        ...metricsRoutes(db),
        ...searchRoutes(embeddings, defaultWorkspace),
        ...researchRoutes(createSourceStore(db), searchConfig, defaultWorkspace, embeddings),
        ...aiRoutes(db, searchConfig, textRanker(embeddings)),
        ...feedbackRoutes(outbox),
        ...syncRoutes(
          createSyncService({
            db,
            settings,
            maps: createLocalMaps(db, () => mapStore.defaultWorkspace()),
            mediaDir: mediaSettings.storageDir,
            mediaAdded: () => mediaQueue?.wake(),
          }),
        ),
      ];
    } catch (err) {
      throw new StartupError(`the database does not hold the expected tables: ${describeError(err)}`);
    }
    try {
      const mediaStore = createMediaStore(db);
      mediaQueue = createMediaQueue({ db, store: mediaStore, settings: mediaSettings });
      routes.push(
        ...mediaRoutes({
          store: mediaStore,
          queue: mediaQueue,
          storageDir: mediaSettings.storageDir,
          defaultWorkspace: () => db.transaction(() => mapStore.defaultWorkspace()).immediate(),
        }),
      );
    } catch (err) {
      throw new StartupError(`cannot prepare the media storage ${mediaSettings.storageDir}: ${describeError(err)}`);
    }
    const handleRequest = createRequestHandler({
      port: () => boundPort,
      allowedOrigins: config.allowedOrigins,
      routes,
    });

    const mib = (/** @type {number} */ bytes) => `${Math.round(bytes / 1048576)} MiB`;
    const { release, problem } = loadNativeTrim();
    if (problem) logError(`memory trim unavailable: ${problem}`);
    const idle = createIdleTrim({
      shrink: () => db.pragma('shrink_memory'),
      release,
      onIdle: ({ trimmed, before, after, released }) =>
        trimmed && logInfo(`idle: memory given back, ${mib(before)} -> ${mib(after)}${released ? ' (allocator trimmed)' : ''}`),
    });
    server = http.createServer((req, res) => {
      idle.begin();
      res.once('close', idle.end);
      try {
        handleRequest(req, res);
      } catch (err) {
        // The path only: a query may carry something private.
        logError(`${req.method} ${(req.url ?? '').split('?')[0]?.slice(0, 200)}: ${describeError(err)}`);
        if (!res.headersSent) sendError(res, new HttpError('INTERNAL', 'internal error'));
      }
    });
    const port = await listen(server, config.port, config.host);
    boundPort = port;
    logInfo(`listening on ${config.host}:${port}`);

    const waiting = outbox.pending();
    if (waiting > 0) {
      outbox.drain().then(
        ({ drained, remaining }) => logInfo(`feedback outbox: ${drained} delivered, ${remaining} waiting`),
        (err) => logError(`feedback outbox: ${describeError(err)}`),
      );
    }
  } catch (err) {
    db.close();
    throw err;
  }
}

main().catch((err) => {
  logError(describeError(err));
  process.exit(1);
});
