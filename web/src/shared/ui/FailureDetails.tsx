// The back end's own text of a failure, folded away under a "View details" button: the notice
// around it says the cause in the page's language.

import { useState } from 'react';

import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { mergeClassNames } from '../format';

export interface FailureDetailsProps {
  /** The text to fold away (code, message, details); nothing is drawn without one. */
  text?: string;
  /** The prefix of the test ids: `<id>-toggle` and `<id>-details`. */
  testId: string;
  className?: string;
}

export function FailureDetails({ text, testId, className }: FailureDetailsProps) {
  const { t } = useLanguage();
  const [open, setOpen] = useState(false);
  if (!text) return null;
  return (
    <div className={mergeClassNames('flex flex-col items-center gap-1', className)}>
      <button
        type="button"
        data-testid={`${testId}-toggle`}
        aria-expanded={open}
        className="rounded-full px-2.5 py-0.5 text-xs font-medium text-muted-foreground hover:bg-secondary/80 hover:text-foreground"
        onClick={() => setOpen((value) => !value)}
      >
        {t(open ? 'hide_details' : 'view_details')}
      </button>
      {open && (
        <pre data-testid={`${testId}-details`} className="max-h-28 w-full overflow-auto text-left text-xs break-all whitespace-pre-wrap text-muted-foreground">
          {text}
        </pre>
      )}
    </div>
  );
}
