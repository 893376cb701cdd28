import { APP_ICON, ICON_SIZES } from './branding';
import { activeText } from './i18n/translations';

/** The whole window in the theme's background with the pulsing product icon. */
export function LoadingScreen() {
  return (
    <div className="flex h-screen w-screen items-center justify-center bg-background">
      <img
        src={APP_ICON}
        alt={activeText('loading_image')}
        width={ICON_SIZES.loading.width}
        height={ICON_SIZES.loading.height}
        className="animate-pulse"
      />
    </div>
  );
}
