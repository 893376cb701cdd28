// Shows HTML that came from the panel, always through the one sanitiser.

import { useMemo } from 'react';

import { mergeClassNames } from '../format';
import { renderPanelContent } from './panelContent';
import { sanitizeHtml } from './sanitize';

export function PanelHtml({ html, className }: { html: string; className?: string }) {
  const safe = useMemo(() => sanitizeHtml(html), [html]);
  return <div className={mergeClassNames('panel-html', className)} dangerouslySetInnerHTML={{ __html: safe }} />;
}

// The page's reset styles take the look of headings, lists, links and code away; these give it
// back inside the panel's content.
export const PANEL_CONTENT_STYLE =
  'leading-relaxed break-words [&_a]:text-primary [&_a]:underline [&_blockquote]:border-l-2 [&_blockquote]:border-border [&_blockquote]:pl-3 [&_code]:rounded [&_code]:bg-secondary [&_code]:px-1 [&_h1]:mb-2 [&_h1]:text-base [&_h1]:font-semibold [&_h2]:mb-2 [&_h2]:font-semibold [&_h3]:mb-1 [&_h3]:font-semibold [&_hr]:my-2 [&_hr]:border-border [&_img]:h-auto [&_img]:max-w-full [&_li]:ml-4 [&_ol]:mb-2 [&_ol]:list-decimal [&_p]:mb-2 [&_p:last-child]:mb-0 [&_pre]:overflow-x-auto [&_strong]:font-semibold [&_table]:max-w-full [&_ul]:mb-2 [&_ul]:list-disc';

/** The panel's Markdown or HTML (a notice), rendered and sanitised. */
export function PanelContent({ content, className, testId }: { content: string; className?: string; testId?: string }) {
  const safe = useMemo(() => renderPanelContent(content), [content]);
  return <div data-testid={testId} className={mergeClassNames('panel-html', PANEL_CONTENT_STYLE, className)} dangerouslySetInnerHTML={{ __html: safe }} />;
}
