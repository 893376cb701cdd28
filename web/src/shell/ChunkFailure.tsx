// A chunk of the pages that fails to arrive (the bridge's connection broke while it was being
// fetched, the program was updated under an open page) made React drop the whole tree: a blank
// window, or the first document's sign-in copy that no script would ever serve. The boundary
// shows what happened and a retry instead; any other error goes on as before.

import { Component, type ReactNode } from 'react';

import { removeFirstScreen } from './firstScreenForm';
import { useLanguage } from './i18n/LanguageProvider';

/** The browsers' failures of a dynamic import, and Vite's of a chunk's style sheet. */
export function isChunkLoadFailure(error: unknown): boolean {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return (
    // Chromium, and Firefox
    /Failed to fetch dynamically imported module|error loading dynamically imported module/i.test(message) ||
    // WebKit (the desktop window)
    /Importing a module script failed/i.test(message) ||
    // Vite's preload helper, for a chunk's style sheet or a dependency it fetches first
    /Unable to preload CSS/i.test(message)
  );
}

function ChunkFailureScreen({ onRetry }: { onRetry: () => void }) {
  const { t } = useLanguage();
  return (
    <div className="flex h-screen w-screen flex-col items-center justify-center gap-4 bg-background p-8 text-center text-foreground" data-testid="chunk-failure">
      <h1 className="text-xl font-semibold">{t('chunk_failed_title')}</h1>
      <p className="max-w-md text-sm text-muted-foreground">{t('chunk_failed_text')}</p>
      <button
        type="button"
        data-testid="chunk-retry"
        onClick={onRetry}
        className="inline-flex h-10 items-center justify-center rounded-lg bg-primary px-4 text-sm font-medium text-primary-foreground hover:bg-primary/90"
      >
        {t('retry')}
      </button>
    </div>
  );
}

interface Props {
  children: ReactNode;
  /** What a retry does; the page is loaded again (a browser may keep a failed module's answer). */
  retry?: () => void;
}

export class ChunkFailureBoundary extends Component<Props, { failure: { error: unknown } | null }> {
  state: { failure: { error: unknown } | null } = { failure: null };

  static getDerivedStateFromError(error: unknown): { failure: { error: unknown } } {
    return { failure: { error } };
  }

  componentDidCatch(error: unknown): void {
    // The copy lies above the pages' root: the message must not stay under it.
    if (isChunkLoadFailure(error)) removeFirstScreen();
  }

  render(): ReactNode {
    const { failure } = this.state;
    if (failure === null) return this.props.children;
    // Not a chunk: on to the root, as without this boundary.
    if (!isChunkLoadFailure(failure.error)) throw failure.error;
    return <ChunkFailureScreen onRetry={this.props.retry ?? (() => window.location.reload())} />;
  }
}
