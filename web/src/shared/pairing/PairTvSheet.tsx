// The phone side of pairing: find a TV on the local network and take the six-digit code it shows,
// or read the TV's QR image with the camera; then the back end hands this phone's account token
// and e-mail to the TV once the TV has proved it knows that code or the image's secret.

import { AlertCircle, CheckCircle2, Loader2, RefreshCw, ScanQrCode, Search, Tv, Wifi, X } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { useCallback, useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';

import { command, type DiscoveredTv, type PairingReason } from '../../shell/backend';
import { useLanguage } from '../../shell/i18n/LanguageProvider';
import type { TextKey } from '../../shell/i18n/translations';
import { useCloseOnEscape } from '../overlays/closeOnEscape';
import { Button } from '../ui/Button';
import { lastDigit, pairingToken, pairWithTv, PAIRING_CODE_LENGTH, PAIRING_SCAN_TIMEOUT_MS, pasteDigits, signedInUser, type PairingTarget } from './pairing';
import { QrScanner } from './QrScanner';

export type PairSheetState = 'scanning' | 'input' | 'camera' | 'authorizing' | 'success' | 'error';

const emptyBoxes = () => Array.from({ length: PAIRING_CODE_LENGTH }, () => '');
const CLOSE_AFTER_SUCCESS_MS = 2000;

export interface PairTvSheetProps {
  isOpen: boolean;
  onClose: () => void;
}

// Why pairing did not succeed, in the phone's language, by the secret the phone used.
const CODE_REASONS: Readonly<Record<PairingReason, TextKey>> = {
  not_confirmed: 'pairing_code_not_confirmed',
  code_spent: 'pairing_code_spent',
  code_closed: 'pairing_code_closed',
  address_refused: 'pairing_device_refused',
  code_changed: 'pairing_code_changed',
  session_gone: 'pairing_session_gone',
  refused: 'pairing_request_refused',
  unreachable: 'network_error_check_wifi',
};
const LINK_REASONS: Readonly<Record<PairingReason, TextKey>> = {
  ...CODE_REASONS,
  not_confirmed: 'pairing_qr_not_confirmed',
  code_changed: 'pairing_qr_not_confirmed',
};
// Refusals after which the user types the code the TV shows now, without a new scan.
const RETYPE: ReadonlySet<PairingReason> = new Set(['not_confirmed', 'code_spent', 'code_changed']);

function reasonText(kind: 'code' | 'link', reason: PairingReason | undefined, t: (key: TextKey) => string): string {
  const table = kind === 'code' ? CODE_REASONS : LINK_REASONS;
  return reason && Object.hasOwn(table, reason) ? t(table[reason]) : t('pairing_failed');
}

export function PairTvSheet({ isOpen, onClose }: PairTvSheetProps) {
  const { t } = useLanguage();
  const [state, setState] = useState<PairSheetState>('scanning');
  const [boxes, setBoxes] = useState<string[]>(emptyBoxes);
  const [tv, setTv] = useState<DiscoveredTv | null>(null);
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState('');
  const inputs = useRef<(HTMLInputElement | null)[]>([]);
  // Every scan and authorisation gets a number; closing the sheet moves it on, so late answers
  // of an abandoned run change nothing.
  const run = useRef(0);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  useCloseOnEscape(onClose, isOpen);

  const scan = useCallback(async () => {
    const id = ++run.current;
    setState('scanning');
    setProgress(0);
    setError('');
    const ticker = setInterval(() => setProgress((value) => Math.min(90, value + 10)), 200);
    let found: DiscoveredTv | null = null;
    try {
      found = await command('scan_for_tv', { timeoutMs: PAIRING_SCAN_TIMEOUT_MS });
    } catch {
      found = null;
    }
    clearInterval(ticker);
    if (run.current !== id) return;
    setProgress(100);
    if (found) {
      setTv(found);
      setState('input');
    } else {
      setError(t('no_tv_found'));
      setState('error');
    }
  }, [t]);

  // Opening starts a scan; a language change while open must not start another.
  const scanRef = useRef(scan);
  scanRef.current = scan;
  useEffect(() => {
    if (!isOpen) return;
    void scanRef.current();
    return () => {
      run.current += 1;
      setState('scanning');
      setBoxes(emptyBoxes());
      setTv(null);
      setProgress(0);
      setError('');
    };
  }, [isOpen]);

  // The first box takes the focus once the boxes show, unless the user is already in one of them:
  // on a busy phone the timer can fire while a digit is on its way into another box, which then
  // landed in the first.
  useEffect(() => {
    if (state !== 'input') return;
    const timer = setTimeout(() => {
      const active = document.activeElement;
      if (inputs.current.some((input) => input !== null && input === active)) return;
      inputs.current[0]?.focus();
    }, 100);
    return () => clearTimeout(timer);
  }, [state]);

  const setBox = (index: number, value: string) => {
    const digit = lastDigit(value);
    setBoxes((current) => current.map((box, at) => (at === index ? digit : box)));
    if (digit !== '' && index < PAIRING_CODE_LENGTH - 1) inputs.current[index + 1]?.focus();
  };

  const onBoxKey = (index: number, event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Backspace' && boxes[index] === '' && index > 0) inputs.current[index - 1]?.focus();
  };

  const onPaste = (event: ClipboardEvent<HTMLDivElement>) => {
    event.preventDefault();
    const pasted = pasteDigits(event.clipboardData.getData('text'));
    if (!pasted) return;
    setBoxes(pasted.boxes);
    inputs.current[pasted.focus]?.focus();
  };

  // Hands the account over with the typed code or the image's secret; the state follows the
  // answer.
  const pair = async (kind: 'code' | 'link', secret: string, target: DiscoveredTv, found: DiscoveredTv | null = null) => {
    const id = ++run.current;
    setState('authorizing');
    setError('');
    try {
      const user = await signedInUser();
      if (run.current !== id) return;
      if (!user) {
        setError(t('not_logged_in'));
        setState('error');
        return;
      }
      const answer = await pairWithTv(target, kind, secret, { token: pairingToken(user), email: user.email }, found);
      if (run.current !== id) return;
      if (answer.success) {
        setState('success');
        setTimeout(() => {
          if (run.current === id) onCloseRef.current();
        }, CLOSE_AFTER_SUCCESS_MS);
        return;
      }
      setError(reasonText(kind, answer.reason, t));
      if (kind === 'code' && answer.reason && RETYPE.has(answer.reason)) {
        setBoxes(emptyBoxes());
        setState('input');
        return;
      }
      setState('error');
    } catch {
      if (run.current !== id) return;
      setError(t('network_error_check_wifi'));
      setState('error');
    }
  };

  const authorize = () => {
    const code = boxes.join('');
    if (code.length < PAIRING_CODE_LENGTH) {
      setError(t('enter_complete_code'));
      return;
    }
    if (!tv) {
      setError(t('no_tv_found'));
      return;
    }
    void pair('code', code, tv);
  };

  // The QR image names the TV itself: no scan of the network is needed. Where the scan found a
  // TV goes along: a phone that reaches the TV only through a port forward or a router finds it
  // there, not at the address the TV sees for itself, which the image holds.
  const pairByLink = (target: PairingTarget) => {
    const named = { ip: target.ip, port: target.port };
    if (!tv) setTv(named);
    void pair('link', target.secret, named, tv);
  };

  const openCamera = () => {
    run.current += 1;
    setError('');
    setState('camera');
  };

  const cameraFailed = () => {
    setError(t('camera_unavailable'));
    setState(tv ? 'input' : 'error');
  };

  const scanQrButton = (
    <Button variant="outline" className="w-full" data-testid="scan-qr" onClick={openCamera}>
      <ScanQrCode className="h-4 w-4" aria-hidden /> {t('scan_tv_qr')}
    </Button>
  );

  const complete = boxes.every((box) => box !== '');

  return (
    <AnimatePresence>
      {isOpen && (
        <motion.div
          key="pair-tv"
          className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 px-4"
          data-testid="pair-tv-sheet"
          data-state={state}
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          onClick={onClose}
        >
          <motion.div
            role="dialog"
            aria-label={t('pair_tv')}
            className="w-full max-w-[24rem] rounded-2xl border border-border bg-card text-card-foreground shadow-2xl"
            initial={{ opacity: 0, scale: 0.95, y: 10 }}
            animate={{ opacity: 1, scale: 1, y: 0 }}
            exit={{ opacity: 0, scale: 0.95, y: 10 }}
            transition={{ duration: 0.2 }}
            onClick={(event) => event.stopPropagation()}
          >
            <header className="flex items-center gap-2 border-b border-border px-4 py-3">
              <Tv className="h-5 w-5 text-primary" aria-hidden />
              <h2 className="flex-1 text-base font-semibold">{t('pair_tv')}</h2>
              <button type="button" aria-label="close" className="rounded-md p-1 text-muted-foreground hover:bg-secondary" onClick={onClose}>
                <X className="h-4 w-4" aria-hidden />
              </button>
            </header>
            <div className="flex flex-col items-center gap-4 p-5 text-center">
              {state === 'scanning' && (
                <>
                  <div className="relative flex h-24 w-24 items-center justify-center">
                    <Search className="absolute h-24 w-24 text-primary/15" aria-hidden />
                    <Wifi className="h-8 w-8 animate-spin text-primary [animation-duration:2s]" aria-hidden />
                  </div>
                  <p className="text-sm">{t('scanning_tv')}</p>
                  <p className="text-2xl font-semibold tabular-nums" data-testid="scan-progress">
                    {progress}%
                  </p>
                </>
              )}
              {state === 'input' && tv && (
                <>
                  <div className="flex w-full items-center gap-3 rounded-xl border border-green-500/30 bg-green-500/10 p-3 text-left">
                    <Tv className="h-6 w-6 shrink-0 text-green-500" aria-hidden />
                    <div className="min-w-0">
                      <p className="text-sm font-medium">{t('tv_found')}</p>
                      <p className="font-mono text-xs text-muted-foreground" data-testid="found-tv">
                        {tv.ip}
                      </p>
                    </div>
                  </div>
                  <p className="self-start text-sm font-medium">{t('pairing_code')}</p>
                  <div className="flex gap-2" onPaste={onPaste} data-testid="code-boxes">
                    {boxes.map((box, index) => (
                      <input
                        key={index}
                        ref={(element) => {
                          inputs.current[index] = element;
                        }}
                        inputMode="numeric"
                        autoComplete="one-time-code"
                        aria-label={`${t('pairing_code')} ${index + 1}`}
                        value={box}
                        data-testid={`code-box-${index}`}
                        className="h-14 w-11 rounded-lg border border-input bg-secondary text-center text-2xl font-bold outline-none focus:border-primary"
                        onChange={(event) => setBox(index, event.target.value)}
                        onKeyDown={(event) => onBoxKey(index, event)}
                      />
                    ))}
                  </div>
                  {error && (
                    <p className="text-sm text-destructive" data-testid="pair-error">
                      {error}
                    </p>
                  )}
                  <p className="text-xs text-muted-foreground">{t('ensure_same_wifi')}</p>
                  <Button className="w-full" disabled={!complete} data-testid="authorize" onClick={authorize}>
                    <Wifi className="h-4 w-4" aria-hidden /> {t('authorize')}
                  </Button>
                  {scanQrButton}
                </>
              )}
              {state === 'camera' && (
                <>
                  <QrScanner onLink={pairByLink} onFailure={cameraFailed} />
                  <Button variant="outline" className="w-full" data-testid="close-camera" onClick={() => setState(tv ? 'input' : 'error')}>
                    {t('cancel')}
                  </Button>
                </>
              )}
              {state === 'authorizing' && (
                <>
                  <Loader2 className="h-10 w-10 animate-spin text-primary" aria-hidden />
                  <p className="text-sm">{t('authorizing')}</p>
                </>
              )}
              {state === 'success' && (
                <>
                  <CheckCircle2 className="h-14 w-14 text-green-500" aria-hidden />
                  <p className="text-lg font-semibold">{t('pairing_success')}</p>
                  <p className="text-sm text-muted-foreground">{t('tv_login_complete')}</p>
                </>
              )}
              {state === 'error' && (
                <>
                  <AlertCircle className="h-12 w-12 text-destructive" aria-hidden />
                  {tv ? (
                    <>
                      <p className="text-lg font-semibold">{t('pairing_failed')}</p>
                      <p className="text-sm break-words text-muted-foreground" data-testid="pair-error">
                        {error}
                      </p>
                    </>
                  ) : (
                    <>
                      <p className="text-lg font-semibold">{t('no_tv_found')}</p>
                      <p className="text-sm text-muted-foreground">{t('no_tv_found_hint')}</p>
                      <p className="text-xs text-muted-foreground">{t('ensure_same_wifi')}</p>
                      {error && error !== t('no_tv_found') && (
                        <p className="text-sm text-destructive" data-testid="pair-error">
                          {error}
                        </p>
                      )}
                    </>
                  )}
                  <Button variant="outline" className="w-full" data-testid="rescan" onClick={() => void scan()}>
                    <RefreshCw className="h-4 w-4" aria-hidden /> {t('rescan')}
                  </Button>
                  {scanQrButton}
                </>
              )}
            </div>
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}
