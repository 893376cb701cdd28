// Every back-end command and event the pages use, typed: argument records (camelCase, as the
// back end reads them), results and event payloads. Screens call `command(name, args)` and
// `onEvent(name, handler)` from here rather than the untyped `invoke`/`listen`.

import { invoke, listen, type EventHandler, type UnlistenFn } from './ipc';

// ---------------------------------------------------------------------------------------------
// Records

/** The failure record of a command, as JSON text in the rejection (see parseAppError). */
export interface AppError {
  code: string;
  category: 'core' | 'permission' | 'runtime' | 'network' | 'config' | 'mobile' | 'browser';
  message: string;
  details: string | null;
  timestamp: number;
}

export interface PlatformInfo {
  platform: string;
  os: string;
  arch: string;
  version: string;
  isMobile: boolean;
  isTv: boolean;
  isDesktop: boolean;
}

export interface CountryEntry {
  code: string;
  name: string;
  flag: string;
}

export interface NodeEntry {
  name: string;
  protocol: string;
  server: string;
  port: number;
  countryCode: string;
}

export interface GroupedNodes {
  countries: CountryEntry[];
  nodesByCountry: Record<string, NodeEntry[]>;
  totalCount: number;
  protocolStats: { protocol: string; count: number }[];
}

export interface CoreRule {
  type: string;
  payload: string;
  proxy: string;
  size: number;
}

export interface CustomRules {
  prepend: string[];
  append: string[];
  delete: string[];
}

export interface CoreStatus {
  running: boolean;
  mode: 'Service' | 'Sidecar' | 'NotRunning';
  version: string | null;
  uptime: number | null;
  service_mode: boolean;
}

export interface ProxyGroup {
  name: string;
  type: string;
  now: string;
  all: string[];
  hidden: boolean;
  icon: string;
}

export interface DelayResult {
  name: string;
  delay: number;
}

export interface DelayResults {
  results: DelayResult[];
  successCount: number;
  failedCount: number;
  /** The test's id, as its progress reports name it. */
  testId?: string;
}

export interface ConnectionInfo {
  id: string;
  host: string;
  destinationIp: string;
  destinationPort: string;
  sourceIp: string;
  sourcePort: string;
  network: string;
  connType: string;
  rule: string;
  rulePayload: string;
  chains: string[];
  upload: number;
  download: number;
  uploadSpeed: number;
  downloadSpeed: number;
  start: string;
  processPath?: string;
  dnsMode: string;
}

export interface ConnectionsSnapshot {
  connections: ConnectionInfo[];
  uploadTotal: number;
  downloadTotal: number;
  memory: number;
  count: number;
}

export interface IpInfo {
  ip: string;
  country: string;
  countryCode: string;
  city: string;
  isp: string;
}

export interface ProxyStatus {
  systemProxyEnabled: boolean;
  tunEnabled: boolean;
  mixedPort: number;
  httpPort: number;
  socksPort: number;
  allowLan: boolean;
  /** The port the core was meant to take, present when another program held it. */
  mixedPortInUse?: number;
}

export type ProxyMode = 'rule' | 'global' | 'direct';

export interface PlatformVersions {
  windows?: string | null;
  macos?: string | null;
  android?: string | null;
  ios?: string | null;
}

export interface OssInitResponse {
  bestApi: string;
  apiPath: string;
  crispId: string;
  inviteCode: string;
  isEmailVerify: boolean;
  isInviteForce: boolean;
  emailWhitelistSuffix: string[] | null;
  appDescription: string;
  appUrl: string;
  version: PlatformVersions | null;
  download: unknown;
  notes: unknown;
  uiControl: unknown;
}

export interface UpdateCheck {
  hasUpdate: boolean;
  remoteVersion: string | null;
}

/**
 * Traffic in bytes, times in Unix seconds; `expired_at` null or 0 means no expiry. The back end's
 * record carries every figure; one the pages build after a pairing does not know them: its
 * traffic figures are null and it has no `expired_at` (see knownFigure, expiryKnown).
 */
