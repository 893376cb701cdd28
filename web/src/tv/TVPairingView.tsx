// The TV side of pairing: a session on the back end's pairing server, its code, addresses and QR
// code, a countdown, and polling until a phone has authorised the session.

import { AlertCircle, CheckCircle2, Clock, Loader2, RefreshCw, ScanQrCode, Wifi } from 'lucide-react';
import { QRCodeSVG } from 'qrcode.react';
import { useCallback, useEffect, useRef, useState } from 'react';

import { command, type PairingInfo } from '../shell/backend';
import { useLanguage } from '../shell/i18n/LanguageProvider';
import { failureNotice } from '../shared/describeError';
import { formatCountdown, pairingFailureCode, pairingLink, type PairingFailureCode } from '../shared/pairing/pairing';
import { FocusableButton } from './focus';
import { useTVKeyNavigation } from './keyNavigation';

export type PairingViewState = 'initializing' | 'ready' | 'success' | 'timeout' | 'error';

export const PAIRING_VALID_SECONDS = 300;
const POLL_MS = 2000;
const SUCCESS_PAUSE_MS = 1500;

export interface TVPairingViewProps {
  onPairingSuccess: (token: string, email: string) => void;
  onCancel: () => void;
}

// A start that failed, by its code, in the chosen language; a failure without one (the bridge's
// own) as it came.
const START_FAILURES: Partial<Record<PairingFailureCode, string>> = {
  PAIRING_NO_PORT: 'pairing_no_port',
  PAIRING_NO_ADDRESS: 'pairing_no_address',
  PAIRING_SERVER_FAILED: 'pairing_server_failed',
};

// Why the session is over when the view says so: its time ran out, or the back end has none.
type EndReason = 'expired' | 'gone';

