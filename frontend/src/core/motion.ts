import { useEffect, type RefObject } from 'react';

/** How long ambient motion goes on after the last input. */
export const IDLE_MS = 6000;

/** The input that counts as the user being there. */
export const INPUT_EVENTS = ['pointermove', 'pointerdown', 'keydown', 'wheel', 'touchstart'] as const;

/** Whether the user asked the system for reduced motion. */
export function reducedMotionAsked(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

/**
 * Stops the animations under an element where they stand: each keeps its
 * current frame as a plain style and is let go of, so nothing is redrawn and
 * the browser drops the layers it kept for them. The attribute pauses them
 * through the style sheet where animations cannot be reached from script.
 */
export function freezeMotion(el: HTMLElement): void {
  el.dataset.motion = 'still';
  if (typeof el.getAnimations !== 'function') return;
  for (const animation of el.getAnimations({ subtree: true })) {
    try {
      animation.pause();
      animation.commitStyles();
    } catch {
      // An element that is not rendered has no frame to keep.
    }
    animation.cancel();
  }
}

/**
 * Ambient motion under `ref` plays once the element is shown and stops for
 * good at the first of: the end of its animations, `idleMs` without input,
 * the window hidden, or reduced motion asked (then it never starts). Showing
 * the element anew starts it again.
 */
export function useAmbientMotion(ref: RefObject<HTMLElement | null>, idleMs = IDLE_MS): void {
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const reduce = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let listening = false;

    const release = () => {
      clearTimeout(timer);
      if (!listening) return;
      listening = false;
      for (const type of INPUT_EVENTS) window.removeEventListener(type, arm);
      document.removeEventListener('visibilitychange', onVisibility);
      reduce?.removeEventListener?.('change', onReduce);
    };
    const stop = () => {
      release();
      freezeMotion(el);
    };
    function arm() {
      clearTimeout(timer);
      timer = setTimeout(stop, idleMs);
    }
    function onVisibility() {
      if (document.hidden) stop();
    }
    function onReduce() {
      if (reduce?.matches) stop();
    }

    if (document.hidden || reduce?.matches) {
      freezeMotion(el);
      return;
    }
    el.dataset.motion = 'on';
    listening = true;
    for (const type of INPUT_EVENTS) window.addEventListener(type, arm, { passive: true });
    document.addEventListener('visibilitychange', onVisibility);
    reduce?.addEventListener?.('change', onReduce);
    arm();
    return release;
  }, [ref, idleMs]);
}
