// The compact home tab's title: protected, connecting or unprotected, over a gradient in the
// state's colour.

import { Lock, LockOpen } from 'lucide-react';
import { motion } from 'motion/react';

import { useLanguage } from '../../shell/i18n/LanguageProvider';
import type { ConnectionState } from '../connection/useConnection';
import { mergeClassNames } from '../format';

type Look = 'connected' | 'connecting' | 'unprotected';

const lookOf = (state: ConnectionState): Look => (state === 'connected' || state === 'connecting' ? state : 'unprotected');

const LOOKS: Record<Look, { title: string; subtitle: string; text: string; gradient: string }> = {
  connecting: { title: 'connecting_text', subtitle: 'establishing_tunnel', text: 'text-primary', gradient: 'from-primary/25' },
  connected: { title: 'protected', subtitle: 'connection_secure', text: 'text-accent', gradient: 'from-accent/25' },
  unprotected: { title: 'unprotected', subtitle: 'connect_to_protect', text: 'text-destructive', gradient: 'from-destructive/25' },
};

export function ConnectionHeader({ connectionState }: { connectionState: ConnectionState }) {
  const { t } = useLanguage();
  const look = lookOf(connectionState);
  const style = LOOKS[look];
  // The title and the subtitle are as wide as their text and marked for the map's camera, which
  // keeps the "You" marker and the destination from under them: beside them the map shows.
  return (
    <header data-testid="connection-header" data-state={look} className="relative w-full px-2 pt-4 pb-2 text-center">
      <div className={mergeClassNames('pointer-events-none absolute -inset-x-4 -top-4 h-32 bg-gradient-to-b to-transparent', style.gradient)} />
      <motion.div
        key={look}
        data-covers-map
        className={mergeClassNames('relative mx-auto flex w-fit items-center justify-center gap-2 text-2xl font-bold', style.text)}
        initial={{ opacity: 0, y: -6 }}
        animate={{ opacity: 1, y: 0 }}
        transition={{ duration: 0.25 }}
      >
        {look === 'connecting' && (
          <motion.span animate={{ rotate: 360 }} transition={{ duration: 1.5, repeat: Infinity, ease: 'linear' }}>
            <Lock className="h-6 w-6" aria-hidden />
          </motion.span>
        )}
        {look === 'connected' && (
          <motion.span initial={{ scale: 0 }} animate={{ scale: 1 }} transition={{ type: 'spring', stiffness: 500, damping: 18 }}>
            <Lock className="h-6 w-6" aria-hidden />
          </motion.span>
        )}
        {look === 'unprotected' && <LockOpen className="h-6 w-6" aria-hidden />}
        <span data-testid="connection-title">{t(style.title)}</span>
      </motion.div>
      <p data-covers-map className="relative mx-auto mt-1 w-fit text-sm text-muted-foreground">
        {t(style.subtitle)}
      </p>
    </header>
  );
}
