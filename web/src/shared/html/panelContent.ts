// The panel's notices are written in Markdown, with HTML allowed inside (the panel's editor takes
// both, and a notice may be HTML alone). Both become HTML here and then pass the one sanitiser:
// nothing the panel writes reaches the page without it.

import { Marked } from 'marked';

import { sanitizeHtml } from './sanitize';

const markdown = new Marked({ gfm: true, breaks: true, async: false });

/** The notice's Markdown and HTML as safe HTML ('' for none). */
export function renderPanelContent(content: string | null | undefined): string {
  if (!content) return '';
  let html: string;
  try {
    html = markdown.parse(content, { async: false });
  } catch {
    // A text the renderer cannot read is shown as the text it is.
    return sanitizeHtml(escapeText(content));
  }
  return sanitizeHtml(html).trim();
}

/** What a reader sees of the notice, as one line of plain text (markup and spacing gone). */
export function panelContentText(content: string | null | undefined): string {
  const safe = renderPanelContent(content);
  if (safe === '') return '';
  const holder = document.createElement('template');
  holder.innerHTML = safe;
  return (holder.content.textContent ?? '').replace(/\s+/g, ' ').trim();
}

function escapeText(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/\n/g, '<br>');
}
