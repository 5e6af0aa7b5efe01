/** The texts that stand for a node, a source and a media file when embedded or ranked. */

import { isPlainObject } from '../validate.mjs';

/**
 * A node's own words: title, markdown and notes, one per line.
 * @param {{ title: string, content_json: string }} node
 */
export function nodeText(node) {
  /** @type {unknown} */
  let content = null;
  try {
    content = JSON.parse(node.content_json);
  } catch {
    content = null;
  }
  const parts = [node.title];
  if (isPlainObject(content)) {
    if (typeof content.markdown === 'string') parts.push(content.markdown);
    if (Array.isArray(content.notes)) for (const note of content.notes) if (typeof note === 'string') parts.push(note);
  }
  return parts.join('\n');
}
