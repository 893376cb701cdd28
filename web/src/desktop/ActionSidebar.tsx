// The right column: panel switches, the support chat and the settings.

import { Headset, Link2, ListChecks, Settings, Wrench, Gift } from 'lucide-react';
import type { ComponentType } from 'react';

import { useKeyedText, useLanguage } from '../shell/i18n/LanguageProvider';
import { mergeClassNames } from '../shared/format';
import { supportShown, useOssConfig } from '../shared/OssConfig';
import { FitGroup, FitText } from '../shared/ui/FitText';
import { openSupportChat } from './openSupportChat';

export interface ActionSidebarProps {
  currentView: string;
  onViewChange: (panel: string) => void;
  userEmail?: string;
  userUuid?: string;
}

interface Item {
  id: string;
  label: string;
  icon: ComponentType<{ className?: string }>;
  action: () => void;
}

function SidebarButton({ item, active }: { item: Item; active: boolean }) {
  const Icon = item.icon;
  return (
    <button
      type="button"
      aria-label={item.label}
      aria-pressed={active}
      data-action={item.id}
      onClick={item.action}
      className={mergeClassNames(
        'flex w-24 flex-col items-center gap-1 rounded-xl py-2 text-xs text-muted-foreground transition-colors hover:bg-secondary hover:text-foreground',
        active && 'bg-primary/15 text-primary hover:bg-primary/20 hover:text-primary',
      )}
    >
      <Icon className="h-5 w-5" />
      {/* Never shrunk: at the automatic zoom's floor its 12 px still read as 10 px; a long
          label wraps onto a second line instead. */}
      <FitText minScale={1} className="line-clamp-2 w-full px-0.5 text-center leading-tight break-words hyphens-auto">
        {item.label}
      </FitText>
    </button>
  );
}

export function ActionSidebar({ currentView, onViewChange, userEmail, userUuid }: ActionSidebarProps) {
  const { t } = useLanguage();
  const tk = useKeyedText();
  const { config, buildChatUrl } = useOssConfig();
  const items: Item[] = [
    { id: 'rules', label: tk('port_forwarding', '规则'), icon: ListChecks, action: () => onViewChange('rules') },
    { id: 'connections', label: t('kill_switch'), icon: Link2, action: () => onViewChange('connections') },
  ];
  if (supportShown(config?.uiControl)) {
    items.push({
      id: 'support',
      label: tk('contact_support', '在线客服'),
      icon: Headset,
      action: () => void openSupportChat(buildChatUrl(userEmail, userUuid)),
    });
  }
  items.push(
    { id: 'invite', label: tk('invite', '我的邀请'), icon: Gift, action: () => onViewChange('invite') },
    { id: 'proxy-tools', label: t('proxy_tools'), icon: Wrench, action: () => onViewChange('proxy-tools') },
  );
  const settings: Item = { id: 'settings', label: t('settings'), icon: Settings, action: () => onViewChange('settings') };
  return (
    <nav
      aria-label={t('secondary_navigation')}
      data-testid="action-sidebar"
      className="flex h-full w-[104px] shrink-0 flex-col items-center gap-1 border-l border-border bg-card/40 pt-10 pb-4"
    >
      {/* One type size for the column: a label that needs smaller type makes them all smaller. */}
      <FitGroup>
        {items.map((item) => (
          <SidebarButton key={item.id} item={item} active={currentView === item.id} />
        ))}
        <div className="flex-1" />
        <SidebarButton item={settings} active={currentView === 'settings'} />
      </FitGroup>
    </nav>
  );
}
