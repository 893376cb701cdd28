// The one place where HTML that comes from the panel (plan descriptions, notices) is made safe
// to put into the page. The page can call the back end, so nothing the panel sends may run
// script here: no script or style elements, no event attributes, no javascript: links, no
// frames or forms. Every component that shows panel HTML goes through `sanitizeHtml`.

import DOMPurify from 'dompurify';

const FORBIDDEN_TAGS = ['script', 'style', 'iframe', 'frame', 'frameset', 'object', 'embed', 'form', 'input', 'button', 'textarea', 'select', 'link', 'meta', 'base'];

let hooked = false;

function purifier() {
  if (!hooked) {
    // Links from the panel open outside the page, never in its place.
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node instanceof Element && node.tagName === 'A' && node.hasAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    });
    hooked = true;
  }
  return DOMPurify;
}

/** Returns `html` with everything that could run script or reach out of the page removed. */
export function sanitizeHtml(html: string | null | undefined): string {
  if (!html) return '';
  return purifier().sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: FORBIDDEN_TAGS,
    // Classes and ids are the page's own: with them a notice could take the page's styles (a
    // full-window layer over the real screen) or stand in for its elements.
    FORBID_ATTR: ['style', 'srcset', 'formaction', 'class', 'id'],
    ALLOW_DATA_ATTR: false,
  });
}
