// A component whose code is a chunk of its own, like React's `lazy`, that renders at once when
// the chunk has already arrived. `lazy` suspends on its first render even then, and React holds
// back the content that replaces a fallback for up to 300 ms after the fallback appeared: each
// screen of the start paid that on top of its download.

import { createElement, lazy, useState, type ComponentType } from 'react';

export interface Preloadable<P extends object> {
  /** Renders the component; suspends (as `lazy` does) only while its chunk is still loading. */
  Component: ComponentType<P>;
  /** Starts fetching the chunk; the same request however often it is called. */
  preload: () => Promise<void>;
}

export function preloadable<P extends object>(load: () => Promise<{ default: ComponentType<P> }>): Preloadable<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<{ default: ComponentType<P> }> | null = null;
  const fetchChunk = () => {
    pending ??= load().then(
      (module) => {
        loaded = module.default;
        return module;
      },
      (failure: unknown) => {
        // A later render asks again (the network may be back).
        pending = null;
        throw failure;
      },
    );
    return pending;
  };
  const Lazy = lazy(fetchChunk);
  function Component(props: P) {
    // Chosen once per mount: switching from the lazy wrapper to the loaded component later
    // would remount the subtree and drop its state.
    const [type] = useState<ComponentType<P>>(() => loaded ?? (Lazy as unknown as ComponentType<P>));
    return createElement(type, props);
  }
  return { Component, preload: () => fetchChunk().then(() => undefined) };
}
