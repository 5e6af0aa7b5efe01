/** Whether a key event is the Space key. */
export function isSpaceKey(event: Pick<KeyboardEvent, 'key'>): boolean {
  return event.key === ' ' || event.key === 'Spacebar';
}

const OWN_SPACE =
  'input, select, textarea, button, a[href], [role="checkbox"], [role="button"], [contenteditable]:not([contenteditable="false"])';

/**
 * Whether Space belongs to the element it goes to: form fields, buttons, links,
 * checkboxes and anything editable keep their Space; elsewhere it pauses the motion.
 */
export function keepsSpace(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.closest(OWN_SPACE)) return true;
  return target instanceof HTMLElement && target.isContentEditable === true;
}
