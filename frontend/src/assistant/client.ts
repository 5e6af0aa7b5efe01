// Asking the engine a question about the open map and reading the answer as
// it streams in; the outline that may go with a question; citation links.
import { apiUrl } from '../core/api';
import { useLangStore, type Lang } from '../core/i18n';
import { webAddress } from '../core/links';
import type { NodeRecord, ProposalType } from '../core/records';
import { engineErrorOf } from '../core/request';
import { readEventStream } from '../core/stream';

export interface MapContext {
  mapId: string;
  include: 'titles' | 'titles+content';
  confirmed: true;
  focusNodeId?: string;
  cosmoSummary?: string;
}

export interface HistoryMessage {
  role: 'user' | 'assistant';
  content: string;
}

/** A question as the panel composes it; `lang` is added in front when sent. */
export interface QuestionBody {
  provider: string;
  model: string;
  question: string;
  draft?: true;
  webSearchQuery?: string;
  webSearchDeep?: true;
  mapContext?: MapContext;
  documentSummary?: string;
  history: HistoryMessage[];
}

/** One proposal of an answer, as the panel keeps it. */
export interface AssistantProposal {
  key: number;
  proposalType: ProposalType;
  status: 'pending' | 'accepted' | 'rejected';
  title?: string;
  parentTitle?: string;
  parentNodeId?: string;
  ref?: string;
  nodeId?: string;
  markdown?: string;
  note?: string;
  sourceUrl?: string;
  sourceTitle?: string;
  quote?: string;
  mode?: 'append' | 'replace';
}

const PROPOSAL_TEXTS = ['title', 'parentTitle', 'parentNodeId', 'ref', 'nodeId', 'markdown', 'note', 'sourceUrl', 'sourceTitle', 'quote'] as const;

/** The record of a proposal event, or null for a kind the panel does not know. */
export function proposalOf(event: Record<string, unknown>, key: number): AssistantProposal | null {
  const kind = event.proposalType;
  if (kind !== 'node' && kind !== 'content' && kind !== 'citation') return null;
  const proposal: AssistantProposal = { key, proposalType: kind, status: 'pending' };
  for (const name of PROPOSAL_TEXTS) {
    const value = event[name];
    if (typeof value === 'string') proposal[name] = value;
  }
  if (event.mode === 'append' || event.mode === 'replace') proposal.mode = event.mode;
  return proposal;
}

/**
 * Tells the engine the user's decision on a proposal it keeps (named by the
 * proposal's `ref`). Nothing waits for it and a failure changes nothing in the
 * panel: the decision itself is already made in the map.
 */
export function reportDecision(proposal: AssistantProposal, status: 'accepted' | 'rejected'): void {
  if (!proposal.ref) return;
  void fetch(apiUrl('/api/ai/proposals/' + encodeURIComponent(proposal.ref)), {
    method: 'PATCH',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ status }),
  }).catch(() => undefined);
}

/** Whether a web-search provider is configured: a readable configuration naming one; anything else counts as no. */
export async function webSearchAvailable(): Promise<boolean> {
  try {
    const res = await fetch(apiUrl('/api/sources/config'));
    const body = res.ok ? ((await res.json()) as { config?: { provider?: unknown } } | null) : null;
    const provider = body?.config?.provider;
    return typeof provider === 'string' && provider !== '' && provider !== 'disabled';
  } catch {
    return false;
  }
}

/** Chat models of a listing: names mentioning "embed" in any letter case are left out. */
export function chatModels(models: unknown): string[] {
  return Array.isArray(models) ? models.filter((m): m is string => typeof m === 'string' && !/embed/i.test(m)) : [];
}

/** The `error` of a failing answer's JSON body, or null when it has none. */
export async function failingAnswerError(res: Response): Promise<Record<string, unknown> | null> {
  try {
    return engineErrorOf(await res.json());
  } catch {
    return null;
  }
}

/** Thrown when the question fails before its answer streams. */
export class QuestionError extends Error {}

/**
 * Sends one question and hands each event of the answer to `onEvent`, in
 * arrival order. Completes when the answer ends; a failing answer fails with
 * the engine's message as it is, else "HTTP <status>".
 */
export async function streamAnswer(body: QuestionBody, onEvent: (event: unknown) => void): Promise<void> {
  const lang: Lang = useLangStore.getState().lang;
  const res = await fetch(apiUrl('/api/ai/qa'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ lang, ...body }),
  });
  if (!res.ok || !res.body) {
    const message = (await failingAnswerError(res))?.message;
    throw new QuestionError(message !== undefined && message !== null ? String(message) : `HTTP ${res.status}`);
  }
  await readEventStream(res.body, onEvent);
}

const OUTLINE_HEADER = "Documento corrente (outline per l'assistente):";
const OUTLINE_MAX = 8000;
const OUTLINE_KEEP = 7997;

/**
 * A text longer than `max` UTF-16 units as its first `keep` units and "…",
 * never cut inside a surrogate pair.
 */
export function cutText(text: string, max: number, keep: number): string {
  if (text.length <= max) return text;
  let end = keep;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return `${text.slice(0, end)}…`;
}

/** The map as an indented outline with content and note markers. */
export function documentOutlineSummary(nodes: ReadonlyMap<string, NodeRecord>): string {
  const children = new Map<string | null, NodeRecord[]>();
  for (const node of nodes.values()) {
    const parent = node.parentId && nodes.has(node.parentId) ? node.parentId : null;
    const list = children.get(parent);
    if (list) list.push(node);
    else children.set(parent, [node]);
  }
  const lines = [OUTLINE_HEADER];
  const walk = (node: NodeRecord, depth: number) => {
    const content = node.contentJson as { markdown?: unknown; notes?: unknown } | null | undefined;
    let line = `${'  '.repeat(depth)}- ${node.title}`;
    if (typeof content?.markdown === 'string' && content.markdown.length > 0) line += ' [contenuto]';
    const notes = Array.isArray(content?.notes) ? content.notes.length : 0;
    if (notes >= 1) line += ` [${notes} ${notes === 1 ? 'nota' : 'note'}]`;
    lines.push(line);
    for (const child of children.get(node.id) ?? []) walk(child, depth + 1);
  };
  for (const top of children.get(null) ?? []) walk(top, 0);
  return cutText(lines.join('\n'), OUTLINE_MAX, OUTLINE_KEEP);
}

/** A link destination that survives spaces and brackets in the address. */
function destination(url: string): string {
  return `<${url.replace(/[<> ]/g, (c) => encodeURIComponent(c))}>`;
}

/**
 * The answer with each marker "[n]" (1 ≤ n ≤ the number of sources) turned
 * into a link to the n-th source; only web (http/https) sources become links.
 */
export function markdownCitationLinks(answer: string, sources: ReadonlyArray<{ title: string; url: string }>): string {
  if (sources.length === 0) return answer;
  return answer.replace(/\[(\d+)\]/g, (marker, digits: string) => {
    const n = Number(digits);
    const url = n >= 1 && n <= sources.length ? webAddress(sources[n - 1]!.url) : null;
    return url ? `[${marker}](${destination(url)})` : marker;
  });
}
