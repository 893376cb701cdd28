// The proxy mode card of the advanced tab: one button per mode of `useProxyMode`.

export function ProxyModeCard() {
  return null;
}
