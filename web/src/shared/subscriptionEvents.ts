// A page-wide signal that the subscription or the user's record changed.

type Listener = () => void;

const listeners = new Set<Listener>();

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
};
