// The folders under the data folder that the back end refused this run (a link another account
// planted, or another account's folder), each named with what to do. Without it the refusal of
// the log folder or of the web view's storage shows only in the terminal, or nowhere: the client
// runs on without a day log, or with pages that forget everything. A refused data folder itself
// also says that the client keeps nothing and runs on its defaults.

import { FolderX, X } from 'lucide-react';
import { useEffect, useState } from 'react';

import { command, type RefusedFolder } from '../../shell/backend';
import { useLanguage } from '../../shell/i18n/LanguageProvider';

function isRefusedFolder(value: unknown): value is RefusedFolder {
  if (typeof value !== 'object' || value === null) return false;
  const { path, reason, data_folder: dataFolder } = value as Record<string, unknown>;
  return (
    typeof path === 'string' &&
    (reason === 'link' || reason === 'foreign_owner') &&
    (dataFolder === undefined || typeof dataFolder === 'boolean')
  );
}

/** The folders this run refused; none when the back end cannot say (an older back end, a failed call). */
export async function loadRefusedFolders(): Promise<RefusedFolder[]> {
  try {
    const answer: unknown = await command('get_refused_folders');
    return Array.isArray(answer) ? answer.filter(isRefusedFolder) : [];
  } catch {
    return [];
  }
}

export function RefusedFoldersNotice() {
  const { t, tf } = useLanguage();
  const [folders, setFolders] = useState<RefusedFolder[]>([]);

  useEffect(() => {
    let active = true;
    void loadRefusedFolders().then((found) => {
      if (active) setFolders(found);
    });
    return () => {
      active = false;
    };
  }, []);

  if (folders.length === 0) return null;
  return (
    <div className="pointer-events-none fixed inset-x-4 bottom-4 z-[70] mx-auto flex max-w-lg flex-col gap-2" data-testid="refused-folders">
      {/* On the theme's own ground first: the sign-in screen's dark half would otherwise show
          through the tint and swallow the light theme's dark text. */}
      <div role="alert" className="pointer-events-auto overflow-hidden rounded-xl border border-red-500/40 bg-background text-sm text-foreground shadow-lg">
        <div className="flex gap-3 bg-red-500/15 px-4 py-3">
          <FolderX className="mt-0.5 h-4 w-4 shrink-0 text-red-500" aria-hidden />
          <div className="min-w-0 flex-1">
            <p className="font-semibold">{t('folder_refused_title')}</p>
            {folders.map((folder) => (
              <p key={folder.path} className="mt-1 break-words" data-refused-path={folder.path}>
                {tf(folder.reason === 'link' ? 'folder_refused_link' : 'folder_refused_foreign', { path: folder.path })}
                {folder.data_folder === true && <span data-refused-data-folder>{` ${t('folder_refused_data')}`}</span>}
              </p>
            ))}
          </div>
          <button
            type="button"
            aria-label={t('dismiss')}
            onClick={() => setFolders([])}
            className="shrink-0 self-start rounded-md p-1 opacity-70 hover:bg-black/10 hover:opacity-100"
          >
            <X className="h-3.5 w-3.5" aria-hidden />
          </button>
        </div>
      </div>
    </div>
  );
}