export interface UserInfo {
  email: string;
  transfer_enable: number | null;
  upload_traffic: number | null;
  download_traffic: number | null;
  expired_at?: number | null;
  plan_id: number | null;
  balance: number | null;
  commission_balance: number | null;
  uuid: string;
  banned: boolean | number;
  subscribe_token?: string;
  subscribe_url?: string;
  reset_day: number | null;
  plan_name: string | null;
}

/** Prices in fen (or null when the period is not sold), traffic in GB. */
export interface Plan {
  id: number;
  name: string;
  show: boolean | number;
  content: string | null;
  transfer_enable: number;
  device_limit: number | null;
  speed_limit: number | null;
  month_price: number | null;
  quarter_price: number | null;
  half_year_price: number | null;
  year_price: number | null;
  two_year_price: number | null;
  three_year_price: number | null;
  onetime_price: number | null;
  [extra: string]: unknown;
}

export type PricePeriod =
  | 'month_price'
  | 'quarter_price'
  | 'half_year_price'
  | 'year_price'
  | 'two_year_price'
  | 'three_year_price'
  | 'onetime_price';

export interface OrderDetail {
  trade_no: string;
  status: 0 | 1 | 2 | 3 | 4;
  period: string;
  total_amount: number;
  balance_amount: number | null;
  discount_amount: number | null;
  created_at: number;
  paid_at: number | null;
  plan: Plan | null;
  [extra: string]: unknown;
}

export interface PaymentMethod {
  id: number;
  name: string;
  payment: string;
  icon: string | null;
  handling_fee_percent: number | string | null;
  handling_fee_fixed: number | null;
  sort: number | null;
  enable: boolean | number;
}

export interface CouponCheck {
  valid: boolean;
  name?: string;
  type?: 1 | 2;
  value?: number;
  error?: string;
}

export interface CheckoutResult {
  payment_type: 'qrcode' | 'redirect' | null;
  data: string | null;
}

export interface GiftCardResult {
  success: boolean;
  type?: 1 | 2 | 3;
  value?: number;
  error?: string;
}

export interface InviteCode {
  id: number;
  user_id: number;
  code: string;
  status: number;
  pv: number;
  created_at: number;
  updated_at: number;
}

export interface InviteData {
  codes: InviteCode[];
  stat: {
    registered_users: number;
    valid_commission: number;
    pending_commission: number;
    commission_rate: number;
    available_commission: number;
  };
}

export interface TrafficLog {
  id: number;
  user_id: number;
  u: number;
  d: number;
  node_id: number;
  rate: string | number;
  server_rate: string | number;
  record_at: number;
  created_at: number;
  updated_at: number;
}

export interface Notice {
  id: number;
  title: string;
  content: string;
  tags: string[] | null;
  img_url: string | null;
  show: boolean | number;
  created_at: number;
  updated_at: number;
}

export type CacheKey = 'plans' | 'payment_methods' | 'notices' | 'traffic_log' | 'user_info' | 'invite_info' | 'orders';

export interface PairingInfo {
  code: string;
  port: number;
  addresses: string[];
  validSeconds: number;
  paired: boolean;
  token?: string;
  email?: string;
  /** What the TV's QR image carries besides its address: a secret far too long to guess. */
  linkSecret: string;
  /**
   * Present once the screen took too many wrong typed codes: it takes none any more, the right
   * one included, until the TV leaves pairing; its QR image still pairs.
   */
  codeClosed?: true;
}

/** Why the phone's pairing with a TV did not succeed. */
export type PairingReason =
  | 'not_confirmed'
  | 'address_refused'
  | 'code_spent'
  | 'code_closed'
  | 'code_changed'
  | 'session_gone'
  | 'refused'
  | 'unreachable';

export interface DiscoveredTv {
  ip: string;
  port: number;
}

export interface VpnStatus {
  running: boolean;
  status: string;
  uploadBytes: number;
  downloadBytes: number;
  lastError: string | null;
}

