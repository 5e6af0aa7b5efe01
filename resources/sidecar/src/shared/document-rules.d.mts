export interface RuleNode {
  id: string;
  parentId: string | null;
  positionX: number;
  positionY: number;
  title: string;
  contentJson?: unknown;
}
export interface RuleCitation {
  id: string;
  nodeId: string;
  sourceId: string;
  sourceUrl: string;
  sourceTitle: string;
  quote: string;
  locator: string | null;
  createdAt: string;
}
export interface DocumentWords {
  noteLabel: string;
  notesTitle: string;
  sourceLabel: string;
  bibliography: string;
  citedIn: string;
  quoteOpen: string;
  quoteClose: string;
  page: string;
}
export const DOCUMENT_WORDS: Record<'it' | 'en', DocumentWords>;
export const DEEPEST_HEADING_DEPTH: number;
export function headingLevel(depth: number): number | null;
export function siblingOrder(a: RuleNode, b: RuleNode): number;
export function sortedTree<T extends RuleNode>(nodes: readonly T[], rootId: string | null, attached: (n: T) => boolean): { children: Map<string, T[]>; tops: T[] };
export function documentOrder<T extends RuleNode>(nodes: readonly T[], rootId: string | null): Array<{ node: T; depth: number }>;
export interface Footnote<C extends RuleCitation = RuleCitation> {
  n: number;
  citation: C;
}
export function documentFootnotes<C extends RuleCitation>(order: ReadonlyArray<{ node: { id: string } }>, citations: readonly C[]): Array<Footnote<C>>;
export interface BibliographyEntry {
  sourceId: string;
  url: string;
  title: string;
  fns: number[];
}
export function documentBibliography(footnotes: ReadonlyArray<Footnote>): BibliographyEntry[];
export function isWebLink(url: unknown): boolean;
export function contentMarkdown(content: unknown): string;
export function contentNotes(content: unknown): string[];
export interface DocumentSection<T> {
  node: T;
  depth: number;
  level: number | null;
  markdown: string;
  notes: string[];
  footnotes: number[];
}
export function buildDocument<T extends RuleNode, C extends RuleCitation>(
  nodes: readonly T[],
  rootId: string | null,
  citations: readonly C[],
): { sections: Array<DocumentSection<T>>; footnotes: Array<Footnote<C>>; bibliography: BibliographyEntry[] };
