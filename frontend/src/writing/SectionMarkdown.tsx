import { memo, useEffect, useRef, useState } from 'react';
import { MarkdownView } from '../core/MarkdownView';

/** Sections whose text is drawn at once, before any is seen: the first screen. */
export const EAGER_SECTIONS = 24;
/** Sections drawn per step while the rest wait for the page to be idle. */
const SECTIONS_PER_STEP = 40;
/** How far beyond the visible part a section is drawn before it scrolls in. */
const AHEAD = '1200px 0px';

/** Draws waiting sections a few at a time, so the view stays responsive and every text is soon in the page (find, print). */
const waiting: Array<() => void> = [];
let stepping = false;
function step() {
  for (const draw of waiting.splice(0, SECTIONS_PER_STEP)) draw();
  if (waiting.length > 0) setTimeout(step, 16);
  else stepping = false;
}
function later(draw: () => void): () => void {
  waiting.push(draw);
  if (!stepping) {
    stepping = true;
    setTimeout(step, 16);
  }
  return () => {
    const i = waiting.indexOf(draw);
    if (i >= 0) waiting.splice(i, 1);
  };
}

/** A rough height for a section's text before it is drawn, so the scroll bar and jumps stay close. */
const guessHeight = (text: string) => `${Math.max(1, Math.ceil(text.length / 90)) * 1.6}em`;

/**
 * A section's Markdown, drawn once its text changes and not on every redraw
 * of the document; past the first screen it is drawn when it comes near the
 * visible part, or a little later when the page is idle.
 */
export const SectionMarkdown = memo(function SectionMarkdown({ text, eager }: { text: string; eager: boolean }) {
  const [drawn, setDrawn] = useState(eager || typeof IntersectionObserver === 'undefined');
  const spot = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (drawn) return;
    const el = spot.current;
    if (!el) return;
    const draw = () => setDrawn(true);
    const observer = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && draw(), { rootMargin: AHEAD });
    observer.observe(el);
    const cancel = later(draw);
    return () => {
      observer.disconnect();
      cancel();
    };
  }, [drawn]);

  if (!drawn) return <div ref={spot} data-testid="doc-section-pending" style={{ minHeight: guessHeight(text) }} />;
  return <MarkdownView text={text} />;
});
