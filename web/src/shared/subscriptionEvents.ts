// A page-wide signal that the subscription or the user's record changed, and the outcome of a
// download of the subscription made outside the node lists (the one after sign-in).

type Listener = () => void;
/** Null for a download that succeeded, else the failure the back end gave. */
type DownloadListener = (failure: unknown) => void;

const listeners = new Set<Listener>();
const downloadListeners = new Set<DownloadListener>();

export const subscriptionEvents = {
  subscribe(listener: Listener): () => void {
    // A wrapper per subscription, so one function subscribed twice is told twice and each
    // unsubscribe removes only its own.
    const entry: Listener = () => listener();
    listeners.add(entry);
    return () => {
      listeners.delete(entry);
    };
  },
  emit(): void {
    for (const listener of [...listeners]) listener();
  },
  onDownload(listener: DownloadListener): () => void {
    const entry: DownloadListener = (failure) => listener(failure);
    downloadListeners.add(entry);
    return () => {
      downloadListeners.delete(entry);
    };
  },
  downloaded(failure: unknown = null): void {
    for (const listener of [...downloadListeners]) listener(failure);
  },
};
