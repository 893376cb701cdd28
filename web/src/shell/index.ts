// What the entry module offers every layout.
export { invoke, listen, currentWindow, type UnlistenFn, type BackendEvent, type WindowHandle } from './ipc';
export { command, onEvent } from './backend';
export {
  loadPlatformInfo,
  isDesktopPlatform,
  isMacPlatform,
  isAndroidPlatform,
  DEFAULT_PLATFORM_INFO,
  type PlatformInfo,
  type LayoutKind,
} from './platform';
export { BrandingConfig, APP_ICON, ICON_SIZES } from './branding';
export { useLanguage, LanguageProvider } from './i18n/LanguageProvider';
export { LANGUAGE_OPTIONS, COMPACT_LANGUAGE_OPTIONS, SUPPORTED_LANGUAGES, type LanguageCode } from './i18n/languages';
export { ThemeProvider, useThemeContext } from './theme/ThemeProvider';
export { useTheme } from './theme/useTheme';
export { THEMES, type ThemeDefinition } from './theme/themes';
export { useUiScale, UiScaleProvider } from './scale/UiScaleProvider';
export { SCALE_STEPS } from './scale/uiScale';
export { frontendLogger } from './logger';