export function TVPairingView({ onPairingSuccess, onCancel }: TVPairingViewProps) {
  const { t } = useLanguage();
  const [state, setState] = useState<PairingViewState>('initializing');
  const [info, setInfo] = useState<PairingInfo | null>(null);
  const [countdown, setCountdown] = useState(PAIRING_VALID_SECONDS);
  const [errorText, setErrorText] = useState('');
  // The server replaced a code that took too many wrong guesses (or the whole session, once its
  // last code was spent): the new one is shown with a note.
  const [codeRenewed, setCodeRenewed] = useState<'code' | 'session' | null>(null);
  const [endReason, setEndReason] = useState<EndReason>('expired');
  const shownCode = useRef('');

  // Each start gets a number; answers of an older start, or after leaving, change nothing.
  const run = useRef(0);
  const timers = useRef<ReturnType<typeof setInterval>[]>([]);
  const successTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const callbacks = useRef({ onPairingSuccess, onCancel });
  callbacks.current = { onPairingSuccess, onCancel };

  const clearTimers = useCallback(() => {
    for (const timer of timers.current) clearInterval(timer);
    timers.current = [];
  }, []);

  // Leaves the current run: its timers stop and its late answers change nothing.
  const leave = useCallback(() => {
    run.current += 1;
    clearTimers();
    if (successTimer.current) clearTimeout(successTimer.current);
    successTimer.current = null;
  }, [clearTimers]);

  const stop = useCallback(() => {
    leave();
    command('stop_pairing_service').catch(() => undefined);
  }, [leave]);

  const start = useCallback(async () => {
    const id = ++run.current;
    const current = () => run.current === id;
    setState('initializing');
    setErrorText('');
    setCodeRenewed(null);
    let answer: PairingInfo;
    try {
      answer = await command('start_pairing_service');
    } catch (failure) {
      if (!current()) return;
      setState('error');
      const key = START_FAILURES[pairingFailureCode(failure) ?? 'PAIRING_NO_SESSION'];
      setErrorText(key ? t(key) : failureNotice(failure, '').message);
      return;
    }
    if (!current()) return;
    const show = (session: PairingInfo) => {
      shownCode.current = session.code;
      setInfo(session);
      setCountdown(session.validSeconds);
    };
    show(answer);
    setState('ready');
    // "No session" twice in a row, with a new session drawn in between, is not a passing state:
    // the view then says pairing ended rather than drawing sessions for ever.
    let drewForMissing = false;
    let drawing = false;
    // The back end keeps its server and port for the new session, so the phones find it where
    // they found the old one.
    const drawSession = async (note: 'session' | null): Promise<boolean> => {
      drawing = true;
      try {
        const fresh = await command('start_pairing_service');
        if (!current()) return false;
        show(fresh);
        setCodeRenewed(note);
        return true;
      } catch {
        return false;
      } finally {
        drawing = false;
      }
    };
    const end = (reason: EndReason) => {
      clearTimers();
      setEndReason(reason);
      setState('timeout');
    };

    const ticker = setInterval(() => {
      setCountdown((value) => {
        if (value <= 1) {
          if (current()) {
            setEndReason('expired');
            setState((now) => (now === 'ready' ? 'timeout' : now));
          }
          return 0;
        }
        return value - 1;
      });
    }, 1000);
    const poller = setInterval(async () => {
      if (drawing) return;
      let result: PairingInfo;
      try {
        result = await command('poll_pairing_result');
      } catch (failure) {
        if (!current()) return;
        // Every answer that means the session is gone, by its code: a session that ended by
        // guessing gives way to a new one at once; one that ran out of time ends the view (a TV
        // left alone does not pair for ever); none at all gets one new session.
        const code = pairingFailureCode(failure);
        if (code === 'PAIRING_EXPIRED') {
          end('expired');
        } else if (code === 'PAIRING_ENDED') {
          if (!(await drawSession('session')) && current()) end('gone');
        } else if (code === 'PAIRING_NO_SESSION') {
          if (drewForMissing || !(await drawSession(null))) {
            if (current()) end('gone');
          } else {
            drewForMissing = true;
          }
        }
        return;
      }
      if (!current()) return;
      drewForMissing = false;
      if (result.paired && result.token && result.email) {
        const { token, email } = result;
        setState('success');
        clearTimers();
        successTimer.current = setTimeout(() => {
          if (current()) callbacks.current.onPairingSuccess(token, email);
        }, SUCCESS_PAUSE_MS);
        return;
      }
      setCountdown(result.validSeconds);
      if (result.code && result.code !== shownCode.current) {
        shownCode.current = result.code;
        setInfo((shown) => shown && { ...shown, code: result.code });
        setCodeRenewed('code');
      }
      // Once closed, the typed code stays closed for as long as the TV shows pairing.
      if (result.codeClosed) setInfo((shown) => (shown && !shown.codeClosed ? { ...shown, codeClosed: true } : shown));
    }, POLL_MS);
    timers.current = [ticker, poller];
  }, [clearTimers, t]);

  // Starting again keeps the back end's server: a session that is over gives way to a new one
  // on the same port.
  const restart = useCallback(() => {
    leave();
    void start();
  }, [leave, start]);

  // Runs once per mount: a language change must not start a new session.
  const startRef = useRef(start);
  startRef.current = start;
  useEffect(() => {
    void startRef.current();
    return stop;
  }, [stop]);

  // BACK cancels, as the button does; the arrows reach 返回登录 and the retry buttons, since a
  // remote has no Tab.
  const cancel = useCallback(() => callbacks.current.onCancel(), []);
  useTVKeyNavigation({ onBack: cancel });

  return (
    <div className="tv-pairing" data-testid="tv-pairing" data-state={state}>
      {state === 'initializing' && (
        <div className="tv-pairing-status">
          <Loader2 className="tv-spin" size={64} aria-hidden />
          <p>{t('initializing_pairing')}</p>
        </div>
      )}
      {state === 'ready' && info && (
        <div className="tv-pairing-cards">
          <section className="tv-pairing-card">
            <h2 className="tv-pairing-title">
              <Wifi size={32} aria-hidden /> {t('wifi_pairing')}
            </h2>
            <div className="tv-qr-tile" data-testid="pairing-qr">
              <QRCodeSVG value={pairingLink(info)} size={140} level="M" marginSize={4} bgColor="#ffffff" fgColor="#000000" />
            </div>
            {info.codeClosed ? (
              // No code is shown that the TV would refuse: the image is the way left.
              <p className="tv-pairing-closed" data-testid="pairing-code-closed" role="status">
                <ScanQrCode size={28} aria-hidden /> {t('pairing_code_closed_notice')}
              </p>
            ) : (
              <>
                <p className="tv-pairing-label">{t('pairing_code')}</p>
                <div className="tv-code-digits" data-testid="pairing-code" aria-label={info.code}>
                  {info.code.split('').map((digit, index) => (
                    <span key={index} className="tv-code-digit">
                      {digit}
                    </span>
                  ))}
                </div>
              </>
            )}
            <p className="tv-pairing-addresses" data-testid="pairing-addresses">
              IP: {info.addresses.join(' / ')}
            </p>
            <p className="tv-pairing-countdown">
              <Clock size={20} aria-hidden /> {t('expires_in')} <span data-testid="pairing-countdown">{formatCountdown(countdown)}</span>
            </p>
            {codeRenewed && !info.codeClosed && (
              <p className="tv-pairing-renewed" data-testid="pairing-code-renewed" role="status">
                <AlertCircle size={20} aria-hidden /> {t(codeRenewed === 'session' ? 'pairing_session_renewed' : 'pairing_code_renewed')}
              </p>
            )}
          </section>
          <section className="tv-pairing-card tv-pairing-steps">
            <h2 className="tv-pairing-title">{t('how_to_pair')}</h2>
            <ol>
              {(['ensure_same_wifi', 'open_app_on_phone', 'scan_or_enter_code'] as const).map((key, index) => (
                <li key={key}>
                  <span className="tv-step-number">{index + 1}</span>
                  <span>{t(key)}</span>
                </li>
              ))}
            </ol>
            <FocusableButton variant="secondary" focusKey="cancel-pairing" autoFocus onClick={cancel}>
              {t('back_to_login')}
            </FocusableButton>
          </section>
        </div>
      )}
      {state === 'success' && (
        <div className="tv-pairing-status">
          <CheckCircle2 className="tv-accent-text" size={96} aria-hidden />
          <h2>{t('pairing_success')}</h2>
          <p>{t('pairing_success_desc')}</p>
        </div>
      )}
      {state === 'timeout' && (
        <div className="tv-pairing-status">
          <AlertCircle className="tv-warning-text" size={80} aria-hidden />
          <h2>{t(endReason === 'gone' ? 'pairing_ended' : 'pairing_timeout')}</h2>
          <p data-testid="pairing-ended">{t(endReason === 'gone' ? 'pairing_ended_desc' : 'pairing_timeout_desc')}</p>
          <FocusableButton focusKey="refresh-pairing" className="tv-retry-button" autoFocus onClick={restart}>
            <RefreshCw size={22} aria-hidden /> {t('try_again')}
          </FocusableButton>
        </div>
      )}
      {state === 'error' && (
        <div className="tv-pairing-status">
          <AlertCircle className="tv-danger-text" size={80} aria-hidden />
          <h2>{t('pairing_error')}</h2>
          <p data-testid="pairing-error">{errorText}</p>
          <FocusableButton focusKey="retry-pairing" className="tv-retry-button" autoFocus onClick={restart}>
            {t('retry')}
          </FocusableButton>
        </div>
      )}
      <p className="tv-hint-line">
        <kbd>BACK</kbd> {t('cancel')}
      </p>
    </div>
  );
}
