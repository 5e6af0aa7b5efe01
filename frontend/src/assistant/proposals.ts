// Applying what the assistant proposes, through the map store and the
// research client; each function says whether the change was made.
import { translate } from '../core/i18n';
import { errorMessage } from '../core/errors';
import { researchApi } from '../research/api';
import { nodeMarkdown, nodeNotes } from '../plan/geometry';
import { useMapStore } from '../plan/store';
import type { AssistantProposal } from './client';

/** The current markdown followed by a blank line and the addition; the addition alone when there is none. */
export function appendMarkdown(current: string, addition: string): string {
  return current === '' ? addition : `${current}\n\n${addition}`;
}

/** A node of the open map, or null after the error notice that it is gone. */
function nodeInMap(nodeId: string) {
  const store = useMapStore.getState();
  const node = store.nodes.get(nodeId);
  if (!node) store.notify(translate('assistant.proposalNodeMissing'), 'error');
  return node ?? null;
}

/** Applies one proposal; false leaves it pending (a notice has said why, or it lacks what it needs). */
export async function applyProposal(p: AssistantProposal): Promise<boolean> {
  const store = useMapStore.getState();
  switch (p.proposalType) {
    case 'node': {
      if (!p.parentNodeId || !p.title) return false;
      // The parent must be a node of the open map.
      if (!nodeInMap(p.parentNodeId)) return false;
      const created = await store.createNode({
        parentId: p.parentNodeId,
        title: p.title,
        ...(p.markdown ? { contentJson: { markdown: p.markdown } } : {}),
      });
      if (!created) return false;
      store.notify(translate('assistant.nodeProposalCreated'));
      return true;
    }
    case 'content': {
      if (!p.nodeId || !p.markdown) return false;
      const node = nodeInMap(p.nodeId);
      if (!node) return false;
      const replace = p.mode === 'replace';
      const markdown = replace ? p.markdown : appendMarkdown(nodeMarkdown(node.contentJson), p.markdown);
      if (!(await store.saveNodeContent(node.id, markdown, nodeNotes(node.contentJson)))) return false;
      store.notify(translate(replace ? 'assistant.contentReplaced' : 'assistant.contentAdded', { title: node.title }));
      return true;
    }
    case 'citation': {
      if (!p.nodeId || !p.sourceUrl || !p.quote) return false;
      // Cited only on a node of the open map, as content is.
      if (!nodeInMap(p.nodeId)) return false;
      try {
        const { source } = await researchApi.visit(p.sourceUrl, p.sourceTitle ?? '');
        await researchApi.cite({ nodeId: p.nodeId, sourceId: source.id, quote: p.quote, locator: null });
      } catch (err) {
        store.notify(translate('assistant.citationFailed', { message: errorMessage(err) }), 'error');
        return false;
      }
      store.notify(translate('assistant.citationAccepted'));
      return true;
    }
  }
}
