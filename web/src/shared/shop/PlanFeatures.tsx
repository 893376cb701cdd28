// A plan's features: rich text for HTML content, else one line each with a tick or a cross.

import { Check, X } from 'lucide-react';

import { PanelHtml } from '../html/PanelHtml';
import type { PlanContent } from './planUtils';

export function PlanFeatures({ content, className }: { content: PlanContent; className?: string }) {
  if (content.type === 'html') return <PanelHtml html={content.features[0]?.text ?? ''} className={className} />;
  if (content.features.length === 0) return <div className={className}>&nbsp;</div>;
  return (
    <ul className={className}>
      {content.features.map((feature, index) => (
        <li key={index} data-support={feature.support} className="flex items-start gap-2 py-0.5 text-sm">
          {feature.support ? (
            <Check className="mt-0.5 h-4 w-4 shrink-0 text-green-500" aria-hidden />
          ) : (
            <X className="mt-0.5 h-4 w-4 shrink-0 text-red-500/50" aria-hidden />
          )}
          <span className={feature.support ? '' : 'text-muted-foreground line-through'}>{feature.text}</span>
        </li>
      ))}
    </ul>
  );
}