export interface VpnPlatformInfo {
  platformType: string;
  osName: string;
  osVersion: string;
  isTablet: boolean;
  isTv: boolean;
}

export interface VpnServiceSettings {
  bypassPrivateNetwork: boolean;
  accessControlMode: string;
  accessControlPackages: string[];
  dnsHijacking: boolean;
  allowBypass: boolean;
  allowIpv6: boolean;
  tunStackMode: string;
  dynamicNotification: boolean;
  autoConnect: boolean;
}

export interface VpnResultMessage {
  success: boolean;
  message?: string;
}

/** A folder under the data folder this run refused to enter: a link (or not a folder), or another account's. */
export interface RefusedFolder {
  path: string;
  reason: 'link' | 'foreign_owner';
  /** The data folder itself: nothing is read from it either, and the client runs on its defaults. */
  data_folder?: boolean;
}

// ---------------------------------------------------------------------------------------------
// Commands: name -> [argument record, result]. `void` marks a command without arguments.

type NoArgs = void;

export interface CommandMap {
  // application shell
  copy_recent_logs: [{ maxLines?: number }, string];
  export_diagnostic_logs: [NoArgs, string];
  get_auth_right_ui_variant: [NoArgs, number];
  get_version: [NoArgs, string];
  // settings and local state
  open_cache_dir: [NoArgs, null];
  get_refused_folders: [NoArgs, RefusedFolder[]];
  // proxy-core configuration
  get_nodes_grouped_by_country: [NoArgs, GroupedNodes];
  get_rules: [NoArgs, CoreRule[]];
  get_custom_rules: [NoArgs, CustomRules];
  save_custom_rules: [{ rules: CustomRules }, null];
  reset_custom_rules: [NoArgs, null];
  // proxy-core control
  start_core: [NoArgs, CoreStatus];
  wait_api_ready: [{ timeoutMs?: number }, boolean];
  get_core_status: [NoArgs, CoreStatus];
  reload_config: [NoArgs, null];
  reload_config_if_changed: [NoArgs, boolean];
  get_config_content: [NoArgs, string];
  // proxy selection, connections and live events
  get_proxy_groups: [NoArgs, ProxyGroup[]];
  get_proxy_group: [{ name: string }, ProxyGroup];
  get_proxy_group_outline: [{ node?: string }, ProxyGroup[]];
  select_proxy: [{ group: string; proxy: string }, unknown];
  test_all_delay: [{ group?: string; url?: string; timeout?: number; testId?: string }, DelayResults];
  get_connections: [NoArgs, ConnectionsSnapshot];
  close_connection: [{ id: string }, null];
  close_all_connections: [NoArgs, null];
  start_traffic_events: [NoArgs, null];
  stop_traffic_events: [NoArgs, null];
  log_frontend_message: [{ level: string; message: string }, null];
  // the desktop window: what closing it does ("hide" to the tray, "quit" where there is no
  // tray, null without a window) and quitting from the page
  get_window_close_action: [NoArgs, 'hide' | 'quit' | null];
  quit_app: [NoArgs, boolean];
  // operating-system integration
  get_platform_info: [NoArgs, PlatformInfo];
  get_auto_launch: [NoArgs, boolean];
  set_auto_launch: [{ enabled: boolean }, null];
  enable_system_proxy: [NoArgs, unknown];
  disable_system_proxy: [NoArgs, unknown];
  verify_proxy_ready: [{ timeoutMs?: number }, boolean];
  get_real_ip: [NoArgs, IpInfo];
  get_proxy_ip: [NoArgs, IpInfo];
  clear_ip_cache: [NoArgs, unknown];
  get_local_ip: [NoArgs, string[]];
  get_proxy_status: [NoArgs, ProxyStatus];
  toggle_allow_lan: [{ enable: boolean }, null];
  get_tun_status: [NoArgs, boolean];
  toggle_tun_mode: [{ enable: boolean }, unknown];
  get_proxy_mode: [NoArgs, string];
  set_proxy_mode: [{ mode: ProxyMode }, null];
  set_proxy_mode_android: [{ mode: string }, null];
  // backend transport
  init_oss_config: [NoArgs, OssInitResponse];
  check_app_update: [{ localVersion: string; versions: PlatformVersions }, UpdateCheck];
  start_user_refresh: [NoArgs, null];
  // account and subscription service
  has_credentials: [NoArgs, boolean];
  check_session: [NoArgs, boolean];
  login: [{ email: string; password: string }, UserInfo];
  register: [{ email: string; password: string; emailCode: string; inviteCode: string | null }, UserInfo];
  send_email_verify: [{ email: string }, unknown];
  reset_password: [{ email: string; password: string; emailCode: string }, unknown];
  logout: [NoArgs, { leftOn?: unknown[] } | null];
  end_session_connection: [NoArgs, { leftOn?: unknown[] } | null];
  get_user_info: [NoArgs, UserInfo];
  refresh_user_info: [NoArgs, UserInfo];
  preload_user_data: [NoArgs, unknown];
  fetch_and_save_subscription: [NoArgs, UserInfo];
  fetch_plans: [NoArgs, Plan[]];
  fetch_orders: [NoArgs, OrderDetail[]];
  get_order_detail: [{ tradeNo: string }, OrderDetail];
  get_payment_methods: [NoArgs, PaymentMethod[]];
  check_coupon: [{ planId: number; code: string }, CouponCheck];
  save_order: [{ planId: number; period: PricePeriod; couponCode: string | null }, string];
  checkout_order: [{ tradeNo: string; method: number }, CheckoutResult];
  cancel_order: [{ tradeNo: string }, null];
  redeem_gift_card: [{ code: string }, GiftCardResult];
  get_invite_info: [NoArgs, InviteData];
  generate_invite_code: [NoArgs, null];
  get_traffic_log: [NoArgs, TrafficLog[]];
  get_notices: [NoArgs, Notice[]];
  invalidate_cache: [{ key: CacheKey | 'all' }, null];
  // in-app browser
  open_browser: [{ url: string }, unknown];
  open_external_url: [{ url: string }, null];
  // pairing
  start_pairing_service: [NoArgs, PairingInfo];
  poll_pairing_result: [NoArgs, PairingInfo];
  stop_pairing_service: [NoArgs, null];
  scan_for_tv: [{ timeoutMs?: number }, DiscoveredTv | null];
  pair_with_tv: [
    { ip: string; port: number; kind: 'code' | 'link'; secret: string; token: string; email: string; foundIp?: string; foundPort?: number },
    { success: boolean; reason?: PairingReason },
  ];
  // framework: file manager
  'plugin:opener|reveal_item_in_dir': [{ path: string } | { paths: string[] }, null];
  // VPN plugin (phones and TVs; stubs on the desktop)
  'plugin:vpn|startVpn': [{ yaml: string } | { nodeName: string | null; configContent: string }, VpnResultMessage | null];
  'plugin:vpn|stopVpn': [NoArgs, unknown];
  'plugin:vpn|toggleVpn': [NoArgs, unknown];
  'plugin:vpn|getVpnStatus': [NoArgs, VpnStatus];
  'plugin:vpn|checkVpnPermission': [NoArgs, boolean];
  'plugin:vpn|requestVpnPermission': [NoArgs, { granted: boolean; pending: boolean }];
  'plugin:vpn|checkBatteryOptimization': [NoArgs, boolean];
  'plugin:vpn|requestBatteryOptimization': [NoArgs, VpnResultMessage];
  'plugin:vpn|getPlatformInfo': [NoArgs, VpnPlatformInfo];
  'plugin:vpn|getInstalledApps': [NoArgs, { apps: unknown[] }];
  'plugin:vpn|getAccessControlSettings': [NoArgs, { mode: string; packages: string[] }];
  'plugin:vpn|setAccessControlMode': [{ mode: string }, unknown];
  'plugin:vpn|setAccessControlPackages': [{ packages: string[] }, unknown];
  'plugin:vpn|getServiceSettings': [NoArgs, VpnServiceSettings];
  'plugin:vpn|updateServiceSettings': [{ settings: VpnServiceSettings }, unknown];
  'plugin:vpn|getProxyMode': [NoArgs, { mode: string }];
  'plugin:vpn|setProxyMode': [{ mode: string }, unknown];
  'plugin:vpn|setConfig': [{ content: string }, unknown];
  'plugin:vpn|checkNotificationPermission': [NoArgs, boolean];
  'plugin:vpn|openNotificationSettings': [NoArgs, VpnResultMessage];
  'plugin:vpn|testNodeDelay': [{ name: string; url?: string | null; timeout?: number | null }, DelayResult];
  'plugin:vpn|testAllNodesDelay': [
    { url?: string | null; timeout?: number | null; concurrency?: number | null },
    DelayResults,
  ];
  'plugin:vpn|getProxiesInfo': [NoArgs, { proxies: string }];
  'plugin:vpn|initCore': [NoArgs, VpnResultMessage];
  'plugin:vpn|reloadConfig': [NoArgs, VpnResultMessage];
  'plugin:vpn|shareFile': [{ path: string; title?: string | null }, unknown];
  'plugin:vpn|openFileInExplorer': [{ path: string }, unknown];
}

