// The code button's countdown: seconds left, falling by one each second, ending with the form.

import { useCallback, useEffect, useRef, useState } from 'react';

export const CODE_COOLDOWN_SECONDS = 60;

export function useCooldown(): { remaining: number; start: (seconds?: number) => void } {
  const [remaining, setRemaining] = useState(0);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);

  const stop = () => {
    if (timer.current) clearInterval(timer.current);
    timer.current = null;
  };

  const start = useCallback((seconds = CODE_COOLDOWN_SECONDS) => {
    stop();
    setRemaining(seconds);
    timer.current = setInterval(() => {
      setRemaining((value) => {
        if (value <= 1) {
          stop();
          return 0;
        }
        return value - 1;
      });
    }, 1000);
  }, []);

  useEffect(() => stop, []);
  return { remaining, start };
}
