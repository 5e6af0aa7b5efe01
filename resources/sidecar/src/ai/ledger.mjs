/**
 * What the engine keeps of the assistant's work: one `ai_usage` row per call
 * made to a provider (tokens as the provider counted them, and how long it
 * took), and one `ai_proposals` row per proposal sent to the user, which the
 * interface later marks accepted or rejected through the proposal's `ref`.
 * Neither row holds a key, and a proposal row goes when its map goes.
 */

import { randomUUID } from 'node:crypto';
import { HttpError, notFound } from '../errors.mjs';
import { isoTime } from '../records.mjs';

/** @typedef {import('better-sqlite3').Database} DB */

/** Where proposals come from: the answer to a question. */
const ORIGIN_QA = 'qa';

/**
 * @typedef {object} UsageRow
 * @property {string} provider
 * @property {string} model
 * @property {string} operation   "qa" for a question
 * @property {number | null} tokensIn
 * @property {number | null} tokensOut
 * @property {number} durationMs
 */

/**
 * @typedef {object} ProposalDecision
 * @property {string} id
 * @property {string} status     "accepted" or "rejected"
 * @property {string} decidedAt  ISO-8601
 */

/** @param {DB} db */
export function createAiLedger(db) {
  const q = {
    usage: db.prepare(
      'INSERT INTO ai_usage (id, provider, model, operation, tokens_in, tokens_out, duration_ms, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
    ),
    workspaceOf: db.prepare('SELECT workspace_id FROM maps WHERE id = ?').pluck(),
    proposal: db.prepare(
      'INSERT INTO ai_proposals (id, workspace_id, map_id, type, payload, status, origin, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
    ),
    find: db.prepare('SELECT id, status, decided_at FROM ai_proposals WHERE id = ?'),
    decide: db.prepare("UPDATE ai_proposals SET status = ?, decided_at = ? WHERE id = ? AND status = 'proposed'"),
  };

  return {
    /** @param {UsageRow} row */
    recordUsage(row) {
      q.usage.run(randomUUID(), row.provider, row.model, row.operation, row.tokensIn, row.tokensOut, Math.max(0, Math.round(row.durationMs)), Date.now());
    },

    /**
     * Keeps the proposals of one answer, in order, and gives each its id,
     * which goes to the interface as the event's `ref`. A map deleted while
     * the answer ran keeps nothing.
     * @param {string} mapId
     * @param {Array<Record<string, string | undefined>>} events  proposal events, without `ref`
     * @returns {Array<Record<string, string | undefined>>}  the events with their `ref`
     */
    recordProposals(mapId, events) {
      const workspaceId = /** @type {string | undefined} */ (q.workspaceOf.get(mapId));
      if (workspaceId === undefined || events.length === 0) return events;
      const now = Date.now();
      return db.transaction(() =>
        events.map((event) => {
          const id = randomUUID();
          const { type: _type, proposalType, ...payload } = event;
          q.proposal.run(id, workspaceId, mapId, String(proposalType), JSON.stringify(payload), 'proposed', ORIGIN_QA, now);
          return { ...event, ref: id };
        }),
      )();
    },

    /**
     * Marks a proposal accepted or rejected once; the same decision again
     * changes nothing, the other one is refused.
     * @param {string} id
     * @param {'accepted' | 'rejected'} status
     * @returns {ProposalDecision}
     */
    decide(id, status) {
      const now = Date.now();
      q.decide.run(status, now, id);
      const row = /** @type {{ id: string, status: string, decided_at: number | null } | undefined} */ (q.find.get(id));
      if (!row) throw notFound('proposal');
      if (row.status !== status) {
        throw new HttpError('PROPOSAL_DECIDED', `the proposal was already ${row.status}`, { status: row.status });
      }
      return { id: row.id, status: row.status, decidedAt: isoTime(row.decided_at ?? now) ?? '' };
    },
  };
}

/** @typedef {ReturnType<typeof createAiLedger>} AiLedger */
