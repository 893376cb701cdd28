// The compact frame's tab bar: four equal buttons above the bottom safe area.

import { Globe, House, Settings, ShoppingCart, type LucideIcon } from 'lucide-react';

import { useLanguage } from '../../shell/i18n/LanguageProvider';
import { mergeClassNames } from '../format';

export type TabId = 'home' | 'countries' | 'shop' | 'settings';

export const TABS: readonly { id: TabId; label: string; icon: LucideIcon }[] = [
  { id: 'home', label: 'nav_home', icon: House },
  { id: 'countries', label: 'nav_nodes', icon: Globe },
  { id: 'shop', label: 'nav_shop', icon: ShoppingCart },
  { id: 'settings', label: 'nav_settings', icon: Settings },
];

export function BottomNav({ activeTab, onTabChange }: { activeTab: TabId; onTabChange: (tab: TabId) => void }) {
  const { t } = useLanguage();
  return (
    <nav
      data-testid="bottom-nav"
      className="shrink-0 border-t border-border bg-card/95 pb-[env(safe-area-inset-bottom)] backdrop-blur-md"
    >
      <div className="grid h-16 grid-cols-4">
        {TABS.map(({ id, label, icon: Icon }) => {
          const active = id === activeTab;
          return (
            <button
              key={id}
              type="button"
              data-tab={id}
              aria-current={active ? 'page' : undefined}
              onClick={() => onTabChange(id)}
              className={mergeClassNames(
                'flex min-w-0 flex-col items-center justify-center gap-1',
                active ? 'text-primary' : 'text-muted-foreground',
              )}
            >
              <Icon className="h-5 w-5" aria-hidden />
              <span className="max-w-full truncate px-1 text-[10px] leading-none">{t(label)}</span>
            </button>
          );
        })}
      </div>
    </nav>
  );
}