export type CommandName = keyof CommandMap;
export type CommandArgsOf<K extends CommandName> = CommandMap[K][0];
export type CommandResult<K extends CommandName> = CommandMap[K][1];

/** Calls a command by name with its typed arguments. */
export function command<K extends CommandName>(
  name: K,
  ...args: CommandArgsOf<K> extends NoArgs ? [] : [CommandArgsOf<K>]
): Promise<CommandResult<K>> {
  return invoke<CommandResult<K>>(name, (args[0] ?? {}) as Record<string, unknown>);
}

// ---------------------------------------------------------------------------------------------
// Events: name -> payload.

export interface StatusEvent {
  coreRunning: boolean;
  connected: boolean;
  currentNode: string | null;
  latency: number | null;
  mode: string;
  timestamp: number;
}

export interface TrafficEvent {
  upload_speed: number;
  download_speed: number;
  upload_total: number;
  download_total: number;
  timestamp: number;
}

export interface CacheUpdatedEvent {
  key: CacheKey;
  data: unknown;
}

export interface EventMap {
  'window-visibility': { visible: boolean };
  'core-status-change': StatusEvent;
  'traffic-update': TrafficEvent;
  'tun-status-changed': { enabled: boolean };
  /** The back end left a core that kept dying stopped (the system proxy is off): why. */
  'core-stopped': { error: unknown };
  /** How far a running delay test has come, in nodes. */
  'delay-test-progress': { testId: string; done: number; total: number };
  user_info_updated: UserInfo;
  cache_updated: CacheUpdatedEvent;
  session_expired: unknown;
  // phones only: the system's back button
  'back-button': unknown;
}

export type EventName = keyof EventMap;

/** Subscribes to an event by name; resolves with the function that ends the subscription. */
export function onEvent<K extends EventName>(name: K, handler: EventHandler<EventMap[K]>): Promise<UnlistenFn> {
  return listen<EventMap[K]>(name, handler);
}

/**
 * Subscribes for as long as an effect lives: the function returned ends the subscription at once,
 * also when called before the subscription is in place (it then ends as soon as it is), and no
 * event reaches `handler` after it was called.
 */
export function subscribe<K extends EventName>(name: K, handler: EventHandler<EventMap[K]>): UnlistenFn {
  let ended = false;
  let unlisten: UnlistenFn | null = null;
  void onEvent(name, (event) => {
    if (!ended) handler(event);
  }).then(
    (stop) => (ended ? stop() : (unlisten = stop)),
    () => undefined,
  );
  return () => {
    ended = true;
    unlisten?.();
  };
}
