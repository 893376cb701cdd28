// The account read again from the panel after the user changed it here: an order completed, a
// gift card redeemed. The back end keeps its copy of the record for a minute and refreshes it on
// its own only every minute, so without this the screens that show the plan, the traffic and the
// expiry would go on showing the account as it was before the purchase until then.

import { command, type UserInfo } from '../../shell/backend';

type Listener = (user: UserInfo) => void;

const listeners = new Set<Listener>();

/** Hears every record read again; the holder of the page's account record keeps it. */
export function onAccountRead(listener: Listener): () => void {
  const entry: Listener = (user) => listener(user);
  listeners.add(entry);
  return () => {
    listeners.delete(entry);
  };
}

/**
 * Drops the back end's copy of the record and reads it from the panel; every listener gets the
 * answer. Null when the panel could not be asked: the periodic refresh catches up then.
 */
export async function readAccountAgain(): Promise<UserInfo | null> {
  let user: UserInfo;
  try {
    user = await command('refresh_user_info');
  } catch {
    return null;
  }
  for (const listener of [...listeners]) listener(user);
  return user;
}
