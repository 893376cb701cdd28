import { APP_ICON, ICON_SIZES } from './branding';

/** The whole window in the theme's background with the pulsing product icon. */
export function LoadingScreen() {
  return (
    <div className="flex h-screen w-screen items-center justify-center bg-background">
      <img
        src={APP_ICON}
        alt="Loading"
        width={ICON_SIZES.loading.width}
        height={ICON_SIZES.loading.height}
        className="animate-pulse"
      />
    </div>
  );
}
