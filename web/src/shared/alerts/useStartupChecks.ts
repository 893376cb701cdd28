// What the desktop asks once the application screen is up: an important notice that was not
// shown in the last 12 hours, and whether a newer version is offered.

import { useCallback, useEffect, useState } from 'react';

import { command, type Notice, type OssInitResponse } from '../../shell/backend';
import { BrandingConfig } from '../../shell/branding';
import type { AppView } from '../useAppInit';

export const IMPORTANT_NOTICE_MARK = '【重要】';
export const NOTICE_SHOWN_KEY_PREFIX = 'important_notice_shown_';
export const NOTICE_REPEAT_MS = 43_200_000;
export const STARTUP_CHECK_DELAY_MS = 1000;

export interface UpdateOffer {
  newVersion: string;
  notes: string | null;
  downloadUrl: string | null;
}

export interface StartupFindings {
  notice: Notice | null;
  update: UpdateOffer | null;
}

function readShownAt(storage: Storage, id: number): number | null {
  try {
    const text = storage.getItem(NOTICE_SHOWN_KEY_PREFIX + id);
    if (text === null) return null;
    const value = Number(text);
    return Number.isFinite(value) ? value : null;
  } catch {
    return null;
  }
}

/** The first important notice when it is due again, marked as shown now. */
export async function findDueNotice(storage: Storage = localStorage, now: () => number = Date.now): Promise<Notice | null> {
  const notices = await command('get_notices');
  const notice = Array.isArray(notices) ? notices.find((item) => typeof item?.title === 'string' && item.title.includes(IMPORTANT_NOTICE_MARK)) : undefined;
  if (!notice) return null;
  const shownAt = readShownAt(storage, notice.id);
  const at = now();
  if (shownAt !== null && at - shownAt <= NOTICE_REPEAT_MS) return null;
  try {
    storage.setItem(NOTICE_SHOWN_KEY_PREFIX + notice.id, String(at));
  } catch {
    // a full or refused storage shows the notice again next time, which is the safe side
  }
  return notice;
}

const textOrNull = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);

export async function findUpdate(config: Pick<OssInitResponse, 'version' | 'notes' | 'download'>): Promise<UpdateOffer | null> {
  if (!config.version) return null;
  const answer = await command('check_app_update', { localVersion: BrandingConfig.version, versions: config.version });
  if (!answer?.hasUpdate || !answer.remoteVersion) return null;
  return { newVersion: answer.remoteVersion, notes: textOrNull(config.notes), downloadUrl: textOrNull(config.download) };
}

/** Both checks; a failure of one skips only that one. */
export async function runStartupChecks(
  config: Pick<OssInitResponse, 'version' | 'notes' | 'download'>,
  storage: Storage = localStorage,
  now: () => number = Date.now,
): Promise<StartupFindings> {
  const notice = await findDueNotice(storage, now).catch(() => null);
  const update = await findUpdate(config).catch(() => null);
  return { notice, update };
}

export interface StartupChecksValue {
  notice: Notice | null;
  closeNotice: () => void;
  update: UpdateOffer | null;
  closeUpdate: () => void;
}

/**
 * Runs the checks a second after the application view shows with a configuration present,
 * again after every new sign-in; leaving the view drops a pending run.
 */
export function useStartupChecks(view: AppView, config: OssInitResponse | null): StartupChecksValue {
  const [notice, setNotice] = useState<Notice | null>(null);
  const [update, setUpdate] = useState<UpdateOffer | null>(null);

  useEffect(() => {
    if (view !== 'app' || !config) return;
    let active = true;
    const timer = setTimeout(() => {
      void runStartupChecks(config).then((found) => {
        if (!active) return;
        if (found.notice) setNotice(found.notice);
        if (found.update) setUpdate(found.update);
      });
    }, STARTUP_CHECK_DELAY_MS);
    return () => {
      active = false;
      clearTimeout(timer);
    };
  }, [view, config]);

  const closeNotice = useCallback(() => setNotice(null), []);
  const closeUpdate = useCallback(() => setUpdate(null), []);
  return { notice, closeNotice, update, closeUpdate };
}
