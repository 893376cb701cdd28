export { default } from './DesktopShell';
