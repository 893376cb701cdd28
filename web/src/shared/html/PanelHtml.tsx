// Shows HTML that came from the panel, always through the one sanitiser.

import { useMemo } from 'react';

import { mergeClassNames } from '../format';
import { sanitizeHtml } from './sanitize';

export function PanelHtml({ html, className }: { html: string; className?: string }) {
  const safe = useMemo(() => sanitizeHtml(html), [html]);
  return <div className={mergeClassNames('panel-html', className)} dangerouslySetInnerHTML={{ __html: safe }} />;
}
