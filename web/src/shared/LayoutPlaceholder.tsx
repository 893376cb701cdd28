// The stand-in view each layout shows until its screens exist: the product, and the language
// and theme pickers (which already work through the shared providers).

import { APP_ICON, BrandingConfig, LANGUAGE_OPTIONS, useLanguage, useThemeContext, type LayoutKind } from '../shell';

export function LayoutPlaceholder({ layout }: { layout: LayoutKind }) {
  const { language, setLanguage, t } = useLanguage();
  const { themeIndex, setThemeIndex, themes } = useThemeContext();

  return (
    <main
      data-layout={layout}
      className="flex h-screen w-screen flex-col items-center justify-center gap-6 bg-background p-6 text-foreground"
    >
      <img src={APP_ICON} alt={BrandingConfig.displayName} width={64} height={64} />
      <h1 className="text-2xl font-semibold">{BrandingConfig.displayName}</h1>
      <p className="text-sm text-muted-foreground">
        {t('version')} {BrandingConfig.version}
      </p>
      <div className="flex w-full max-w-xs flex-col gap-4 rounded-xl border border-border bg-card p-4">
        <label className="flex flex-col gap-1 text-sm">
          <span data-testid="language-label">{t('language')}</span>
          <select
            data-testid="language-picker"
            className="rounded-md border border-input bg-secondary px-2 py-1 text-foreground"
            value={language}
            onChange={(event) => setLanguage(event.target.value)}
          >
            {LANGUAGE_OPTIONS.map((option) => (
              <option key={option.code} value={option.code}>
                {option.flag} {option.label}
              </option>
            ))}
          </select>
        </label>
        <label className="flex flex-col gap-1 text-sm">
          <span data-testid="theme-label">{t('theme')}</span>
          <select
            data-testid="theme-picker"
            className="rounded-md border border-input bg-secondary px-2 py-1 text-foreground"
            value={themeIndex}
            onChange={(event) => setThemeIndex(Number(event.target.value))}
          >
            {themes.map((theme, index) => (
              <option key={theme.id} value={index}>
                {theme.name}
              </option>
            ))}
          </select>
        </label>
      </div>
    </main>
  );
}
